/*
 * Runs the fake as a child process and keeps the three ports it announces, in the order US, EU,
 * files. They are zero until start() succeeds, so control(), which asks the US port, needs that
 * call first.
 */
#include "support/pcloud_peer.h"

#include "support/http_fake_server.h"

namespace vellora::test {
namespace fs = std::filesystem;

PcloudPeer::~PcloudPeer() {
  stop();
  std::error_code ec;
  // The error code form keeps a failed removal from throwing out of the destructor.
  if (!spool_.empty()) fs::remove_all(spool_, ec);
}

std::expected<void, std::string> PcloudPeer::start() {
  stop();
  auto ports = start_spooled_fake(process_, "pcloud_fake_server.py", "pcloud", spool_, "PORTS ", 3, std::chrono::seconds(30));
  if (!ports) return std::unexpected(ports.error());
  us_port_ = (*ports)[0];
  eu_port_ = (*ports)[1];
  files_port_ = (*ports)[2];
  return {};
}

std::expected<std::string, std::string> PcloudPeer::control(const std::string& op_and_query) const {
  return control_get(us_url() + "/_control/" + op_and_query);
}

}  // namespace vellora::test
