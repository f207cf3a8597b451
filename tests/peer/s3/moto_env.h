// Private moto_servers for the S3 tests, each started on a free 127.0.0.1
// port under a temporary HOME and stopped by its PID at the end:
//   - "signed": signature checking on, through an IAM user made for the run;
//   - "open": no signature checking. moto 5 recomputes signatures from the
//     URL as its web framework re-quotes it, so it rejects correctly signed
//     requests whose query holds an encoded "/" (every delimited or prefixed
//     listing) or whose key holds characters such as "+" "&" "=" or non-ASCII
//     letters; botocore's own requests fail there the same way. Those
//     requests are tested on this server; the signer itself is tested
//     against Amazon's published examples.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "src/base/error.h"
#include "src/http/http.h"
#include "support/temp_env.h"
#include "support/http_fake_server.h"

namespace vellora::test {

class MotoServer {
 public:
  explicit MotoServer(bool signed_requests) : signed_(signed_requests) {}

  void start() {
    home_ = std::make_unique<TempDir>();
    port_ = free_port();
    const char* program = std::getenv("VELLORA_MOTO_SERVER");
    std::string bin = program && *program ? program : "moto_server";
    // The first three requests (the IAM set-up below) pass unauthenticated;
    // every later one must carry a valid signature of the IAM user's key.
    std::vector<std::string> env{"HOME=" + home_->path().string(), "AWS_ACCESS_KEY_ID=",
                                 "AWS_SECRET_ACCESS_KEY=", "PYTHONDONTWRITEBYTECODE=1"};
    if (signed_) env.push_back("INITIAL_NO_AUTH_ACTION_COUNT=3");
    ASSERT_TRUE(moto_.start({bin, "-H", "127.0.0.1", "-p", std::to_string(port_)}, env,
                            (home_->path() / "moto.log").string()))
        << "cannot run " << bin;
    ASSERT_TRUE(wait_until_up()) << "moto_server did not come up; see its log:\n"
                                 << read_file(home_->path() / "moto.log");
    if (signed_) {
      create_iam_user();
    } else {
      access_key_ = "AKIAOPENOPENOPENOPEN";
      secret_key_ = "open-secret";
    }
  }

  void stop() {
    moto_.stop();
    home_.reset();
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& access_key() const { return access_key_; }
  const std::string& secret_key() const { return secret_key_; }

 private:
  static int free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
  }

  // A plain TCP connect, so that no request counts against the
  // unauthenticated ones.
  bool wait_until_up() {
    for (int i = 0; i < 300; ++i) {
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(port_));
      bool up = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(s);
      if (up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // One IAM query-API call. Authentication is not checked yet, so the
  // Authorization header only names the service for moto's dispatcher.
  std::string iam(const std::string& form) {
    http::Request req("POST", endpoint() + "/");
    req.header("Content-Type", "application/x-www-form-urlencoded");
    req.header("Authorization",
               "AWS4-HMAC-SHA256 Credential=setup/20240101/us-east-1/iam/aws4_request, "
               "SignedHeaders=host, Signature=0");
    req.body = form + "&Version=2010-05-08";
    auto r = http::Client().send(std::move(req));
    EXPECT_TRUE(r.has_value()) << r.error().fmt();
    if (!r) return {};
    EXPECT_EQ(r->status(), 200) << form;
    return r->read_all().value_or("");
  }

  void create_iam_user() {
    iam("Action=CreateUser&UserName=vellora");
    // Allow everything: the tests are about signatures, not policies.
    iam("Action=PutUserPolicy&UserName=vellora&PolicyName=all&PolicyDocument="
        "%7B%22Version%22%3A%222012-10-17%22%2C%22Statement%22%3A%5B%7B%22Effect%22%3A%22Allow"
        "%22%2C%22Action%22%3A%22*%22%2C%22Resource%22%3A%22*%22%7D%5D%7D");
    std::string key = iam("Action=CreateAccessKey&UserName=vellora");
    access_key_ = error::xml_element_text(key, "AccessKeyId").value_or("");
    secret_key_ = error::xml_element_text(key, "SecretAccessKey").value_or("");
    ASSERT_FALSE(access_key_.empty()) << key;
    ASSERT_FALSE(secret_key_.empty()) << key;
  }

  bool signed_;
  std::unique_ptr<TempDir> home_;
  ChildProcess moto_;
  int port_ = 0;
  std::string access_key_, secret_key_;
};

class MotoEnv : public ::testing::Environment {
 public:
  static MotoEnv* instance() { return instance_; }

  void SetUp() override {
    instance_ = this;
    signed_.start();
    if (::testing::Test::HasFatalFailure()) return;
    open_.start();
  }
  void TearDown() override {
    signed_.stop();
    open_.stop();
  }

  const MotoServer& signed_server() const { return signed_; }
  const MotoServer& open_server() const { return open_; }

 private:
  static inline MotoEnv* instance_ = nullptr;
  MotoServer signed_{true};
  MotoServer open_{false};
};

}  // namespace vellora::test
