#include "support/mega_peer.h"

#include "src/http/http.h"
#include "support/http_fake_server.h"

namespace vellora::test {

std::expected<void, std::string> MegaPeer::start() {
  if (auto ok = proc_.spawn({"/usr/bin/python3", scripts_dir() + "/fake_mega.py"}); !ok) return ok;
  auto line = proc_.wait_for_line("PORT ", std::chrono::seconds(20));
  if (!line) return std::unexpected(line.error());
  port_ = static_cast<std::uint16_t>(std::stoi(line->substr(5)));
  return {};
}

std::string MegaPeer::post(const std::string& path, const std::string& json_body) const {
  http::Request req("POST", url(path));
  req.header("Content-Type", "application/json");
  req.body = json_body;
  auto r = http::Client().send(std::move(req));
  if (!r) return "";
  auto all = r->read_all(http::kMaxAnswerBody);
  return all ? *all : "";
}

std::string MegaPeer::get(const std::string& path) const {
  auto r = http::Client().send(http::Request("GET", url(path)));
  if (!r) return "";
  auto all = r->read_all(http::kMaxAnswerBody);
  return all ? *all : "";
}

}  // namespace vellora::test
