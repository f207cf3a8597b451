/*
 * Starts the fake server as a child process and turns the two ports it announces into the
 * addresses a test uses. start() must succeed before bases() or control(), because both build on
 * port_, which is zero until then.
 */
#include "support/onedrive_peer.h"

#include "support/http_fake_server.h"

namespace vellora::test {
namespace fs = std::filesystem;

OnedrivePeer::~OnedrivePeer() {
  // The server goes first, so that it is not still using the spool folder while that is removed.
  stop();
  std::error_code ec;
  if (!spool_.empty()) fs::remove_all(spool_, ec);
}

std::expected<void, std::string> OnedrivePeer::start() {
  stop();
  auto ports = start_spooled_fake(process_, "onedrive_fake_server.py", "onedrive", spool_, "PORT ", 2);
  if (!ports) return std::unexpected(ports.error());
  port_ = (*ports)[0];
  content_port_ = (*ports)[1];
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
