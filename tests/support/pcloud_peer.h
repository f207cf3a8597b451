// The pCloud fake (tests/scripts/pcloud_fake_server.py) as a test peer: two
// regions' API ports and a TLS file host on 127.0.0.1 ports of the system's
// choice, its bodies and TLS material in a temporary folder removed with it.
//
//   vellora::test::PcloudPeer cloud;
//   ASSERT_TRUE(cloud.start()) << ...;
//   backend::ApiBases bases;
//   bases.pcloud_us = cloud.us_url();
//   bases.pcloud_eu = cloud.eu_url();
//   backend::ScopedApiBases scoped(bases);
//   http::ScopedTrustedCa ca(cloud.ca_file());
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "support/child_process.h"

namespace vellora::test {

class PcloudPeer {
 public:
  // The one account of the fake.
  static constexpr const char* kUser = "alice@example.com";
  static constexpr const char* kPassword = "p&ss=w rd+%";

  PcloudPeer() = default;
  ~PcloudPeer();
  PcloudPeer(const PcloudPeer&) = delete;
  PcloudPeer& operator=(const PcloudPeer&) = delete;

  std::expected<void, std::string> start();
  void stop() { process_.stop(); }

  std::string us_url() const { return "http://127.0.0.1:" + std::to_string(us_port_); }
  std::string eu_url() const { return "http://127.0.0.1:" + std::to_string(eu_port_); }
  std::uint16_t files_port() const { return files_port_; }
  // The CA that signed the file host's certificate.
  std::string ca_file() const { return (spool_ / "ca.pem").string(); }
  // GET /_control/<op_and_query> on the US port: the body, or why it failed.
  std::expected<std::string, std::string> control(const std::string& op_and_query) const;

 private:
  std::filesystem::path spool_;
  ChildProcess process_;
  std::uint16_t us_port_ = 0, eu_port_ = 0, files_port_ = 0;
};

}  // namespace vellora::test
