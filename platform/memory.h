// The process's memory footprint and the hand-back of free heap memory, the
// Linux stand-ins for the task footprint and the malloc zone pressure relief.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace vellora::platform {

// Private memory of this process, resident or swapped out, in bytes; none when
// /proc cannot tell.
std::optional<std::uint64_t> footprint_bytes();

// Returns as much free heap memory to the system as the allocator can.
void pressure_relief();

// Large work, after which freed heap is worth handing back: a listing of at
// least this many entries, a transfer of at least this many bytes.
inline constexpr std::size_t kLargeListing = 1000;
inline constexpr std::uint64_t kLargeTransfer = 16ull << 20;

// A trim put off until the work that asked for it has settled: it runs once
// `quiet` has passed without a new request, or `latest` after the first
// request of a run, on a thread of its own made at the first request. A
// burst of requests thus costs one trim, and nobody waits for it.
class DeferredTrim {
 public:
  DeferredTrim(std::function<void()> trim, std::chrono::milliseconds quiet,
               std::chrono::milliseconds latest);
  ~DeferredTrim();  // a trim still pending is dropped
  DeferredTrim(const DeferredTrim&) = delete;
  DeferredTrim& operator=(const DeferredTrim&) = delete;

  void request();

 private:
  void run(std::stop_token stop);

  using Clock = std::chrono::steady_clock;
  std::function<void()> trim_;
  const std::chrono::milliseconds quiet_, latest_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Clock::time_point> first_, last_;
  std::jthread thread_;
};

// Hands the heap that large work freed (a listing of kLargeListing entries,
// an unmount, a transfer of kLargeTransfer bytes) back to the system soon
// after: glibc keeps freed memory of its arenas for reuse and returns it
// only when asked. Deferred (DeferredTrim, a few seconds), so small
// requests never pay for it. Cheap to call.
void trim_after_large_work();
// Tests: each trim_after_large_work calls hook instead; an empty hook
// restores the deferred trim.
void set_trim_hook(std::function<void()> hook);

// Keeps the heap in a few arenas: a process whose many worker threads each
// pass large buffers through would otherwise hold freed memory per thread.
void limit_heap_arenas();

// Parsers of the two /proc files, apart so that their arithmetic can be
// checked on fixed texts. smaps_rollup: Private_Clean + Private_Dirty + Swap.
// status (older kernels): RssAnon + VmSwap. None when a field is missing.
std::optional<std::uint64_t> footprint_from_smaps_rollup(std::string_view text);
std::optional<std::uint64_t> footprint_from_status(std::string_view text);

}  // namespace vellora::platform
