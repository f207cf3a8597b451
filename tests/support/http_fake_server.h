// The scripted loopback web server of tests/scripts/http_fake_server.py, for
// tests of the transport and of providers whose peers have no local server.
#pragma once

#include <expected>
#include <string>

#include "support/child_process.h"

namespace vellora::test {

// The folder of the test scripts (VELLORA_TEST_SCRIPTS, else the build's
// compiled-in path).
std::string scripts_dir();

// GET url on a fake's control route: the body of a 200 answer, else why not.
std::expected<std::string, std::string> control_get(const std::string& url);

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
