#include "support/http_fake_server.h"

#include <sstream>

#include <algorithm>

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
  auto body = answer->read_all(http::kMaxAnswerBody);
  if (!body) return std::unexpected(body.error().fmt());
  if (answer->status() != 200) return std::unexpected("status " + std::to_string(answer->status()) + ": " + *body);
  return *body;
}

std::expected<std::vector<std::uint16_t>, std::string> start_spooled_fake(
    ChildProcess& process, const std::string& script, std::string_view kind,
    std::filesystem::path& spool, std::string_view prefix, std::size_t count,
    std::chrono::seconds limit) {
  if (spool.empty()) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / ("vellora-" + std::string(kind) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected("cannot make a folder");
    spool = tmpl;
  }
  auto up = process.spawn({"/usr/bin/python3", scripts_dir() + "/" + script, spool.string()},
                          {.log = spool / "server.log"});
  if (!up) return std::unexpected(up.error());
  auto line = process.wait_for_line(std::string(prefix), limit);
  if (!line) return std::unexpected(line.error());
  std::istringstream in(line->substr(prefix.size()));
  std::vector<std::uint16_t> ports;
  for (unsigned port = 0; in >> port;) ports.push_back(static_cast<std::uint16_t>(port));
  if (ports.size() < count || std::ranges::find(ports, 0) != ports.end())
    return std::unexpected("bad ports line: " + *line);
  return ports;
}

bool FakeHttpServer::start() {
  if (!proc_.spawn({"python3", scripts_dir() + "/http_fake_server.py"})) return false;
  auto line = proc_.wait_for_line("PORT ", std::chrono::seconds(20));
  if (!line) return false;
  port_ = std::stoi(line->substr(5));
  return true;
}

}  // namespace vellora::test
