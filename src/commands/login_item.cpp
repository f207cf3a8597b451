/*
 * Switches launch at login through the platform's login item service and moves an older
 * LaunchAgents file over to it. No state is kept here: each call asks the service for its current
 * status. The migration removes the old file before it calls set_login_item.
 */
#include "src/commands/login_item.h"

#include "platform/login_item.h"
#include "src/base/text.h"
#include "src/base/util.h"

namespace vellora::login_item {

namespace fs = std::filesystem;
using platform::LoginItemStatus;

// Asking for the state already in place succeeds without touching the service.
std::expected<void, std::string> set_login_item(bool enabled) {
  auto& service = platform::login_item_service();
  const LoginItemStatus status = service.status();
  if (enabled) {
    if (status == LoginItemStatus::Enabled) return {};
    auto registered = service.register_item();
    if (registered) return {};
    // The status is read afresh, as the one above predates the attempt. An item that only awaits
    // the user's approval counts as registered, and launch_at_login agrees.
    if (service.status() == LoginItemStatus::RequiresApproval) return {};
    return std::unexpected(registered.error());
  }
  if (status == LoginItemStatus::NotRegistered || status == LoginItemStatus::NotFound) return {};
  return service.unregister_item();
}

bool launch_at_login() {
  const LoginItemStatus status = platform::login_item_service().status();
  return status == LoginItemStatus::Enabled || status == LoginItemStatus::RequiresApproval;
}

fs::path legacy_item_path(const fs::path& home) {
  return home / "Library" / "LaunchAgents" / "Vellora.plist";
}

void migrate_legacy_login_item() {
  auto home = util::home_dir();
  if (!home) return;
  const fs::path path = legacy_item_path(*home);
  auto read = util::read_file(path);
  if (!read) return;
  const std::string& text = *read;
  if (!text::is_valid_utf8(text)) return;
  const std::string login_arg = std::string("<string>") + "--login" + "</string>";
  // Both strings must appear exactly as written, or the file is taken for something else and left
  // alone.
  if (text.find("<string>Vellora</string>") == std::string::npos ||
      text.find(login_arg) == std::string::npos)
    return;
  std::error_code ec;
  // remove() returns false with no error code when the file has vanished since it was read, hence
  // both tests. Either way nothing is registered.
  if (!fs::remove(path, ec) || ec) {
    util::log("could not remove the old login item " + path.string() + ": " +
              (ec ? ec.message() : std::string("it is already gone")));
    return;
  }
  if (auto on = set_login_item(true); !on)
    util::log("could not add Vellora as a login item: " + on.error());
}

bool launched_as_login_item() { return platform::current_launch_is_login(); }

}  // namespace vellora::login_item
