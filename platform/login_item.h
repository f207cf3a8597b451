// The login item: an XDG autostart entry "vellora.desktop" that starts the
// installed program with "--login" when the user logs in, and whether the
// launch being handled came from the session's autostart.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vellora::platform {

// The states the settings screen distinguishes; an autostart entry is never
// left waiting for approval, but the value is kept for the commands' rule.
enum class LoginItemStatus : std::uint8_t {
  NotRegistered = 0,
  Enabled = 1,
  RequiresApproval = 2,
  NotFound = 3,
};

class LoginItemService {
 public:
  virtual ~LoginItemService() = default;
  virtual LoginItemStatus status() = 0;
  // Errors are the system's description.
  virtual std::expected<void, std::string> register_item() = 0;
  virtual std::expected<void, std::string> unregister_item() = 0;
};

// The autostart entry unless a test installed its own.
LoginItemService& login_item_service();
// nullptr puts the autostart entry back; the caller keeps ownership.
void set_login_item_service_for_test(LoginItemService* replacement);

// $XDG_CONFIG_HOME/autostart/vellora.desktop, else ~/.config/autostart/...
std::filesystem::path autostart_entry_path();
// The entry's text for the program at exec_path; none for a path the entry
// format cannot carry (a line break).
std::expected<std::string, std::string> autostart_entry_text(std::string_view exec_path);

// Whether the launch event being handled is a login-item launch. The desktop
// sets it around the handlers of a launch: from the session's autostart mark
// at start-up, from the forwarded launch on a reopen.
bool current_launch_is_login();
void set_current_launch_is_login(bool login);
// The session's mark of an autostarted process (DESKTOP_AUTOSTART_ID), read
// once before the toolkit consumes it.
bool autostart_marked();

}  // namespace vellora::platform
