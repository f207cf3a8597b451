#include "support/proxy_peer.h"

#include <chrono>
#include <map>
#include <sstream>

#include "support/ports.h"

namespace vellora::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::expected<std::uint16_t, std::string> FaultProxyPeer::start(std::uint16_t upstream_port) {
  return start_on_free_port([&](std::uint16_t port) -> std::expected<void, std::string> {
    auto spawned = process_.spawn(
        {"/usr/bin/python3", std::string(VELLORA_TEST_SCRIPTS) + "/fault_proxy.py", "--port",
         std::to_string(port), "--upstream-port", std::to_string(upstream_port), "--hold-file",
         (dir_.path() / "hold").string()},
        {.log = dir_.path() / "proxy.log"});
    if (!spawned) return spawned;
    auto up = process_.wait_for_line("listening ", 30s);
    if (!up) return std::unexpected(up.error());
    return {};
  });
}

void FaultProxyPeer::hold(const std::string& method) { write_file(dir_.path() / "hold", method); }

void FaultProxyPeer::release() {
  std::error_code ec;
  fs::remove(dir_.path() / "hold", ec);
}

std::string FaultProxyPeer::log() const { return read_file(dir_.path() / "proxy.log"); }

namespace {

std::size_t count_in(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix)) ++n;
  return n;
}

}  // namespace

std::size_t FaultProxyPeer::count(const std::string& prefix) const { return count_in(log(), prefix); }

bool FaultProxyPeer::quiet_since(std::size_t offset) const {
  // Requests without an answer yet, by where their line starts; answers
  // name their request by method and path.
  std::multimap<std::string, std::size_t> open;
  std::istringstream in(log());
  std::size_t at = 0;
  for (std::string line; std::getline(in, line); at += line.size() + 1) {
    if (line.starts_with("REQ ")) {
      open.emplace(line.substr(4), at);
    } else if (line.starts_with("RES ")) {
      const auto space = line.find(' ', 4);
      if (space == std::string::npos) continue;
      if (auto it = open.find(line.substr(space + 1)); it != open.end()) open.erase(it);
    }
  }
  for (const auto& [request, where] : open)
    if (where >= offset) return false;
  return true;
}

}  // namespace vellora::test
