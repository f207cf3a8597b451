// The Graph drive and OAuth fake (tests/scripts/onedrive_fake_server.py) as a
// test peer: the Graph API on one 127.0.0.1 port, the pre-authorised upload
// and download URLs on a second one, file bodies in a temporary folder
// removed with it.
//
//   vellora::test::OnedrivePeer graph;
//   ASSERT_TRUE(graph.start()) << ...;
//   backend::ScopedApiBases bases(graph.bases());
//   graph.control("set?last202=1");
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "src/storage/api_bases.h"
#include "support/child_process.h"

namespace vellora::test {

class OnedrivePeer {
 public:
  OnedrivePeer() = default;
  ~OnedrivePeer();
  OnedrivePeer(const OnedrivePeer&) = delete;
  OnedrivePeer& operator=(const OnedrivePeer&) = delete;

  std::expected<void, std::string> start();
  void stop() { process_.stop(); }

  // "http://127.0.0.1:PORT" of the Graph port.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t content_port() const { return content_port_; }
  // Every base at the fake, the Graph one with its "/v1.0".
  backend::ApiBases bases() const;
  // GET /_control/<op_and_query>: the answer's body, or why it failed.
  std::expected<std::string, std::string> control(const std::string& op_and_query) const;

 private:
  std::filesystem::path spool_;
  ChildProcess process_;
  std::uint16_t port_ = 0;
  std::uint16_t content_port_ = 0;
};

}  // namespace vellora::test
