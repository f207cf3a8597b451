/*
 * Starts the fake server through the shared helper, keeps the two ports it reports, and sends
 * control requests to the API port.
 */
#include "support/box_peer.h"

#include "support/http_fake_server.h"

namespace vellora::test {
namespace fs = std::filesystem;

BoxPeer::~BoxPeer() {
  // Ended first, so that nothing still uses the spool folder being removed.
  stop();
  std::error_code ec;
  if (!spool_.empty()) fs::remove_all(spool_, ec);
}

std::expected<void, std::string> BoxPeer::start() {
  stop();
  auto ports = start_spooled_fake(process_, "box_fake_server.py", "box", spool_, "PORTS ", 2);
  if (!ports) return std::unexpected(ports.error());
  api_port_ = (*ports)[0];
  upload_port_ = (*ports)[1];
  return {};
}

std::expected<std::string, std::string> BoxPeer::control(const std::string& op_and_query) const {
  return control_get(api_url() + "/_control/" + op_and_query);
}

}  // namespace vellora::test
