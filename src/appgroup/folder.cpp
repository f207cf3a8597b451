#include "src/appgroup/folder.h"

#include <sys/stat.h>

#include <cerrno>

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
  const fs::path dir = group_dir();
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  // The leaf is made private from the start; a folder left by an older build
  // with wider bits is narrowed.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(util::last_os_error());
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(util::last_os_error());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(util::os_error(ENOTDIR));
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(util::last_os_error());
  return {};
}

}  // namespace vellora::appgroup
