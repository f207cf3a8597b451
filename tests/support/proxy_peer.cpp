/*
 * Runs the proxy script and steers it through files in dir_: "hold" and "refuse" carry
 * instructions to it, "in-flight" and "proxy.log" bring its state back. start() gives the script
 * these paths, and the other methods only write, remove or read the files.
 */
#include "support/proxy_peer.h"

#include <chrono>
#include <cstdlib>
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
         (dir_.path() / "hold").string(), "--status-file", (dir_.path() / "in-flight").string(),
         "--refuse-file", (dir_.path() / "refuse").string()},
        {.log = dir_.path() / "proxy.log"});
    if (!spawned) return spawned;
    // The attempt succeeds only once the script prints its listening line. A failure goes back to
    // start_on_free_port(), which tries another port if the text says the address is in use.
    auto up = process_.wait_for_line("listening ", 30s);
    if (!up) return std::unexpected(up.error());
    return {};
  });
}

void FaultProxyPeer::hold(const std::string& method, const std::string& within) {
  // hold("PUT", "/a") writes "PUT /a", and hold("PUT") writes "PUT".
  write_file(dir_.path() / "hold", within.empty() ? method : method + " " + within);
}

void FaultProxyPeer::release() {
  std::error_code ec;
  // The missing file is the signal to let requests go. A file already gone is no error, so
  // release() may come without a hold().
  fs::remove(dir_.path() / "hold", ec);
}

// Earlier rules are read back and kept, one to a line: refuse("PUT", "/a", 503) adds "PUT /a 503".
void FaultProxyPeer::refuse(const std::string& method, const std::string& text, int status) {
  // Replaced whole: the proxy never reads a rule half written.
  const std::string rules = read_file(dir_.path() / "refuse") + method + " " + text + " " + std::to_string(status) + "\n";
  write_file(dir_.path() / "refuse.next", rules);
  fs::rename(dir_.path() / "refuse.next", dir_.path() / "refuse");
}

std::string FaultProxyPeer::log() const { return read_file(dir_.path() / "proxy.log"); }

namespace {

// Only the start of a line is compared, so the prefix "RES 5" counts "RES 503 PUT /a" but not a
// request whose path holds that text.
std::size_t count_in(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix)) ++n;
  return n;
}

}  // namespace

std::size_t FaultProxyPeer::count(const std::string& prefix) const { return count_in(log(), prefix); }

std::optional<int> FaultProxyPeer::in_flight() const {
  const std::string text = read_file(dir_.path() / "in-flight");
  // No text means no figure is known, which a caller must be able to tell from zero requests in
  // flight.
  if (text.empty()) return std::nullopt;
  return std::atoi(text.c_str());
}

}  // namespace vellora::test
