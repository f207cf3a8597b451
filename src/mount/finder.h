// Where the desktop shows each drive, and the File Provider domains behind the
// drives (implemented with the mount layer).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"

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
