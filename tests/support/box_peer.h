// The Box and OAuth fake (tests/scripts/box_fake_server.py) as a test peer on
// three 127.0.0.1 ports of the system's choice (API, upload, download), its
// file bodies in a temporary folder removed with it.
//
//   vellora::test::BoxPeer box;
//   ASSERT_TRUE(box.start()) << ...;
//   (point the Box bases of backend::ApiBases at api_url() and upload_url())
//   box.control("box?commit_202=2");
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "support/child_process.h"

namespace vellora::test {

class BoxPeer {
 public:
  BoxPeer() = default;
  ~BoxPeer();
  BoxPeer(const BoxPeer&) = delete;
  BoxPeer& operator=(const BoxPeer&) = delete;

  std::expected<void, std::string> start();
  void stop() { process_.stop(); }

  // "http://127.0.0.1:PORT" of the API (and token endpoint) and upload hosts.
  std::string api_url() const { return "http://127.0.0.1:" + std::to_string(api_port_); }
  std::string upload_url() const { return "http://127.0.0.1:" + std::to_string(upload_port_); }
  // GET /_control/<op_and_query>: the answer's body, or why it failed.
  std::expected<std::string, std::string> control(const std::string& op_and_query) const;

 private:
  std::filesystem::path spool_;
  ChildProcess process_;
  std::uint16_t api_port_ = 0;
  std::uint16_t upload_port_ = 0;
};

}  // namespace vellora::test
