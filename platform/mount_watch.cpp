/*
 * Reads the kernel's mount table to tell which folders are mount points, and reports a watched
 * folder once its mount disappears. The first watch opens the table and an eventfd and starts a
 * thread that polls both. When the table changes, the thread rereads it, drops the entries that
 * were mounted and no longer are, and calls the callback for them. The watched map and the ending
 * flag are shared under one mutex; the destructor sets the flag, signals the eventfd and joins the
 * thread.
 */
#include "platform/mount_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "src/base/unique_fd.h"

namespace vellora::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMountInfo = "/proc/self/mountinfo";

// "\040" and the like, as the kernel escapes spaces, tabs, newlines and backslashes.
std::string unescape(std::string_view field) {
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
        octal(field[i + 3])) {
      // For "\040" this is 0 * 64 + 4 * 8 + 0 = 32, a space.
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      // Skips the three digits; the loop's own step skips the backslash.
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

std::string read_all(int fd) {
  std::string text;
  char buf[16 * 1024];
  off_t at = 0;
  for (;;) {
    // Reading at an explicit offset leaves the descriptor's position alone, so each call starts
    // from the top and watch() and the thread can share one descriptor.
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

// How a folder shows in the table: the kernel lists resolved paths.
std::string key_of(const fs::path& folder) {
  std::error_code ec;
  // Only the parent is resolved, so a mounted folder whose filesystem no longer answers is not
  // itself looked up.
  fs::path parent = fs::weakly_canonical(folder.parent_path(), ec);
  if (ec) parent = folder.parent_path();
  return (parent / folder.filename()).string();
}

}  // namespace

std::vector<std::string> mount_points_of(std::string_view mountinfo) {
  std::vector<std::string> out;
  while (!mountinfo.empty()) {
    // The last line may lack a newline; find then gives npos, and min turns that into the end of
    // the text.
    const std::size_t end = std::min(mountinfo.find('\n'), mountinfo.size());
    std::string_view line = mountinfo.substr(0, end);
    mountinfo.remove_prefix(std::min(end + 1, mountinfo.size()));
    // id parent major:minor root mount-point ...
    for (int field = 0; field < 4; ++field) {
      // Four rounds cut "36 35 98:0 / /mnt/a rw" down to "/mnt/a rw". A line with too few fields
      // becomes empty and is skipped.
      const std::size_t space = line.find(' ');
      line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    }
    const std::string_view point = line.substr(0, line.find(' '));
    if (!point.empty()) out.push_back(unescape(point));
  }
  return out;
}

bool is_mount_point_now(const fs::path& folder) {
  UniqueFd table(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!table) return false;
  const auto points = mount_points_of(read_all(table.get()));
  return std::ranges::find(points, key_of(folder)) != points.end();
}

// The thread holds a plain pointer to this, so it must be joined before the object goes. on_gone
// is set before the thread starts and not changed afterwards, which is why it is read without the
// lock.
struct MountWatch::Impl {
  std::function<void(const fs::path&)> on_gone;
  std::mutex mu;
  std::map<std::string, std::pair<fs::path, bool>> watched;  // key -> (folder, seen mounted)
  std::thread thread;
  UniqueFd table;
  UniqueFd wake;
  bool ending = false;

  std::set<std::string> mounted_now() const {
    auto points = mount_points_of(read_all(table.get()));
    return {points.begin(), points.end()};
  }
  void run();
};

void MountWatch::Impl::run() {
  for (;;) {
    // The kernel signals a changed mount table with POLLPRI and POLLERR. The file always counts as
    // readable, so waiting for POLLIN on it would spin.
    pollfd fds[2] = {{wake.get(), POLLIN, 0}, {table.get(), POLLPRI, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[0].revents & POLLIN)) return;
    if (!(fds[1].revents & (POLLPRI | POLLERR))) continue;
    const auto now = mounted_now();
    std::vector<fs::path> gone;
    {
      std::lock_guard lock(mu);
      if (ending) return;
      for (auto it = watched.begin(); it != watched.end();) {
        auto& [folder, seen] = it->second;
        if (now.contains(it->first)) {
          // A folder may be watched before its mount appears; its absence counts only after it has
          // been seen mounted.
          seen = true;
        } else if (seen) {
          // Copied before the erase, which ends the life of the reference. Being erased, the
          // folder is reported once and needs a new watch().
          gone.push_back(folder);
          it = watched.erase(it);
          continue;
        }
        ++it;
      }
    }
    // Called without the lock, so the callback may call watch() or forget(). It must not destroy
    // the MountWatch, whose destructor would then join its own thread. A folder forgotten after
    // the list was made is still reported.
    for (const auto& folder : gone) on_gone(folder);
  }
}

MountWatch::MountWatch(std::function<void(const fs::path&)> on_gone)
    : impl_(std::make_shared<Impl>()) {
  impl_->on_gone = std::move(on_gone);
}

MountWatch::~MountWatch() {
  std::thread t;
  {
    std::lock_guard lock(impl_->mu);
    impl_->ending = true;
    // Not open when no watch() ever got as far as creating it.
    if (impl_->wake) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto w = ::write(impl_->wake.get(), &one, sizeof one);
    }
    // Taken out under the lock but joined after it is released, because the thread may need the
    // mutex to finish its pass.
    t = std::move(impl_->thread);
  }
  if (t.joinable()) t.join();
}

void MountWatch::watch(const fs::path& folder) {
  const std::string key = key_of(folder);
  std::lock_guard lock(impl_->mu);
  if (impl_->ending) return;
  if (!impl_->thread.joinable()) {
    // Opened before the look below, so a change right after it still wakes the thread.
    impl_->table.reset(::open(kMountInfo, O_RDONLY | O_CLOEXEC));
    impl_->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // The folder is not recorded when starting fails; the thread stays unset, so the next watch()
    // tries again.
    if (!impl_->table || !impl_->wake) return;
    try {
      impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
    } catch (const std::system_error&) {
      return;
    }
  }
  const bool seen = impl_->mounted_now().contains(key);
  // Watching the same folder again replaces its entry, with the mounted state taken afresh.
  impl_->watched.insert_or_assign(key, std::make_pair(folder, seen));
}

void MountWatch::forget(const fs::path& folder) {
  const std::string key = key_of(folder);
  std::lock_guard lock(impl_->mu);
  impl_->watched.erase(key);
}

}  // namespace vellora::platform
