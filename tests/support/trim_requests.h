// Counts the heap trims asked for (platform::trim_after_large_work) while it
// lives, instead of letting them run.
#pragma once

#include <atomic>

#include "platform/memory.h"

namespace vellora::test {

class TrimRequests {
 public:
  TrimRequests() {
    platform::set_trim_hook([this] { ++count_; });
  }
  ~TrimRequests() { platform::set_trim_hook({}); }
  TrimRequests(const TrimRequests&) = delete;
  TrimRequests& operator=(const TrimRequests&) = delete;

  int count() const { return count_; }

 private:
  std::atomic<int> count_{0};
};

}  // namespace vellora::test
