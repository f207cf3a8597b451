// A WebDAV server on the loopback interface over a FileSystem.
//
// HTTP/1.1 (and 1.0) with keep-alive. A connection that has made a request
// below the path prefix may idle as long as its client keeps it; every
// request head must arrive whole within a short time once it has begun (for
// a connection that has made no such request, from the moment the server
// waits for it). Open connections are bounded: past the bound the oldest
// connection that has made no such request and waits for a head is ended
// to make room, else the new one is refused. Request heads may take up to
// 408 KiB; bodies have no limit and are streamed. Every connection has a
// thread of its own, so the blocking filesystem calls of one client never
// hold up another. Responses carry lower-case header names and a date;
// failures are answered with their status and an empty body.
//
// Locks are granted without being kept (no request is ever refused because
// of a lock), no dead properties are stored (PROPPATCH refuses every change),
// PROPFIND of infinite depth is refused, and a COPY or MOVE into the
// source's own subtree is refused before anything is changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "davserver/fs.h"

namespace vellora::dav {

// What the server reports about its connections and requests.
struct ServerEvent {
  enum class Kind : std::uint8_t { accept, request, close };
  Kind kind = Kind::accept;
  // The client's address: "127.0.0.1:50123" or "[::1]:50123".
  std::string peer;
  // request only: the method as sent, the target's path without query as
  // received (escapes left as they are, "/" when empty), the response status
  // and the time from the request head to the response head.
  std::string method;
  std::string path;
  int status = 0;
  std::chrono::nanoseconds elapsed{0};
  // close only: absent when the connection ended without error, else the
  // description of the error that ended it.
  std::optional<std::string> error;
};

struct ServerOptions {
  // Requests must lie below this path ("/<token>", with or without the
  // trailing "/"; empty serves the whole server). Any other request path is
  // answered 502 and the connection is closed.
  std::string path_prefix;
  // 0: the system chooses the port (of the IPv4 listener; the IPv6 one takes
  // the same number).
  std::uint16_t port = 0;
  // Also listen on ::1 on the same port; a failed bind is ignored.
  bool ipv6 = true;
  // Called for every accepted connection, every answered request (before its
  // body is sent) and every closed connection, on that connection's thread,
  // so possibly from several threads at once. Must not throw.
  std::function<void(const ServerEvent&)> on_event;
  // The time a request head may take to arrive whole. The drive's own
  // clients send whole heads at once.
  std::chrono::milliseconds head_timeout{10'000};
  // Open connections at most.
  std::size_t max_connections = 256;
};

class Server {
 public:
  // Binds 127.0.0.1 (and ::1) and starts accepting. Fails with the system's
  // description of a failed IPv4 bind.
  static std::expected<std::unique_ptr<Server>, std::string> start(
      std::shared_ptr<FileSystem> fs, ServerOptions options);

  ~Server();  // stop(); open connections go on
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  bool ipv6() const;
  // "http://127.0.0.1:<port><prefix>/".
  std::string url() const;

  // Closes the listeners: new connections are refused. Connections accepted
  // earlier are served until their clients close them; they keep the
  // filesystem alive until then.
  void stop();
  // stop(), then ends every open connection and waits until all of their
  // requests have finished.
  void shutdown();
  std::size_t open_connections() const;

  struct Core;

 private:
  explicit Server(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

// The standard reason phrase of a status ("Multi-Status"); empty for a code
// without one.
std::string_view reason_phrase(int status);

}  // namespace vellora::dav
