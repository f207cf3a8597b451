/*
 * Runs the fake server as a child process and reaches it over loopback HTTP. A first start()
 * creates the state folder and learns the port; both stay in the object, so a later start() passes
 * them to the script again. base_url() and test_call() build on that port, so they need a start()
 * that succeeded.
 */
#include "support/sync_peer.h"

#include <cstdlib>

#include "src/http/http.h"

namespace vellora::test {
namespace fs = std::filesystem;

// The process ends before its folder is removed, since its state file and log lie in there.
SyncPeer::~SyncPeer() {
  stop();
  std::error_code ec;
  if (!state_.empty()) fs::remove_all(state_, ec);
}

std::string SyncPeer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/";
}

std::expected<std::string, std::string> SyncPeer::start(std::uint64_t max_blob) {
  stop();
  if (state_.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "vellora-sync-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected("cannot make a folder");
    state_ = tmpl;
  }
  std::vector<std::string> argv = {"/usr/bin/python3", VELLORA_TEST_SCRIPTS "/fake_sync_server.py",
                                   "--state", (state_ / "state.json").string(), "--port",
                                   std::to_string(port_)};
  if (max_blob > 0) {
    argv.push_back("--max-blob");
    argv.push_back(std::to_string(max_blob));
  }
  auto up = process_.spawn(argv, {.log = state_ / "server.log"});
  if (!up) return std::unexpected(up.error());
  auto line = process_.wait_for_line("PORT ", std::chrono::seconds(20));
  if (!line) {
    process_.stop();
    return std::unexpected(line.error());
  }
  // Skips the five characters of "PORT ", so "PORT 40123" gives 40123. Later calls and restarts
  // use this number, not the 0 of a first start.
  port_ = static_cast<std::uint16_t>(std::atoi(line->c_str() + 5));
  return base_url();
}

std::pair<int, std::string> SyncPeer::test_call(const std::string& method,
                                                const std::string& route,
                                                const std::string& json_body) const {
  http::Request req(method, "http://127.0.0.1:" + std::to_string(port_) + "/_test/" + route);
  if (!json_body.empty()) {
    req.header("Content-Type", "application/json");
    req.body = json_body;
  }
  auto sent = http::Client().send(std::move(req));
  // Status 0 marks a request that got no HTTP answer; the text is then the client's error.
  if (!sent) return {0, sent.error().fmt()};
  auto body = sent->read_all(http::kMaxAnswerBody);
  return {sent->status(), body ? *body : std::string()};
}

}  // namespace vellora::test
