/*
 * Calls a callback when one file in a folder comes to differ from what was last seen, pairing
 * inotify on the folder with a timed comparison of stat results. start() sets up the folder watch,
 * takes a first signature, makes the first call and hands all of that to a thread in run(). That
 * thread alternates between comparing signatures and sleeping in poll() until an event, the
 * interval or a wake-up from stop().
 */
#include "platform/registry_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/fileprovider_domains.h"
#include "src/base/unique_fd.h"

namespace vellora::platform {

namespace fs = std::filesystem;

namespace {

// What a look at the registry file compares: it is replaced through a
// rename, so a new inode (or size or time) means a new file.
struct Signature {
  bool exists = false;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const Signature&) const = default;
};

// Any stat failure yields the default signature, so a file that stays missing compares equal and
// causes no call, while its appearing or vanishing does.
Signature signature_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  return {true, st.st_ino, st.st_size,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Watches the folder that holds the registry; fails (and is tried again
// at the next look) while the folder does not exist.
int add_watch(int inotify_fd, const fs::path& dir) {
  return ::inotify_add_watch(inotify_fd, dir.c_str(),
                             IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                                 IN_DELETE_SELF | IN_MOVE_SELF);
}

}  // namespace

struct RegistryWatch::Impl {
  RegistryWatchOptions options;
  std::function<void()> on_change;
  // Guards thread and wake_fd among start(), stop() and watching(). run() never takes it: options
  // and on_change are set before the thread exists and are not reassigned while it runs.
  std::mutex mu;
  std::thread thread;
  UniqueFd wake_fd;

  fs::path dir() const { return options.group_dir ? options.group_dir() : fs::path(); }
  fs::path file(const fs::path& in) const {
    return options.file_name.empty() ? domain_registry_path(in) : in / options.file_name;
  }
  void run(Signature last, UniqueFd inotify, int wd, fs::path watched);
};

void RegistryWatch::Impl::run(Signature last, UniqueFd inotify, int wd, fs::path watched) {
  const int inotify_fd = inotify.get();
  // At least 1 ms: an interval of 0 would make the loop spin, and a negative one would make poll()
  // wait without limit.
  const int period = static_cast<int>(std::max<std::int64_t>(1, options.poll_interval.count()));
  alignas(inotify_event) char buf[16 * 1024];

  for (;;) {
    const fs::path now_dir = dir();
    if (inotify_fd >= 0 && (wd < 0 || now_dir != watched)) {
      if (wd >= 0) ::inotify_rm_watch(inotify_fd, wd);
      wd = add_watch(inotify_fd, now_dir);
      watched = now_dir;
      // Whatever happened before the watch was in place is caught by the
      // signature below.
    }
    Signature now = signature_of(file(now_dir));
    if (now != last) {
      last = now;
      on_change();
      // Goes round again before sleeping, so a change made while on_change ran is compared at
      // once.
      continue;
    }
    pollfd fds[2] = {{wake_fd.get(), POLLIN, 0}, {inotify_fd, POLLIN, 0}};
    int n = ::poll(fds, inotify_fd >= 0 ? 2 : 1, period);
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && (fds[0].revents & POLLIN)) break;

    bool named = false;
    if (n > 0 && inotify_fd >= 0 && (fds[1].revents & POLLIN)) {
      for (;;) {
        ssize_t got = ::read(inotify_fd, buf, sizeof buf);
        if (got <= 0) break;
        for (char* p = buf; p < buf + got;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
            // The kernel dropped the watch or the folder itself went away, so the next pass adds a
            // fresh one.
            wd = -1;
            named = true;
          }
          if (ev->len > 0 && ev->name == file(now_dir).filename().string()) named = true;
          // Records vary in length: the header is followed by len bytes of name with its padding,
          // and len is 0 for events on the folder itself.
          p += sizeof(inotify_event) + ev->len;
        }
      }
    }
    if (named) {
      // Taken before the call, so a change during on_change still differs from it on the next
      // pass. Several events drained together lead to one call.
      last = signature_of(file(now_dir));
      on_change();
    }
  }
}

RegistryWatch::RegistryWatch() : impl_(std::make_unique<Impl>()) {}

RegistryWatch::~RegistryWatch() { stop(); }

bool RegistryWatch::start(RegistryWatchOptions options, std::function<void()> on_change) {
  std::lock_guard lock(impl_->mu);
  if (impl_->thread.joinable()) {
    on_change();
    return false;
  }
  impl_->options = std::move(options);
  impl_->on_change = std::move(on_change);
  UniqueFd inotify;
  int wd = -1;
  const fs::path dir = impl_->dir();
  if (impl_->options.file_events) {
    inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (inotify) wd = add_watch(inotify.get(), dir);
  }
  const Signature before = signature_of(impl_->file(dir));
  // Runs with mu held, so this first call must not call start(), stop() or watching() on the same
  // object.
  impl_->on_change();
  impl_->wake_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl_->wake_fd) return false;
  try {
    // The thread borrows a bare Impl pointer; this holds because the destructor joins it through
    // stop() before impl_ is freed.
    impl_->thread = std::thread([impl = impl_.get(), before, inotify = std::move(inotify), wd,
                                 dir]() mutable { impl->run(before, std::move(inotify), wd, dir); });
  } catch (const std::system_error&) {
    impl_->wake_fd.reset();
    return false;
  }
  return true;
}

void RegistryWatch::stop() {
  std::thread t;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->wake_fd) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto w = ::write(impl_->wake_fd.get(), &one, sizeof one);
    }
    t = std::move(impl_->thread);
  }
  // Joined without mu, so watching() is not held up meanwhile. wake_fd is closed only afterwards,
  // because the thread polls it until it ends.
  if (t.joinable()) t.join();
  std::lock_guard lock(impl_->mu);
  impl_->wake_fd.reset();
}

bool RegistryWatch::watching() const {
  std::lock_guard lock(impl_->mu);
  return impl_->thread.joinable();
}

}  // namespace vellora::platform
