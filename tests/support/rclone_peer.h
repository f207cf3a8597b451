// `rclone serve webdav` as a test peer, a second and quirkier WebDAV server
// than apache: serves a local folder under /dav on 127.0.0.1 with Basic
// authentication from an htpasswd file, under a private HOME and
// configuration.
//
//   vellora::test::RclonePeer dav;
//   auto url = dav.start(root_folder, "alice", "secret");   // http://127.0.0.1:PORT/dav
//   ...                                                     // stopped by the destructor
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "support/child_process.h"

namespace vellora::test {

class RclonePeer {
 public:
  static constexpr const char* kPath = "/dav";

  RclonePeer() = default;
  ~RclonePeer();
  RclonePeer(const RclonePeer&) = delete;
  RclonePeer& operator=(const RclonePeer&) = delete;

  // Serves `root` read-write under /dav for one user. Returns the base URL
  // "http://127.0.0.1:PORT/dav" or why the server did not come up.
  std::expected<std::string, std::string> start(const std::filesystem::path& root,
                                                const std::string& user,
                                                const std::string& password);
  void stop() { process_.stop(); }

  std::uint16_t port() const { return port_; }
  std::string url() const;

 private:
  std::filesystem::path state_;  // HOME, configuration, htpasswd, log
  ChildProcess process_;
  std::uint16_t port_ = 0;
};

}  // namespace vellora::test
