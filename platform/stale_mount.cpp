#include "platform/stale_mount.h"

#include <spawn.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "platform/mount_watch.h"

extern char** environ;

namespace vellora::platform {

namespace {

// Asked with statfs, which the kernel always passes to the server: stat of a
// mount's root can be answered from cached attributes for a while after its
// server died, so the dead mount would look alive and be mounted over.
bool is_dead_mount(const std::filesystem::path& folder) {
  struct statfs st {};
  return ::statfs(folder.c_str(), &st) != 0 && errno == ENOTCONN;
}

// The setuid helper detaches mounts of the user's own when the process may
// not unmount by itself.
bool fusermount_detach(const std::filesystem::path& folder) {
  const char* argv[] = {"fusermount3", "-u", "-z", "-q", "--", folder.c_str(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool clear_stale_mount(const std::filesystem::path& folder, std::string* error) {
  if (!is_dead_mount(folder)) return false;
  if (::umount2(folder.c_str(), MNT_DETACH) != 0) {
    const int err = errno;
    if (!fusermount_detach(folder) && is_dead_mount(folder)) {
      if (error) *error = folder.string() + ": " + std::strerror(err);
      return false;
    }
  }
  return true;
}

int clear_leftover_mounts(const std::filesystem::path& folder, std::string* error) {
  // Mounts can be stacked; each pass takes the top one. The bound only
  // stops a mount that keeps coming back from holding the host.
  constexpr int kMaxStacked = 16;
  int cleared = 0;
  while (cleared < kMaxStacked && is_mount_point_now(folder)) {
    if (::umount2(folder.c_str(), MNT_DETACH) != 0) {
      const int err = errno;
      if (!fusermount_detach(folder)) {
        if (error) *error = folder.string() + ": " + std::strerror(err);
        break;
      }
    }
    ++cleared;
  }
  return cleared;
}

}  // namespace vellora::platform
