// The fake MEGA service of tests/scripts/fake_mega.py on a loopback port,
// with its test routes.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "support/child_process.h"

namespace vellora::test {

class MegaPeer {
 public:
  // Runs the fake and waits for the port it announces.
  std::expected<void, std::string> start();
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // A test route: POST with a JSON body (or GET when body is empty); the
  // answer's JSON text.
  std::string post(const std::string& path, const std::string& json_body) const;
  std::string get(const std::string& path) const;

 private:
  ChildProcess proc_;
  std::uint16_t port_ = 0;
};

}  // namespace vellora::test
