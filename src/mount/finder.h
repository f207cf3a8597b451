// The app-group folder shared with the File Provider extension, and the files
// in it that this module names.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "src/error.h"

namespace vellora::finder {

// ~/Library/Group Containers/K3M9QX7T2R.net.vellora. Worked out at each call
// from HOME, so a process (or a test) that switches HOME sees the new folder.
std::filesystem::path group_dir();

// The marker left in the group folder when the application quits on purpose.
std::filesystem::path quit_marker_path();

// Creates the group folder (parents as needed) and makes it private to the
// user (0700); writers call it before they put a file there. The error is the
// system's description of the failure.
Status ensure_group_dir();

}  // namespace vellora::finder

// File Provider domains (implemented with the mount layer).
namespace vellora::finder {

// Every domain identifier of the application, the placeholder included, in
// the order the registry gives them; empty when no answer comes within 15 s.
std::vector<std::string> list_domain_ids();

// Reconnects (true) or disconnects (false) a domain; waits at most 30 s.
// Errors: "no manager for the location", "timed out waiting for macOS", or the
// layer's own description.
std::expected<void, std::string> set_domain_connected(const std::string& id, bool connect);

// Thread body run once at launch: removes the quit marker and reconnects every
// domain but the placeholder, logging each failure.
void reconnect_domains();

// Where the desktop shows a drive, by its domain's display name: what the
// domain manager answers (remembered until the next unmount; a miss is
// believed for 30 s), else a folder "Vellora-<name>" in ~/Library/CloudStorage
// whose name matches by location_key, else the default name there. Never
// fails; may wait on the manager twice up to 3 s.
std::string mount_point(const std::string& name);

// Forgets every remembered location (each unmount).
void clear_mount_point_cache();

// The letters and digits of a name, lower-cased: how a folder name is matched
// to a drive.
std::string location_key(std::string_view name);

}  // namespace vellora::finder
