// Starting at login: switching the login item on and off, replacing the
// launch-agent file of an older version, and telling a login-item launch.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vellora::login_item {

// Answers nothing on success or the system's description of the failure. An
// item left waiting for the user's approval counts as switched on.
std::expected<void, std::string> set_login_item(bool enabled);

// get_launch_at_login: enabled or waiting for approval.
bool launch_at_login();

// ~/Library/LaunchAgents/Vellora.plist of the home folder given.
std::filesystem::path legacy_item_path(const std::filesystem::path& home);

// Thread body run once at launch: an older launch-agent file that starts this
// application with "--login" is removed and the login item switched on.
void migrate_legacy_login_item();

// Whether the launch event being handled is a login-item launch.
bool launched_as_login_item();

}  // namespace vellora::login_item
