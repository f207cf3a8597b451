// A stop requested as soon as a local file is first read: an upload of it
// has begun to send it, and most of it is still to go.
#pragma once

#include <poll.h>
#include <sys/inotify.h>

#include <filesystem>
#include <stop_token>
#include <thread>

#include "src/base/unique_fd.h"

namespace vellora::test {

// Requests a stop once the file at `path` is first read, or gives up when
// none came within a minute (the upload then lands).
class StopAtFirstRead {
 public:
  explicit StopAtFirstRead(const std::filesystem::path& path) : fd_(::inotify_init1(IN_CLOEXEC)) {
    if (fd_.get() >= 0) ::inotify_add_watch(fd_.get(), path.c_str(), IN_ACCESS);
    thread_ = std::thread([this] {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 60'000) > 0) stop_.request_stop();
    });
  }
  ~StopAtFirstRead() { thread_.join(); }
  StopAtFirstRead(const StopAtFirstRead&) = delete;
  StopAtFirstRead& operator=(const StopAtFirstRead&) = delete;
  std::stop_token token() const { return stop_.get_token(); }

 private:
  vellora::UniqueFd fd_;
  std::stop_source stop_;
  std::thread thread_;
};

}  // namespace vellora::test
