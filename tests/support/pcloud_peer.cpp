#include "support/pcloud_peer.h"

#include <cstdlib>
#include <sstream>

#include "src/http/http.h"
#include "support/http_fake_server.h"

namespace vellora::test {
namespace fs = std::filesystem;

PcloudPeer::~PcloudPeer() {
  stop();
  std::error_code ec;
  if (!spool_.empty()) fs::remove_all(spool_, ec);
}

std::expected<void, std::string> PcloudPeer::start() {
  stop();
  if (spool_.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "vellora-pcloud-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected("cannot make a folder");
    spool_ = tmpl;
  }
  auto up = process_.spawn({"/usr/bin/python3", scripts_dir() + "/pcloud_fake_server.py", spool_.string()},
                           {.log = spool_ / "server.log"});
  if (!up) return up;
  auto line = process_.wait_for_line("PORTS ", std::chrono::seconds(30));
  if (!line) return std::unexpected(line.error());
  std::istringstream in(line->substr(6));
  unsigned us = 0, eu = 0, files = 0;
  if (!(in >> us >> eu >> files)) return std::unexpected("unreadable ports line: " + *line);
  us_port_ = static_cast<std::uint16_t>(us);
  eu_port_ = static_cast<std::uint16_t>(eu);
  files_port_ = static_cast<std::uint16_t>(files);
  return {};
}

std::expected<std::string, std::string> PcloudPeer::control(const std::string& op_and_query) const {
  http::Client client;
  auto answer = client.send(http::Request{"GET", us_url() + "/_control/" + op_and_query});
  if (!answer) return std::unexpected(answer.error().fmt());
  auto body = answer->read_all();
  if (!body) return std::unexpected(body.error().fmt());
  if (answer->status() != 200) return std::unexpected("status " + std::to_string(answer->status()) + ": " + *body);
  return *body;
}

}  // namespace vellora::test
