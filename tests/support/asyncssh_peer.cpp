#include "support/asyncssh_peer.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/sshd_peer.h"

namespace vellora::test {
namespace fs = std::filesystem;

namespace {

fs::path script() {
  if (const char* dir = std::getenv("VELLORA_TEST_SCRIPTS"); dir && *dir)
    return fs::path(dir) / "sftp_server.py";
#ifdef VELLORA_TEST_SCRIPTS
  return fs::path(VELLORA_TEST_SCRIPTS) / "sftp_server.py";
#else
  return "tests/scripts/sftp_server.py";
#endif
}

}  // namespace

AsyncsshPeer::~AsyncsshPeer() {
  stop();
  if (!state_.empty()) {
    std::error_code ec;
    fs::remove_all(state_, ec);
  }
}

std::string AsyncsshPeer::host_key() const { return public_key_text(state_ / "host_key.pub"); }

std::string AsyncsshPeer::log() const {
  std::ifstream in(state_ / "server.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::expected<void, std::string> AsyncsshPeer::start(const fs::path& root, const std::string& user,
                                                     const std::string& password,
                                                     const Options& options) {
  stop();
  if (state_.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "vellora-asyncssh-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected("cannot make the server's folder");
    state_ = tmpl;
  }
  std::string last_error;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = pick_free_port();
    if (port_ == 0) return std::unexpected("no free port");
    std::vector<std::string> argv = {"/usr/bin/python3", script().string(),
                                     "--port", std::to_string(port_),
                                     "--root", fs::absolute(root).string(),
                                     "--user", user,
                                     "--host-key-type", options.host_key_type,
                                     "--host-key-out", (state_ / "host_key.pub").string()};
    if (!options.fault.empty()) argv.insert(argv.end(), {"--fault", options.fault});
    auto spawned = process_.spawn(
        argv,
        {"SFTP_TEST_PASSWORD=" + password, "PYTHONDONTWRITEBYTECODE=1", "PYTHONWARNINGS=ignore",
         "HOME=" + state_.string()},
        state_ / "server.log");
    if (!spawned) return std::unexpected(spawned.error());
    auto up = process_.wait_for_port(port_, std::chrono::seconds(30));
    if (up) return {};
    process_.stop();
    last_error = up.error() + "\n" + log();
    if (last_error.find("in use") == std::string::npos) break;
  }
  return std::unexpected(last_error);
}

}  // namespace vellora::test
