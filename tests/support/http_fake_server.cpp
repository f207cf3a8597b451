#include "support/http_fake_server.h"

#include <cstdlib>

#include "src/http/http.h"

namespace vellora::test {

std::string scripts_dir() {
  if (const char* d = std::getenv("VELLORA_TEST_SCRIPTS"); d && *d) return d;
#ifdef VELLORA_TEST_SCRIPTS
  return VELLORA_TEST_SCRIPTS;
#else
  return "tests/scripts";
#endif
}

std::expected<std::string, std::string> control_get(const std::string& url) {
  http::Client client;
  auto answer = client.send(http::Request{"GET", url});
  if (!answer) return std::unexpected(answer.error().fmt());
  auto body = answer->read_all();
  if (!body) return std::unexpected(body.error().fmt());
  if (answer->status() != 200) return std::unexpected("status " + std::to_string(answer->status()) + ": " + *body);
  return *body;
}

bool FakeHttpServer::start() {
  if (!proc_.spawn({"python3", scripts_dir() + "/http_fake_server.py"})) return false;
  auto line = proc_.wait_for_line("PORT ", std::chrono::seconds(20));
  if (!line) return false;
  port_ = std::stoi(line->substr(5));
  return true;
}

}  // namespace vellora::test
