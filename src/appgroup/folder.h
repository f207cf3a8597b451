// The app-group folder shared by the application and the File Provider
// extension, and the quit marker in it.
#pragma once

#include <filesystem>

#include "src/base/error.h"

namespace vellora::appgroup {

// ~/Library/Group Containers/K3M9QX7T2R.net.vellora. Worked out at each call
// from HOME, so a process (or a test) that switches HOME sees the new folder.
std::filesystem::path group_dir();

// The marker left in the group folder when the application quits on purpose.
std::filesystem::path quit_marker_path();

// Creates the group folder (parents as needed) and makes it private to the
// user (0700); writers call it before they put a file there. The error is the
// system's description of the failure.
Status ensure_group_dir();

}  // namespace vellora::appgroup
