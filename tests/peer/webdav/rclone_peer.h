// `rclone serve webdav` as a second, quirkier WebDAV server: serves a local
// folder under /dav on 127.0.0.1 with Basic authentication from an htpasswd
// file, under a private HOME and configuration. Stopped by the destructor.
#pragma once

#include <unistd.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/apache_peer.h"

namespace vellora::test {

// Runs one WebDAV server process for a test. start() makes the state folder, writes the password
// file into it, launches the server on a free port and returns the URL once the port answers.
// state_ holds the password file, configuration, cache and log, so it has to outlive the process.
class RclonePeer {
 public:
  static constexpr const char* kPath = "/dav";

  RclonePeer() = default;
  ~RclonePeer() {
    // The process goes first, since its log and cache lie in the folder removed next. The error
    // code keeps remove_all from throwing out of a destructor.
    process_.stop();
    std::error_code ec;
    if (!state_.empty()) std::filesystem::remove_all(state_, ec);
  }
  RclonePeer(const RclonePeer&) = delete;
  RclonePeer& operator=(const RclonePeer&) = delete;

  std::expected<std::string, std::string> start(const std::filesystem::path& root,
                                                const std::string& user,
                                                const std::string& password) {
    namespace fs = std::filesystem;
    // A second start() reuses the folder. mkdtemp overwrites the X's in tmpl, which then holds the
    // real name.
    if (state_.empty()) {
      std::string tmpl = (fs::temp_directory_path() / "vellora-rclone-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected("cannot make a folder");
      state_ = tmpl;
    }
    const fs::path htpasswd = state_ / "htpasswd";
    // -i reads the password from standard input, keeping it off the command line; -c starts the
    // file anew, so it holds just this user.
    if (run_program({"htpasswd", "-c", "-i", "-B", htpasswd.string(), user}, password) != 0)
      return std::unexpected("htpasswd failed");
    const fs::path config = state_ / "rclone.conf";
    { std::ofstream(config).flush(); }
    std::string last_error;
    // Another process can take the port between the pick and the server's bind, so a start that
    // never answers is tried again on a new port. A failed spawn returns at once.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = pick_free_port();
      auto spawned = process_.spawn(
          {"rclone", "serve", "webdav", fs::absolute(root).string(), "--addr",
           "127.0.0.1:" + std::to_string(port_), "--baseurl", kPath, "--htpasswd",
           htpasswd.string(), "--config", config.string(), "--dir-cache-time", "0s",
           "--poll-interval", "0"},
          {"HOME=" + state_.string(), "XDG_CONFIG_HOME=" + (state_ / "config").string(),
           "XDG_CACHE_HOME=" + (state_ / "cache").string()},
          state_ / "rclone.log");
      if (!spawned) return std::unexpected(spawned.error());
      auto up = process_.wait_for_port(port_, std::chrono::seconds(20));
      if (up) return url();
      process_.stop();
      last_error = up.error();
    }
    return std::unexpected(last_error);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + kPath; }

 private:
  std::filesystem::path state_;
  PeerProcess process_;
  std::uint16_t port_ = 0;
};

}  // namespace vellora::test
