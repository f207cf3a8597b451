#include "support/moto_peer.h"

#include <cstdlib>

#include "src/base/error.h"
#include "src/http/http.h"
#include "support/ports.h"

namespace vellora::test {
namespace {

// moto takes a while to import its services on a loaded machine.
constexpr std::chrono::seconds kStartLimit{60};

// Requests before the IAM user exists pass unauthenticated; every later one
// must carry a valid signature of its key.
constexpr int kSetupRequests = 3;

}  // namespace

std::expected<std::string, std::string> MotoPeer::start(bool check_signatures) {
  auto spawned = spawn(check_signatures);
  if (!spawned) return std::unexpected(spawned.error());
  return ready();
}

std::expected<void, std::string> MotoPeer::spawn(bool check_signatures) {
  stop();
  signed_ = check_signatures;
  home_ = std::make_unique<TempDir>();
  // moto reports a taken port only in its log, after a slow start: the
  // kernel's pick is trusted here, and ready() says when it was wrong.
  port_ = pick_free_port();
  const char* program = std::getenv("VELLORA_MOTO_SERVER");
  const std::string bin = program && *program ? program : "moto_server";
  std::vector<std::string> env{"HOME=" + home_->path().string(), "AWS_ACCESS_KEY_ID",
                               "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
                               "PYTHONDONTWRITEBYTECODE=1"};
  if (signed_) env.push_back("INITIAL_NO_AUTH_ACTION_COUNT=" + std::to_string(kSetupRequests));
  return process_.spawn({bin, "-H", "127.0.0.1", "-p", std::to_string(port_)},
                        {.env = env, .log = home_->path() / "moto.log"});
}

std::expected<std::string, std::string> MotoPeer::ready() {
  // A plain connect, so that no request counts against the unauthenticated ones.
  if (auto up = process_.wait_for_port(port_, kStartLimit); !up) return std::unexpected(up.error());
  if (signed_) {
    if (auto made = create_iam_user(); !made) return std::unexpected(made.error());
  } else {
    access_key_ = "AKIAOPENOPENOPENOPEN";
    secret_key_ = "open-secret";
  }
  return endpoint();
}

void MotoPeer::stop() {
  process_.stop();
  home_.reset();
  access_key_.clear();
  secret_key_.clear();
}

namespace {

// One unsigned request; the body of its 200 answer.
std::expected<std::string, std::string> send(http::Request req, const std::string& what) {
  auto r = http::Client().send(std::move(req));
  if (!r) return std::unexpected(what + ": " + r.error().fmt());
  auto body = r->read_all(http::kMaxAnswerBody).value_or("");
  if (r->status() != 200)
    return std::unexpected(what + ": status " + std::to_string(r->status()) + "\n" + body);
  return body;
}

}  // namespace

std::expected<void, std::string> MotoPeer::create_bucket(const std::string& name) const {
  auto made = send(http::Request("PUT", endpoint() + "/" + name), "create bucket");
  if (!made) return std::unexpected(made.error());
  return {};
}

std::expected<void, std::string> MotoPeer::create_iam_user() {
  // IAM query-API calls. Authentication is not checked yet, so the
  // Authorization header only names the service for moto's dispatcher.
  auto iam = [&](const std::string& form) {
    http::Request req("POST", endpoint() + "/");
    req.header("Content-Type", "application/x-www-form-urlencoded");
    req.header("Authorization",
               "AWS4-HMAC-SHA256 Credential=setup/20240101/us-east-1/iam/aws4_request, "
               "SignedHeaders=host, Signature=0");
    req.body = form + "&Version=2010-05-08";
    return send(std::move(req), form.substr(0, form.find('&')));
  };
  if (auto r = iam("Action=CreateUser&UserName=vellora"); !r) return std::unexpected(r.error());
  // Allow everything: the tests are about signatures, not policies.
  if (auto r = iam("Action=PutUserPolicy&UserName=vellora&PolicyName=all&PolicyDocument="
                   "%7B%22Version%22%3A%222012-10-17%22%2C%22Statement%22%3A%5B%7B%22Effect%22%3A%"
                   "22Allow%22%2C%22Action%22%3A%22*%22%2C%22Resource%22%3A%22*%22%7D%5D%7D");
      !r)
    return std::unexpected(r.error());
  auto key = iam("Action=CreateAccessKey&UserName=vellora");
  if (!key) return std::unexpected(key.error());
  access_key_ = error::xml_element_text(*key, "AccessKeyId").value_or("");
  secret_key_ = error::xml_element_text(*key, "SecretAccessKey").value_or("");
  if (access_key_.empty() || secret_key_.empty())
    return std::unexpected("CreateAccessKey gave no key: " + *key);
  return {};
}

}  // namespace vellora::test
