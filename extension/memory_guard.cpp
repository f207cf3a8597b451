/*
 * Works against a memory limit from a timer thread. Each pass reads the limit afresh, derives the
 * listing cap from it and, when the footprint is higher, drops listings and caches, relieves
 * memory and logs the outcome. The thread owns its callbacks and options and shares the state, so
 * stopping it needs only the stop request and a join.
 */
#include "extension/memory_guard.h"

#include <syslog.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "platform/memory.h"
#include "src/appgroup/memory_limit.h"

namespace vellora::ext {

int listed_limit_for_mb(int mb) {
  // The curve joins the limit's bounds and default: 100 at the least, 500 at
  // the default, 2000 at the most.
  constexpr int least = appgroup::kMinMemoryMb;
  constexpr int middle = appgroup::kDefaultMemoryMb;
  constexpr int most = appgroup::kMaxMemoryMb;
  if (mb <= least) return 100;
  // Multiplied before dividing, as the fraction alone would truncate to 0. Halfway from least to
  // middle gives 300; middle gives 500, where the next branch starts.
  if (mb <= middle) return 100 + (mb - least) * 400 / (middle - least);
  if (mb <= most) return 500 + (mb - middle) * 1500 / (most - middle);
  return 2000;
}

std::optional<int> footprint_mb() {
  auto bytes = platform::footprint_bytes();
  if (!bytes) return std::nullopt;
  // Rounds down to whole MB: 300.9 counts as 300 and does not exceed a limit of 300.
  return static_cast<int>(*bytes >> 20);
}

void system_log(std::string_view line) {
  std::string text(line);
  ::syslog(LOG_NOTICE, "%s", text.c_str());
  text += '\n';
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
}

std::optional<std::string> MemoryGuard::check(State& state, const std::function<void()>& drop_caches,
                                              const MemoryGuardOptions& options) {
  int limit = options.read_limit ? options.read_limit() : appgroup::read_memory_limit_mb();
  // Set before the footprint is looked at, so the cap follows the limit even when nothing has to
  // be dropped.
  state.set_listed_limit(listed_limit_for_mb(limit));
  auto before = options.footprint ? options.footprint() : footprint_mb();
  if (!before || *before <= limit) return std::nullopt;
  std::size_t dropped = state.shrink();
  if (drop_caches) drop_caches();
  if (options.relieve)
    options.relieve();
  else
    platform::pressure_relief();
  // Measured again only for the report; if this reading fails, the line repeats the first one.
  auto after = options.footprint ? options.footprint() : footprint_mb();
  char line[256];
  std::snprintf(line, sizeof line,
                "Vellora Files: %ld MB, over the %ld MB limit: dropped %ld folder listings and the "
                "URL cache; now %ld MB",
                static_cast<long>(*before), static_cast<long>(limit), static_cast<long>(dropped),
                static_cast<long>(after.value_or(*before)));
  if (options.log)
    options.log(line);
  else
    system_log(line);
  return std::string(line);
}

MemoryGuard::MemoryGuard(std::shared_ptr<State> state, std::function<void()> drop_caches,
                         MemoryGuardOptions options) {
  timer_ = std::jthread([state = std::move(state), drop = std::move(drop_caches),
                         options = std::move(options)](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    for (;;) {
      // The predicate is always false, so only the full interval or a stop ends the wait; the
      // first check comes one interval after construction.
      cv.wait_for(lock, stop, options.interval, [] { return false; });
      if (stop.stop_requested()) return;
      check(*state, drop, options);
    }
  });
}

MemoryGuard::~MemoryGuard() { stop(); }

void MemoryGuard::stop() {
  timer_.request_stop();
  // A thread cannot join itself, so a stop from one of the timer's own callbacks only makes the
  // request.
  if (timer_.joinable() && timer_.get_id() != std::this_thread::get_id()) timer_.join();
}

}  // namespace vellora::ext
