/*
 * Keeps the process under its memory limit by dropping caches one stage at a time. watchdog runs a
 * single Guard in a coroutine that sleeps, then calls check with the current limit; check measures
 * through its hooks, works through the stages until the footprint fits, and remembers when the
 * MEGA stage may run again. process_hooks binds the hooks to the real process. Guard has no lock,
 * so its checks must not overlap, which the single loop ensures.
 */
#include "src/app/memory_guard.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/memory.h"
#include "src/mount/davfs.h"
#include "src/storage/mega/mega.h"
#include "src/base/runtime_asio.h"
#include "src/config/settings.h"
#include "src/base/util.h"

namespace vellora::memory {

namespace {

enum class Stage { Heap, Listings, SideFiles, MegaTrees };

const char* stage_name(Stage s) {
  switch (s) {
    case Stage::Listings: return "folder listings";
    case Stage::SideFiles: return "Finder side-files";
    case Stage::MegaTrees: return "MEGA file trees";
    case Stage::Heap: break;
  }
  return "";
}

std::uint64_t call_or_zero(const std::function<std::uint64_t()>& f) { return f ? f() : 0; }

}  // namespace

std::chrono::seconds mega_backoff(unsigned n) {
  // n counts from zero: 0 gives 40 s, 1 gives 80 s and 3 gives 320 s.
  if (n < 4) return std::chrono::seconds(40) * (1u << n);
  return std::chrono::seconds(600);
}

void Guard::check(std::uint32_t limit_mb, Clock::time_point now) {
  auto measure = [this]() -> std::optional<std::uint64_t> {
    auto bytes = hooks_.footprint_bytes ? hooks_.footprint_bytes() : std::nullopt;
    if (!bytes) return std::nullopt;
    return settings::footprint_mb(*bytes);
  };
  auto first = measure();
  if (!first) return;  // no measurement: nothing this time, back-off kept
  std::uint64_t footprint = *first;
  if (footprint <= limit_mb) {
    deadline_.reset();
    backoff_ = 0;
    return;
  }

  const std::uint64_t before = footprint;
  // The deadline holds back the MEGA stage alone; the cheaper stages stay available at each check.
  const bool mega_allowed = !deadline_ || now >= *deadline_;
  std::vector<Stage> stages{Stage::Heap, Stage::Listings, Stage::SideFiles};
  if (mega_allowed) stages.push_back(Stage::MegaTrees);
  std::vector<std::string> dropped;
  bool mega_worked = false;

  for (Stage stage : stages) {
    if (footprint <= limit_mb) break;
    std::uint64_t count = 0;
    switch (stage) {
      // Nothing to drop here: the relief call below is the whole stage, and its zero count keeps
      // it out of the log.
      case Stage::Heap: break;
      case Stage::Listings: count = call_or_zero(hooks_.drop_folder_listings); break;
      case Stage::SideFiles:
        // The shift leaves one 64th of the limit, in bytes: 512 MB gives 8388608, or 8 MiB.
        count = hooks_.trim_side_files
                    ? hooks_.trim_side_files(static_cast<std::uint64_t>(limit_mb) << 14)
                    : 0;
        break;
      case Stage::MegaTrees: count = call_or_zero(hooks_.drop_mega_trees); break;
    }
    // Relief comes before the new measurement, since freed memory may stay with the allocator and
    // still count. If measuring fails, the last figure stands.
    if (hooks_.pressure_relief) hooks_.pressure_relief();
    if (auto again = measure()) footprint = *again;
    if (count != 0) {
      dropped.push_back(std::to_string(count) + " " + stage_name(stage));
      if (stage == Stage::MegaTrees) mega_worked = true;
    }
  }

  if (!dropped.empty() && hooks_.log) {
    std::string list;
    for (const auto& d : dropped) list += (list.empty() ? "" : ", ") + d;
    hooks_.log("vellora memory: " + std::to_string(before) + " MB, over the " +
               std::to_string(limit_mb) + " MB limit: dropped " + list + "; now " +
               std::to_string(footprint) + " MB");
  }

  if (footprint <= limit_mb) {
    deadline_.reset();
    backoff_ = 0;
  } else if (mega_worked) {
    // The delay uses the count before it grows, so the first use waits 40 s and the next 80 s. A
    // MEGA stage that dropped nothing changes neither field and may run again at the next check.
    deadline_ = now + mega_backoff(backoff_);
    ++backoff_;
  }
}

Hooks process_hooks() {
  Hooks h;
  h.footprint_bytes = [] { return platform::footprint_bytes(); };
  h.pressure_relief = [] { platform::pressure_relief(); };
  h.drop_folder_listings = [] {
    std::uint64_t n = 0;
    for (const auto& state : davfs::live_states()) n += davfs::drop_listings(*state);
    return n;
  };
  h.trim_side_files = [](std::uint64_t budget) {
    std::uint64_t n = 0;
    for (const auto& state : davfs::live_states()) n += davfs::trim_side_files(*state, budget);
    return n;
  };
  // Only trees whose lock is free: a busy one is being used or refreshed.
  h.drop_mega_trees = [] { return mega::drop_idle_trees(); };
  h.log = [](std::string_view line) { util::log_raw(line); };
  return h;
}

void watchdog() {
  namespace asio = boost::asio;
  runtime::start();
  asio::co_spawn(
      runtime::io(),
      []() -> asio::awaitable<void> {
        Guard guard(process_hooks());
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
          // Set after the previous check has ended, so a slow check delays the next one instead of
          // overlapping it.
          timer.expires_after(kCheckPeriod);
          co_await timer.async_wait(asio::use_awaitable);
          guard.check(settings::live_limit_mb(), Clock::now());
        }
      },
      asio::detached);
}

}  // namespace vellora::memory
