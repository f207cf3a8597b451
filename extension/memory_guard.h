// The extension's share of the user's memory limit: a cap on remembered
// folder listings derived from the limit, and a periodic check of the
// process's footprint that drops listings outside the working set, the
// client's caches and free heap memory when the footprint is over the limit.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "extension/state.h"

namespace vellora::ext {

// The cap on remembered listings for a limit in megabytes: 100 up to 128 MB,
// 500 at 512 MB, 2000 from 4096 MB, linear in between (rounded down).
int listed_limit_for_mb(int mb);

// The process's footprint in whole MiB; none when the system cannot tell.
std::optional<int> footprint_mb();

// Writes one line to the system log (and standard error).
void system_log(std::string_view line);

struct MemoryGuardOptions {
  std::chrono::milliseconds interval{120000};
  std::function<int()> read_limit;                // read_memory_limit_mb by default
  std::function<std::optional<int>()> footprint;  // footprint_mb by default
  std::function<void()> relieve;                  // hands free heap memory back
  std::function<void(std::string_view)> log;      // system_log by default
};

class MemoryGuard {
 public:
  // Starts the periodic check; the first runs one interval from now.
  MemoryGuard(std::shared_ptr<State> state, std::function<void()> drop_caches,
              MemoryGuardOptions options = {});
  ~MemoryGuard();  // stop()
  MemoryGuard(const MemoryGuard&) = delete;
  MemoryGuard& operator=(const MemoryGuard&) = delete;

  // No check starts after this; one that runs finishes first.
  void stop();

  // One check: updates the cap from the current limit, and trims when the
  // footprint is over the limit. The line it logged, if it trimmed.
  static std::optional<std::string> check(State& state, const std::function<void()>& drop_caches,
                                          const MemoryGuardOptions& options);

 private:
  std::jthread timer_;
};

}  // namespace vellora::ext
