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
    std::string host_key_type = "ssh-ed25519";  // an asyncssh algorithm name
    std::string fault;                          // see the script's help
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
  // "ssh-ed25519 AAAA..." of the server's host key.
  std::string host_key() const;
  std::string log() const;

 private:
  std::filesystem::path state_;
  ChildProcess process_;
  std::uint16_t port_ = 0;
};

}  // namespace vellora::test
