#include "support/gdrive_peer.h"

#include <cstdlib>

#include "support/http_fake_server.h"

namespace vellora::test {
namespace fs = std::filesystem;

GdrivePeer::~GdrivePeer() {
  stop();
  std::error_code ec;
  if (!spool_.empty()) fs::remove_all(spool_, ec);
}

std::expected<void, std::string> GdrivePeer::start() {
  stop();
  if (spool_.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "vellora-gdrive-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected("cannot make a folder");
    spool_ = tmpl;
  }
  auto up = process_.spawn({"/usr/bin/python3", scripts_dir() + "/gdrive_fake_server.py", spool_.string()},
                           {.log = spool_ / "server.log"});
  if (!up) return up;
  auto line = process_.wait_for_line("PORT ", std::chrono::seconds(20));
  if (!line) return std::unexpected(line.error());
  port_ = static_cast<std::uint16_t>(std::stoi(line->substr(5)));
  return {};
}

std::expected<std::string, std::string> GdrivePeer::control(const std::string& op_and_query) const {
  return control_get(url() + "/_control/" + op_and_query);
}

}  // namespace vellora::test
