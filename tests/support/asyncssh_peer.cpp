/*
 * Runs the Python SFTP server as a child process and keeps its keys, public key file and log in
 * one temporary folder. That folder is made on the first start and lives until the peer is
 * destroyed, so a restart finds the same keys. Host key and log queries read what the server left
 * there, so they mean something only after a successful start.
 */
#include "support/asyncssh_peer.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/ports.h"
#include "support/sshd_peer.h"

namespace vellora::test {
namespace fs = std::filesystem;

namespace {

fs::path script() {
  // An environment variable that is set but empty counts as unset, and the path compiled in is
  // used.
  if (const char* dir = std::getenv("VELLORA_TEST_SCRIPTS"); dir && *dir)
    return fs::path(dir) / "sftp_server.py";
  return fs::path(VELLORA_TEST_SCRIPTS) / "sftp_server.py";
}

}  // namespace

AsyncsshPeer::~AsyncsshPeer() {
  // The server must end before its folder goes, since its log and keys are in there.
  stop();
  if (!state_.empty()) {
    std::error_code ec;
    fs::remove_all(state_, ec);
  }
}

std::string AsyncsshPeer::host_key() const { return public_key_text(state_ / "host_key.pub"); }

std::string AsyncsshPeer::log() const { return process_.log_tail(); }

long AsyncsshPeer::logged(const std::string& line) const {
  // Reads at most the last 16 MiB written since the latest spawn; earlier runs in the same
  // appended log do not count. Only whole lines equal to the argument match.
  std::istringstream log(process_.log_tail(16 << 20));
  long n = 0;
  for (std::string l; std::getline(log, l);) n += l == line ? 1 : 0;
  return n;
}

std::expected<void, std::string> AsyncsshPeer::start(const fs::path& root, const std::string& user,
                                                     const std::string& password,
                                                     const Options& options) {
  stop();
  if (state_.empty()) {
    // mkdtemp replaces the X's in place, so tmpl holds the real path afterwards.
    std::string tmpl = (fs::temp_directory_path() / "vellora-asyncssh-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected("cannot make the server's folder");
    state_ = tmpl;
  }
  auto launch = [&](std::uint16_t port) -> std::expected<void, std::string> {
    port_ = port;
    std::vector<std::string> argv = {"/usr/bin/python3", script().string(),
                                     "--port", std::to_string(port_),
                                     "--root", fs::absolute(root).string(),
                                     "--user", user,
                                     "--host-key-type", options.host_key_type,
                                     "--host-key-out", (state_ / "host_key.pub").string(),
                                     "--key-dir", state_.string()};
    if (!options.fault.empty()) argv.insert(argv.end(), {"--fault", options.fault});
    // The password goes through the environment, not the command line.
    auto up = process_.spawn(argv, {.env = {"SFTP_TEST_PASSWORD=" + password,
                                            "PYTHONDONTWRITEBYTECODE=1", "PYTHONWARNINGS=ignore",
                                            "HOME=" + state_.string()},
                                    .log = state_ / "server.log"});
    if (up) up = process_.wait_for_port(port_, std::chrono::seconds(30));
    // A server that runs but never listens would otherwise outlive the failed start.
    if (!up) process_.stop();
    return up;
  };
  // A requested port gets one attempt, with no fallback to another, because clients may already
  // hold that address.
  if (options.port != 0) return launch(options.port);
  auto started = start_on_free_port(launch);
  if (!started) return std::unexpected(started.error());
  return {};
}

}  // namespace vellora::test
