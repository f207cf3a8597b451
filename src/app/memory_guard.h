// The memory guard: every 20 seconds it measures the process's footprint and,
// while it is above the user's limit, drops caches in order of increasing
// cost (free heap, folder listings, Finder side-files, MEGA file trees),
// stopping as soon as the footprint is back under the limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellora::memory {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kCheckPeriod{20};

// What the guard measures and drops. Each stage answers how much it removed.
struct Hooks {
  std::function<std::optional<std::uint64_t>()> footprint_bytes;
  std::function<void()> pressure_relief;
  std::function<std::uint64_t()> drop_folder_listings;
  std::function<std::uint64_t(std::uint64_t budget_bytes)> trim_side_files;
  std::function<std::uint64_t()> drop_mega_trees;  // only trees not in use
  std::function<void(std::string_view line)> log;
};

// The process's own: /proc footprint, malloc_trim, the live served
// filesystems, the MEGA session map and standard error.
Hooks process_hooks();

// The guard's state between checks and one check.
class Guard {
 public:
  explicit Guard(Hooks hooks) : hooks_(std::move(hooks)) {}

  // One check at `now` against the limit in MB.
  void check(std::uint32_t limit_mb, Clock::time_point now);

  std::optional<Clock::time_point> mega_deadline() const { return deadline_; }
  unsigned backoff_count() const { return backoff_; }

 private:
  Hooks hooks_;
  std::optional<Clock::time_point> deadline_;
  unsigned backoff_ = 0;
};

// The MEGA stage's delay after its n-th consecutive use: 40 s doubling up to
// 320 s, then 600 s.
std::chrono::seconds mega_backoff(unsigned n);

// Starts the guard as a task on the shared runtime (first check 20 s later)
// and returns; it runs until the process ends.
void watchdog();

}  // namespace vellora::memory
