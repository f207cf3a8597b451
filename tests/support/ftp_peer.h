// Real FTP servers for tests, on 127.0.0.1 high ports under private
// configurations, stopped by their destructors.
//
//   VsftpdPeer: vsftpd 3 in the foreground, anonymous logins with every write
//     allowed and no chroot: a connection's start folder is the served
//     folder's absolute path. Every command it receives goes to its log.
//   PyftpdPeer: pyftpdlib (tests/scripts/ftp_fault_server.py) with one user
//     and password, serving a folder as "/", optionally with one scripted
//     fault; it records every command it receives.
//
// When the tests run as root the servers run as nobody (vsftpd through
// setpriv) and the served folder is handed over to that user.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/server_user.h"
#include "support/temp_env.h"

namespace vellora::test {

class VsftpdPeer {
 public:
  VsftpdPeer() = default;
  ~VsftpdPeer() { stop(); }
  VsftpdPeer(const VsftpdPeer&) = delete;
  VsftpdPeer& operator=(const VsftpdPeer&) = delete;

  // Serves `root` (an existing folder) on a free port; the port, or why the
  // server did not come up.
  std::expected<std::uint16_t, std::string> start(const std::filesystem::path& root);
  // Stops the server (its sessions end with it) and starts it again on the
  // same port.
  std::expected<void, std::string> restart();
  void stop();

  std::uint16_t port() const { return port_; }
  // The commands received so far, in order, one per element ("USER anonymous").
  std::vector<std::string> commands() const;
  // Makes files put into the served folder by the test usable by the server.
  void hand_over(const std::filesystem::path& path) const;

 private:
  std::expected<void, std::string> launch();

  std::unique_ptr<TempDir> state_;  // configuration and logs
  std::filesystem::path root_;
  ChildProcess process_;
  std::uint16_t port_ = 0;
  ServerUser user_;
};

class PyftpdPeer {
 public:
  PyftpdPeer() = default;
  ~PyftpdPeer() { stop(); }
  PyftpdPeer(const PyftpdPeer&) = delete;
  PyftpdPeer& operator=(const PyftpdPeer&) = delete;

  // Serves `root` to user/password with the named fault ("" for none; the
  // list is in the script). The port, or why the server did not come up.
  std::expected<std::uint16_t, std::string> start(const std::filesystem::path& root,
                                                  const std::string& user,
                                                  const std::string& password,
                                                  const std::string& fault = {});
  void stop();

  std::uint16_t port() const { return port_; }
  // The commands received so far ("PASS" without its argument), with a
  // "CONNECT" line for every new control connection.
  std::vector<std::string> commands() const;

 private:
  std::unique_ptr<TempDir> state_;  // the command log
  ChildProcess process_;
  std::uint16_t port_ = 0;
};

}  // namespace vellora::test
