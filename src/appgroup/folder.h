// The app-group folder shared by the application and the File Provider
// extension, the quit marker in it, and how either process reads a file
// there. Only the application writes in the folder, but for the domain
// registry, from which the extension host removes a drive that was
// unmounted from outside (platform/fileprovider_domains.h).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/appgroup/names.h"
#include "src/base/error.h"

namespace vellora::appgroup {

// <home>/Library/Group Containers/K3M9QX7T2R.net.vellora, the home folder
// being HOME when set and not empty, else the user database's entry; without
// either, the same path relative to the working folder. Both processes use
// this one rule. Worked out at each call, so a process (or a test) that
// switches HOME sees the new folder.
std::filesystem::path group_dir();

// The marker left in the group folder when the application quits on purpose.
std::filesystem::path quit_marker_path();
// True when the marker exists (a file or anything else of that name): the
// user quit the application and it has not been started since.
bool quit_by_user();

// Creates the group folder (parents as needed) and makes it private to the
// user (0700); writers call it before they put a file there. The error is the
// system's description of the failure.
Status ensure_group_dir();

// A file of the group folder, read whole; none when it is missing, not a
// regular file, unreadable, or far larger than any file the application
// puts there.
std::optional<std::string> read_group_file(std::string_view name);
// The same, at most max_bytes, telling a missing file (none) from one that is
// there but cannot be taken (why).
std::expected<std::optional<std::string>, std::string> read_group_file_within(std::string_view name,
                                                                           std::size_t max_bytes);

}  // namespace vellora::appgroup
