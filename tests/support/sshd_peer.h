// OpenSSH's sshd as an SFTP peer: `sshd -D -e -f` on a private configuration
// (host key, authorized_keys and log in its own temporary folder, PidFile
// none, internal-sftp), listening on 127.0.0.1 on a free high port. It logs
// in only its own account, by key. When the tests run as root it runs as
// nobody (through setpriv), so folders it serves must be handed over.
//
//   vellora::test::SshdPeer sshd;
//   sshd.start();                           // ed25519 host key
//   sshd.authorize(make_key(dir, "id", "ed25519")->pub);
//   ... connect to 127.0.0.1:sshd.port() as sshd.user() ...
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "support/child_process.h"
#include "support/server_user.h"

namespace vellora::test {

// A key pair made by ssh-keygen: the private key file and its ".pub".
struct KeyPair {
  std::filesystem::path key;
  std::filesystem::path pub;
};

// type: "ed25519", "ecdsa" (256 bits) or "rsa" (3072 bits). pem asks for the
// PEM form instead of the OpenSSH form.
std::expected<KeyPair, std::string> make_key(const std::filesystem::path& dir,
                                             const std::string& name, const std::string& type,
                                             const std::string& passphrase = "", bool pem = false);

// The "type base64" part of a public key file (its comment dropped).
std::string public_key_text(const std::filesystem::path& pub);

class SshdPeer {
 public:
  SshdPeer() = default;
  ~SshdPeer();
  SshdPeer(const SshdPeer&) = delete;
  SshdPeer& operator=(const SshdPeer&) = delete;

  // host_key_type as for make_key.
  std::expected<void, std::string> start(const std::string& host_key_type = "ed25519");
  // Ends every connection first, then the listener.
  void stop();

  std::uint16_t port() const { return port_; }
  // The account sshd runs as and logs in.
  const std::string& user() const { return user_; }
  // "ssh-ed25519 AAAA..." of the server's host key.
  std::string host_key() const;
  // Lets the key log in.
  std::expected<void, std::string> authorize(const std::filesystem::path& pub);
  // Gives a folder the tests filled (and everything below it) to the
  // server's account and makes its parents passable. Nothing when the
  // server runs as the tests' own user.
  void hand_over(const std::filesystem::path& path) const;
  // Kills the processes that serve open connections; the listener stays.
  void drop_connections();
  std::string log() const;

 private:
  std::filesystem::path state_;
  ChildProcess process_;
  std::uint16_t port_ = 0;
  std::string user_;
  ServerUser runs_as_;
};

}  // namespace vellora::test
