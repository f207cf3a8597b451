// Follows the running extension host through a process handle, whether the
// application started it or found it holding its lock, and tells when it
// ends without having been asked to (killed, crashed).
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>

namespace vellora::mount {

class HostWatch {
 public:
  // on_end is called on the watch's thread with the process id of a
  // followed host that ended; follow() may be called from it.
  explicit HostWatch(std::function<void(pid_t)> on_end);
  ~HostWatch();
  HostWatch(const HostWatch&) = delete;
  HostWatch& operator=(const HostWatch&) = delete;

  // Follows this process from now on, in place of any other.
  void follow(pid_t pid);
  // Follows none: the host is being ended on purpose.
  void stand_down();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vellora::mount
