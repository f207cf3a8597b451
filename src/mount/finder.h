// Where the desktop shows each drive. The File Provider domains behind the
// drives are in domains.h.
#pragma once

#include <string>
#include <string_view>

namespace vellora::finder {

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
