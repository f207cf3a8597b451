#include "support/http_fake_server.h"

#include <cstdlib>

namespace vellora::test {

std::string scripts_dir() {
  if (const char* d = std::getenv("VELLORA_TEST_SCRIPTS"); d && *d) return d;
#ifdef VELLORA_TEST_SCRIPTS
  return VELLORA_TEST_SCRIPTS;
#else
  return "tests/scripts";
#endif
}

bool FakeHttpServer::start() {
  if (!proc_.spawn({"python3", scripts_dir() + "/http_fake_server.py"})) return false;
  auto line = proc_.wait_for_line("PORT ", std::chrono::seconds(20));
  if (!line) return false;
  port_ = std::stoi(line->substr(5));
  return true;
}

}  // namespace vellora::test
