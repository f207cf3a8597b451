/*
 * Runs the fake server as a Python child process and learns its two ports from a line the child
 * prints. A repeated start stops the old process but keeps the spool folder, which only the
 * destructor removes, after the process has stopped.
 */
#include "support/dropbox_peer.h"

#include <cstdlib>
#include <sstream>

#include "support/http_fake_server.h"

namespace vellora::test {
namespace fs = std::filesystem;

DropboxPeer::~DropboxPeer() {
  stop();
  std::error_code ec;
  if (!spool_.empty()) fs::remove_all(spool_, ec);
}

std::expected<void, std::string> DropboxPeer::start() {
  stop();
  if (spool_.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "vellora-dropbox-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected("cannot make a folder");
    spool_ = tmpl;
  }
  auto up = process_.spawn({"/usr/bin/python3", scripts_dir() + "/dropbox_fake_server.py", spool_.string()},
                           {.log = spool_ / "server.log"});
  if (!up) return up;
  auto line = process_.wait_for_line("PORTS ", std::chrono::seconds(20));
  if (!line) return std::unexpected(line.error());
  // Skips the six characters of "PORTS ", so "PORTS 5001 5002" leaves "5001 5002": the API port
  // first, then the content port.
  std::istringstream in(line->substr(6));
  unsigned api = 0, content = 0;
  if (!(in >> api >> content)) return std::unexpected("bad ports line: " + *line);
  api_port_ = static_cast<std::uint16_t>(api);
  content_port_ = static_cast<std::uint16_t>(content);
  return {};
}

std::expected<std::string, std::string> DropboxPeer::control(const std::string& op_and_query) const {
  return control_get(api_url() + "/_control/" + op_and_query);
}

}  // namespace vellora::test
