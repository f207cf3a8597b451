// The threads of a process, as /proc shows them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <iterator>
#include <string>

namespace vellora::test {

// The threads of a process (0: this one); -1 when they cannot be read.
inline long threads_of(pid_t pid = 0) {
  std::error_code ec;
  std::filesystem::directory_iterator it(
      pid == 0 ? std::string("/proc/self/task") : "/proc/" + std::to_string(pid) + "/task", ec);
  if (ec) return -1;
  return std::distance(it, std::filesystem::directory_iterator());
}

}  // namespace vellora::test
