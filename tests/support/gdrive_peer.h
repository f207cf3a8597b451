// The Google Drive and OAuth fake (tests/scripts/gdrive_fake_server.py) as a
// test peer on a 127.0.0.1 port of the system's choice, its file bodies in a
// temporary folder removed with it.
//
//   vellora::test::GdrivePeer google;
//   ASSERT_TRUE(google.start()) << ...;
//   backend::ScopedApiBases bases(backend::all_at(google.url()));
//   google.control("set?rotate=1");
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "support/child_process.h"

namespace vellora::test {

class GdrivePeer {
 public:
  GdrivePeer() = default;
  ~GdrivePeer();
  GdrivePeer(const GdrivePeer&) = delete;
  GdrivePeer& operator=(const GdrivePeer&) = delete;

  std::expected<void, std::string> start();
  void stop() { process_.stop(); }

  // "http://127.0.0.1:PORT"
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }
  // GET /_control/<op_and_query>: the answer's body, or why it failed.
  std::expected<std::string, std::string> control(const std::string& op_and_query) const;

 private:
  std::filesystem::path spool_;
  ChildProcess process_;
  std::uint16_t port_ = 0;
};

}  // namespace vellora::test
