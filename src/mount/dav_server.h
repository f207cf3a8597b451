// The local WebDAV server of one mounted drive: serves a filesystem on
// 127.0.0.1 (and ::1 on the same port when that binds) on a port the system
// chooses, under the path prefix "/<token>/", and writes every accepted
// connection, answered request and closed connection to the request log.
//
//   auto fs = std::make_shared<davfs::CloudFs>(std::move(backend));
//   auto server = mount::DriveServer::start(fs, token);   // token: 32 hex digits
//   (*server)->url();    // "http://127.0.0.1:<port>/<token>/", the drive URL
//   (*server)->stop();   // at unmount
//
// A request outside the prefix is answered 502 and its connection closed.
// Connections are served one thread each, without time-out, up to four
// times the drive's call bound (platform/call_bound.h).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "davserver/fs.h"

namespace vellora::dav {
class Server;
}

namespace vellora::mount {

class DriveServer {
 public:
  // Where the log lines go; dav_log (the VELLORA_DAV_LOG file) by default.
  using LogSink = std::function<void(std::string_view)>;

  // Binds and starts accepting. Fails with the system's description of a
  // failed bind of 127.0.0.1; a failed bind of ::1 only leaves IPv6 out.
  static std::expected<std::unique_ptr<DriveServer>, std::string> start(
      std::shared_ptr<dav::FileSystem> fs, std::string token, LogSink log = {});

  ~DriveServer();  // stop()
  DriveServer(const DriveServer&) = delete;
  DriveServer& operator=(const DriveServer&) = delete;

  std::uint16_t port() const;
  bool ipv6() const;
  const std::string& token() const { return token_; }
  // "http://127.0.0.1:<port>/<token>/" (127.0.0.1 whether or not ::1 is served).
  std::string url() const;

  // Closes the listeners: new connections are refused at once. Connections
  // accepted earlier are served until their clients close them, and keep
  // the filesystem alive until then.
  void stop();
  // stop(), then ends every open connection and waits for their requests.
  void shutdown();
  std::size_t open_connections() const;

 private:
  DriveServer(std::unique_ptr<dav::Server> server, std::string token);
  std::unique_ptr<dav::Server> server_;
  std::string token_;
};

}  // namespace vellora::mount
