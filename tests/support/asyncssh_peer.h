// tests/scripts/sftp_server.py (asyncssh) as an SFTP peer with a password
// check: serves a folder as its chroot on 127.0.0.1 on a free high port,
// with a host key of the chosen type and optional scripted faults. Needs
// python3-asyncssh; run with Debian's /usr/bin/python3.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "support/child_process.h"

namespace vellora::test {

class AsyncsshPeer {
 public:
  struct Options {
    // An asyncssh algorithm name, or several comma-separated (a key of each).
    // The keys stay with the peer: a restart serves the same ones.
    std::string host_key_type = "ssh-ed25519";
    std::string fault;       // see the script's help
    std::uint16_t port = 0;  // 0: a free port; else this one (a restart in place)
  };

  AsyncsshPeer() = default;
  ~AsyncsshPeer();
  AsyncsshPeer(const AsyncsshPeer&) = delete;
  AsyncsshPeer& operator=(const AsyncsshPeer&) = delete;

  std::expected<void, std::string> start(const std::filesystem::path& root, const std::string& user,
                                         const std::string& password, const Options& options);
  std::expected<void, std::string> start(const std::filesystem::path& root, const std::string& user,
                                         const std::string& password) {
    return start(root, user, password, Options{});
  }
  void stop() { process_.stop(); }

  std::uint16_t port() const { return port_; }
  // "ssh-ed25519 AAAA..." of the server's (first) host key.
  std::string host_key() const;
  std::string log() const;
  // Whether a client offered the server a password since it started.
  bool password_offered() const { return logged("password offered") > 0; }
  // How often the server logged the line since it started: "sftp channel"
  // for every SFTP channel opened, "listdir" for every folder listed.
  long logged(const std::string& line) const;

 private:
  std::filesystem::path state_;
  ChildProcess process_;
  std::uint16_t port_ = 0;
};

}  // namespace vellora::test
