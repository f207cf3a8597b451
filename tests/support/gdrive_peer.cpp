#include "support/gdrive_peer.h"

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
  auto ports = start_spooled_fake(process_, "gdrive_fake_server.py", "gdrive", spool_, "PORT ", 1);
  if (!ports) return std::unexpected(ports.error());
  port_ = (*ports)[0];
  return {};
}

std::expected<std::string, std::string> GdrivePeer::control(const std::string& op_and_query) const {
  return control_get(url() + "/_control/" + op_and_query);
}

}  // namespace vellora::test
