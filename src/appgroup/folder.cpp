#include "src/appgroup/folder.h"

#include "src/base/util.h"

namespace vellora::appgroup {

namespace fs = std::filesystem;

namespace {
constexpr const char* kGroup = "K3M9QX7T2R.net.vellora";
}

fs::path group_dir() {
  // Without any home folder the group folder falls back next to the working
  // directory, as the data directory does.
  fs::path home = util::home_dir().value_or(".");
  return home / "Library" / "Group Containers" / kGroup;
}

fs::path quit_marker_path() { return group_dir() / "quit"; }

Status ensure_group_dir() {
  // The leaf is made private from the start; a folder left by an older build
  // with wider bits is narrowed.
  return util::make_private_dir(group_dir().string());
}

}  // namespace vellora::appgroup
