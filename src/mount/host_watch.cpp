/*
 * Watches one process at a time on a thread of its own and reports when it ends. follow and
 * stand_down change the target under the mutex and write to an eventfd; the thread sleeps on the
 * condition variable without a target and in poll with one, so both need waking. Neither poll nor
 * the callback runs under the mutex.
 */
#include "src/mount/host_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/background_process.h"
#include "src/base/unique_fd.h"

namespace vellora::mount {

struct HostWatch::Impl {
  std::function<void(pid_t)> on_end;
  std::mutex mu;
  std::condition_variable cv;
  pid_t target = 0;
  bool ending = false;
  UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::thread thread;

  void nudge() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(wake.get(), &one, sizeof one);
  }

  void run() {
    for (;;) {
      pid_t pid = 0;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return ending || target != 0; });
        if (ending) return;
        pid = target;
      }
      bool ended = true;  // no handle: it is gone already
      if (auto handle = platform::ProcessHandle::open(pid)) {
        pollfd fds[2] = {{handle->native_handle(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (fds[1].revents & POLLIN) {
          std::uint64_t n = 0;
          [[maybe_unused]] auto r = ::read(wake.get(), &n, sizeof n);
        }
        // After a wake-up alone this is false, and the loop goes round to read the new target. If
        // process 100 ends just as 200 takes its place, the target check below keeps 100 from
        // being reported.
        ended = (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      }
      bool tell = false;
      {
        std::lock_guard lock(mu);
        if (ending) return;
        // Followed no more (another host, or ended on purpose): not ours to tell.
        if (ended && target == pid) {
          // Cleared before the callback, so a follow() made from it is not overwritten afterwards.
          target = 0;
          tell = true;
        }
      }
      if (tell) on_end(pid);
    }
  }
};

HostWatch::HostWatch(std::function<void(pid_t)> on_end) : impl_(std::make_shared<Impl>()) {
  // Set before the thread starts, because run() reads it without the lock.
  impl_->on_end = std::move(on_end);
  try {
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
  } catch (const std::system_error&) {
    // Without its thread nothing is followed; a host that ends is started
    // again only by the next mount.
  }
}

HostWatch::~HostWatch() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->ending = true;
    impl_->nudge();
  }
  impl_->cv.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void HostWatch::follow(pid_t pid) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->target == pid) return;
    impl_->target = pid;
    impl_->nudge();
  }
  impl_->cv.notify_all();
}

void HostWatch::stand_down() {
  std::lock_guard lock(impl_->mu);
  // No notify is needed: a thread waiting on the condition variable has no target already.
  impl_->target = 0;
  impl_->nudge();
}

}  // namespace vellora::mount
