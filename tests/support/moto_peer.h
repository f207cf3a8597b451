// moto_server as a test peer (S3 and IAM), on a free 127.0.0.1 port under a
// temporary HOME. Two ways to run it:
//   - signature checking on: an IAM user with an allow-all policy is made
//     for the run, and only its key signs valid requests;
//   - open: no signature checking, any key is taken. moto 5 recomputes
//     signatures from the URL as its web framework re-quotes it, so it
//     rejects correctly signed requests whose query holds an encoded "/"
//     (every delimited or prefixed listing) or whose key holds characters
//     such as "+" "&" "=" or non-ASCII letters; botocore's own requests fail
//     there the same way. Those requests are tested on an open server.
// VELLORA_MOTO_SERVER names another program to run instead of moto_server.
//
//   vellora::test::MotoPeer moto;
//   auto endpoint = moto.start(true);            // "http://127.0.0.1:PORT"
//   ... moto.access_key(), moto.secret_key() ... // stopped by the destructor
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "support/child_process.h"
#include "support/temp_env.h"

namespace vellora::test {

class MotoPeer {
 public:
  MotoPeer() = default;
  ~MotoPeer() { stop(); }
  MotoPeer(const MotoPeer&) = delete;
  MotoPeer& operator=(const MotoPeer&) = delete;

  // spawn() then ready(): the endpoint, or why the server is not usable.
  std::expected<std::string, std::string> start(bool check_signatures);
  // The two halves of start(), so that several servers can come up at once.
  std::expected<void, std::string> spawn(bool check_signatures);
  std::expected<std::string, std::string> ready();
  void stop();

  // Makes a bucket (on an open server).
  std::expected<void, std::string> create_bucket(const std::string& name) const;

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }
  const std::string& access_key() const { return access_key_; }
  const std::string& secret_key() const { return secret_key_; }
  std::string log_tail() const { return process_.log_tail(); }

 private:
  std::expected<void, std::string> create_iam_user();

  bool signed_ = false;
  std::unique_ptr<TempDir> home_;
  ChildProcess process_;
  std::uint16_t port_ = 0;
  std::string access_key_, secret_key_;
};

}  // namespace vellora::test
