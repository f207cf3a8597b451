// The scripted loopback web server of tests/scripts/http_fake_server.py, for
// tests of the transport and of providers whose peers have no local server.
#pragma once

#include <expected>
#include <vector>
#include <string_view>
#include <filesystem>
#include <cstdint>
#include <chrono>
#include <string>

#include "support/child_process.h"

namespace vellora::test {

// The folder of the test scripts (VELLORA_TEST_SCRIPTS, else the build's
// compiled-in path).
std::string scripts_dir();

// GET of a fake's control URL: the body of a 200 answer, or why there was
// none ("status {n}: {body}" or the transport's sentence).
std::expected<std::string, std::string> control_get(const std::string& url);

// Starts /usr/bin/python3 on tests/scripts/<script> with a spool folder for
// its bodies and log (made under TMPDIR as "vellora-<kind>-XXXXXX" when spool
// is still empty) and reads the ports the fake announces on its first line
// that begins with `prefix`; an error when it names fewer than `count`.
std::expected<std::vector<std::uint16_t>, std::string> start_spooled_fake(
    ChildProcess& process, const std::string& script, std::string_view kind,
    std::filesystem::path& spool, std::string_view prefix, std::size_t count,
    std::chrono::seconds limit = std::chrono::seconds(20));

class FakeHttpServer {
 public:
  // Runs the script and waits for the port it announces.
  bool start();
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }

 private:
  ChildProcess proc_;
  int port_ = 0;
};

}  // namespace vellora::test
