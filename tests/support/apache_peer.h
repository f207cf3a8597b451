// apache2 mod_dav as a test peer: Basic authentication on a private
// configuration (its own ServerRoot, PID file, logs and lock database in a
// temporary folder), listening on 127.0.0.1 on a free high port.
//
//   vellora::test::ApachePeer dav;
//   auto url = dav.start(root_folder, "alice", "secret");   // http://127.0.0.1:PORT/dav
//   ...                                                     // stopped by the destructor
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "support/child_process.h"
#include "support/server_user.h"

namespace vellora::test {

class ApachePeer {
 public:
  // The URL path under which the root folder is served.
  static constexpr const char* kPath = "/dav";

  ApachePeer();
  ~ApachePeer();
  ApachePeer(const ApachePeer&) = delete;
  ApachePeer& operator=(const ApachePeer&) = delete;

  // Serves `root` (an existing folder) read-write under /dav with Basic
  // authentication for one user; an empty user serves without
  // authentication. Returns the base URL "http://127.0.0.1:PORT/dav" or why
  // the server did not come up (with the tail of its error log).
  std::expected<std::string, std::string> start(const std::filesystem::path& root,
                                                const std::string& user,
                                                const std::string& password);
  void stop();
  // The user's password from now on (as when it is changed on the server):
  // requests with the old one are answered 401. False when it failed.
  bool set_password(const std::string& user, const std::string& password);

  std::uint16_t port() const { return port_; }
  std::string url() const;
  std::string error_log() const;
  // Every request so far, one line each: method, path, status.
  std::string access_log() const;
  // The same with the bytes written to the client (headers included) last.
  std::string sent_log() const;

  // When the tests run as root, apache serves as an unprivileged user; files
  // that a test puts into the served folder by hand must be handed over so
  // that the server can change them. Does nothing otherwise.
  void hand_over(const std::filesystem::path& path) const;

 private:
  std::filesystem::path state_;  // configuration, logs, PID file, lock database
  ChildProcess process_;
  std::uint16_t port_ = 0;
  ServerUser user_;
};

}  // namespace vellora::test
