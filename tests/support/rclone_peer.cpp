/*
 * Serves a local folder through an rclone child process whose files all live in one private
 * folder. start() stops an earlier server, makes that folder if there is none yet, writes the
 * password file and an empty configuration, then launches on a free port and waits for it. A later
 * start() uses the same folder again, and the destructor removes it once the server is stopped.
 */
#include "support/rclone_peer.h"

#include <cstdlib>
#include <fstream>

#include "support/ports.h"

namespace vellora::test {
namespace fs = std::filesystem;

RclonePeer::~RclonePeer() {
  stop();
  std::error_code ec;
  if (!state_.empty()) fs::remove_all(state_, ec);
}

std::string RclonePeer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + kPath; }

std::expected<std::string, std::string> RclonePeer::start(const fs::path& root,
                                                          const std::string& user,
                                                          const std::string& password) {
  stop();
  if (state_.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "vellora-rclone-XXXXXX").string();
    // mkdtemp() writes the real name over the X's in tmpl, which is why the string is kept and
    // then stored as state_.
    if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected("cannot make a folder");
    state_ = tmpl;
  }
  const fs::path htpasswd = state_ / "htpasswd";
  // The password goes through standard input, not the command line.
  if (run_program({"htpasswd", "-c", "-i", "-B", htpasswd.string(), user}, password) != 0)
    return std::unexpected("htpasswd failed");
  // Created empty and named with --config, so that the user's own remotes play no part.
  const fs::path config = state_ / "rclone.conf";
  { std::ofstream(config).flush(); }
  auto started = start_on_free_port([&](std::uint16_t port) -> std::expected<void, std::string> {
    // Stored on each attempt, so that after a success url() names the port being served.
    port_ = port;
    // With no directory cache time, files a test changes directly under root show up in the next
    // listing.
    auto up = process_.spawn(
        {"rclone", "serve", "webdav", fs::absolute(root).string(), "--addr",
         "127.0.0.1:" + std::to_string(port_), "--baseurl", kPath, "--htpasswd", htpasswd.string(),
         "--config", config.string(), "--dir-cache-time", "0s", "--poll-interval", "0"},
        {.env = {"HOME=" + state_.string(), "XDG_CONFIG_HOME=" + (state_ / "config").string(),
                 "XDG_CACHE_HOME=" + (state_ / "cache").string()},
         .log = state_ / "rclone.log"});
    if (up) up = process_.wait_for_port(port_, std::chrono::seconds(20));
    // A process that started but never opened its port must be gone before the next attempt.
    if (!up) process_.stop();
    return up;
  });
  if (!started) return std::unexpected(started.error());
  return url();
}

}  // namespace vellora::test
