// Drives that stopped being mounted without the application unmounting them:
// the extension host removes the domain of a drive whose folder was
// unmounted from outside (`fusermount3 -u`, the file manager's eject), and
// the application then takes the drive down as an unmount does, so the
// window shows it as not mounted and the sidebar loses its place.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vellora::mount {

// Unmounts every mounted drive whose domain the domain manager no longer
// lists and answers their identifiers. Nothing is done when the manager
// answers no list at all (not in time): with a drive mounted the hidden
// placeholder domain is always listed.
std::vector<std::string> drop_lost_drives();

// Follows the domain registry from now on (once per process; the first mount
// calls it) and drops lost drives at each change of it.
void watch_lost_drives();

// Called after drives were dropped (on the watch's thread): the page is told.
void set_drives_changed_listener(std::function<void()> listener);

}  // namespace vellora::mount
