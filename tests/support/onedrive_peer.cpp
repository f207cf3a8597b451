#include "support/onedrive_peer.h"

#include <cstdlib>
#include <sstream>

#include "support/http_fake_server.h"

namespace vellora::test {
namespace fs = std::filesystem;

OnedrivePeer::~OnedrivePeer() {
  stop();
  std::error_code ec;
  if (!spool_.empty()) fs::remove_all(spool_, ec);
}

std::expected<void, std::string> OnedrivePeer::start() {
  stop();
  if (spool_.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "vellora-onedrive-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected("cannot make a folder");
    spool_ = tmpl;
  }
  auto up = process_.spawn({"/usr/bin/python3", scripts_dir() + "/onedrive_fake_server.py", spool_.string()},
                           {.log = spool_ / "server.log"});
  if (!up) return up;
  auto line = process_.wait_for_line("PORT ", std::chrono::seconds(20));
  if (!line) return std::unexpected(line.error());
  std::istringstream ports(line->substr(5));
  unsigned graph = 0, content = 0;
  if (!(ports >> graph >> content)) return std::unexpected("bad port line: " + *line);
  port_ = static_cast<std::uint16_t>(graph);
  content_port_ = static_cast<std::uint16_t>(content);
  return {};
}

backend::ApiBases OnedrivePeer::bases() const {
  auto b = backend::all_at(url());
  b.graph = url() + "/v1.0";
  return b;
}

std::expected<std::string, std::string> OnedrivePeer::control(const std::string& op_and_query) const {
  return control_get(url() + "/_control/" + op_and_query);
}

}  // namespace vellora::test
