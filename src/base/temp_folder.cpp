#include "src/base/temp_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/base/unique_fd.h"
#include "src/base/util.h"

namespace vellora::tmpdir {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kFolderMode = 0700;

// Of kind Other whatever the cause: the program's own folder failed, which
// says nothing about the item the caller works on.
Error folder_error(const fs::path& folder, const std::string& reason) {
  return Error::other(folder.string() + ": " + reason);
}

// mkdir -p with kFolderMode for every folder it makes; answers 0 or an errno value.
int make_dirs(const fs::path& dir) {
  if (dir.empty()) return 0;
  if (::mkdir(dir.c_str(), kFolderMode) == 0) return 0;
  if (errno == EEXIST) return 0;  // judged by the caller
  if (errno != ENOENT) return errno;
  const fs::path parent = dir.parent_path();
  if (parent == dir) return ENOENT;
  if (int err = make_dirs(parent); err != 0) return err;
  if (::mkdir(dir.c_str(), kFolderMode) == 0 || errno == EEXIST) return 0;
  return errno;
}

std::int64_t to_ns(const timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

fs::path system_dir() {
  if (const char* env = std::getenv("TMPDIR"); env && *env) {
    std::error_code ec;
    fs::path dir = fs::absolute(env, ec);
    return ec ? fs::path(env) : dir;
  }
  // Not the runtime folder: it is a small memory-backed one, and downloads
  // pass through here whole.
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && fs::path(cache).is_absolute())
    return fs::path(cache) / "vellora";
  if (auto home = util::home_dir()) return fs::path(*home) / ".cache" / "vellora";
  return "/tmp";
}

Result<void> prepare(const fs::path& folder) { return prepare(folder, static_cast<std::uint32_t>(::geteuid())); }

Result<void> prepare(const fs::path& folder, std::uint32_t owner) {
  if (int err = make_dirs(folder); err != 0) return std::unexpected(folder_error(folder, util::os_error(err)));

  // In a shared /tmp anyone may have made this name first: accept only a real
  // folder of our own, or our files would land where someone else can read or
  // replace them.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    return std::unexpected(folder_error(folder, util::last_os_error()));
  if (S_ISLNK(st.st_mode))
    return std::unexpected(folder_error(folder, "the temporary folder is a symbolic link"));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(folder_error(folder, util::os_error(EEXIST)));
  if (st.st_uid != owner)
    return std::unexpected(folder_error(folder, "the temporary folder is not owned by this user"));

  // Set the bits through a descriptor of that same folder, so a swap of the
  // name after the check cannot redirect the chmod.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::unexpected(folder_error(folder, util::last_os_error()));
  struct stat opened {};
  if (::fstat(dir.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino ||
      opened.st_uid != owner)
    return std::unexpected(folder_error(folder, "the temporary folder changed while it was checked"));
  while (::fchmod(dir.get(), kFolderMode) != 0 && errno == EINTR) {
  }
  return {};
}

void remove_files(const fs::path& folder, const std::function<bool(std::int64_t mtime_ns)>& remove) {
  UniqueFd owned(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!owned) return;
  DIR* dir = ::fdopendir(owned.get());
  if (!dir) return;
  const int fd = owned.release();  // the stream owns it now
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;  // folders stay, contents unvisited
    if (remove(to_ns(st.st_mtim))) ::unlinkat(fd, entry->d_name, 0);
  }
  ::closedir(dir);  // closes fd too
}

void clear(const fs::path& folder) {
  remove_files(folder, [](std::int64_t) { return true; });
}

}  // namespace vellora::tmpdir
