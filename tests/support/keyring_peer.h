// The desktop's session services as test peers, private to one test program
// and gone with it:
//   - SessionBus: a D-Bus session bus (dbus-daemon) on a socket of its own;
//   - KeyringPeer: gnome-keyring-daemon's Secret Service, unlocked with a
//     throw-away password, on its own session bus under a temporary HOME.
//
//   vellora::test::KeyringPeer keyring;
//   auto up = keyring.start();
//   set_own_env(keyring.env());   // this process now uses only that keyring
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_env.h"

namespace vellora::test {

class SessionBus {
 public:
  SessionBus() = default;
  ~SessionBus() { stop(); }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // Listens on `folder`/bus (the folder must exist). The bus address, or
  // why the bus did not come up.
  std::expected<std::string, std::string> start(const std::filesystem::path& folder);
  void stop();

  // "unix:path=...", the value for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }
  // Whether some connection owns `name` on this bus.
  bool has_owner(const std::string& name) const;

 private:
  ChildProcess process_;
  std::string address_;
};

class KeyringPeer {
 public:
  KeyringPeer() = default;
  ~KeyringPeer() { stop(); }
  KeyringPeer(const KeyringPeer&) = delete;
  KeyringPeer& operator=(const KeyringPeer&) = delete;

  // Returns once the daemon owns org.freedesktop.secrets, so that no second
  // daemon is started by bus activation.
  std::expected<void, std::string> start();
  void stop();

  // The environment (in ChildProcess::Options::env form) under which a
  // process sees this keyring and nothing of the user's: its own HOME, XDG
  // folders and TMPDIR, the private bus, no display and no agent sockets.
  const std::vector<std::string>& env() const { return env_; }
  const std::filesystem::path& home() const { return home_; }

 private:
  std::unique_ptr<TempDir> base_;
  std::filesystem::path home_;
  SessionBus bus_;
  ChildProcess daemon_;
  std::vector<std::string> env_;
};

// An environment of the test's own under `base` (created here): HOME, the
// XDG folders and TMPDIR below it, and no display, session bus or agent of
// the user's. In ChildProcess::Options::env form.
std::vector<std::string> private_session_env(const std::filesystem::path& base);

}  // namespace vellora::test
