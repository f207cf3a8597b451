/*
 * Readies the local folder a drive is mounted on and removes it afterwards. Preparing goes from a
 * dead mount to a missing folder, a live mount, an empty folder and last a folder with files, and
 * stops at the first case that settles it. Files are moved away by renaming their whole folder, so
 * nothing is copied.
 */
#include "platform/drive_folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/mount_watch.h"
#include "platform/stale_mount.h"
#include "src/base/util.h"

namespace vellora::platform {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxSiblings = 1000;

// False has two meanings: with error filled the folder could not be read, with error untouched it
// holds something. The caller has to look at error before it moves anything.
bool empty_dir(const fs::path& folder, std::string* error) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    *error = folder.string() + ": " + ec.message();
    return false;
  }
  return it == fs::directory_iterator();
}

std::string sibling_name(const fs::path& folder, int n) {
  std::string name = folder.filename().string() + " (local files";
  if (n > 1) name += " " + std::to_string(n);
  return name + ")";
}

// The folder renamed to the first free sibling name; never over another folder.
std::expected<fs::path, std::string> move_aside(const fs::path& folder) {
  for (int n = 1; n <= kMaxSiblings; ++n) {
    const fs::path to = folder.parent_path() / sibling_name(folder, n);
    if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
      return to;
    if (errno != EEXIST && errno != ENOTEMPTY)
      return std::unexpected(folder.string() + ": " + util::os_error(errno));
  }
  return std::unexpected(folder.string() + ": no free name for its local files");
}

}  // namespace

std::expected<std::optional<fs::path>, std::string> prepare_drive_folder(const fs::path& folder) {
  if (folder.empty() || !folder.has_filename())
    return std::unexpected("not a folder: \"" + folder.string() + "\"");
  std::string error;
  clear_stale_mount(folder, &error);
  if (!error.empty()) return std::unexpected(error);

  struct stat st {};
  // lstat does not follow links, so a symlink to a folder is refused below with ENOTDIR.
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(folder.string() + ": " + util::os_error(errno));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(folder.string() + ": " + util::os_error(errno));
    return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(folder.string() + ": " + util::os_error(ENOTDIR));
  // This has to come before the empty test: the files of a live mount would otherwise count as
  // local ones and lead to a rename.
  if (is_mount_point_now(folder)) return std::nullopt;
  if (empty_dir(folder, &error)) return std::nullopt;
  if (!error.empty()) return std::unexpected(error);

  auto moved = move_aside(folder);
  if (!moved) return std::unexpected(moved.error());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(folder.string() + ": " + util::os_error(errno));
  return *moved;
}

void release_drive_folder(const fs::path& folder) {
  if (folder.empty()) return;
  // rmdir takes only an empty folder and never a mount point (EBUSY).
  ::rmdir(folder.c_str());
}

}  // namespace vellora::platform
