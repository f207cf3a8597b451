/*
 * Works out the process's private memory from /proc and gives freed heap back to the system once
 * large work has settled. Requests for a trim meet in a shared DeferredTrim: each one stamps the
 * time under the mutex and wakes a worker thread, which sleeps until the burst is over and then
 * trims with the mutex released. A hook, when set, is called in place of that.
 */
#include "platform/memory.h"

#include <malloc.h>
#include <unistd.h>

#include <array>
#include <initializer_list>
#include <cerrno>
#include <system_error>
#include <string>

#include "src/base/util.h"

namespace vellora::platform {

namespace {

// The value in bytes of a "Name:   123 kB" line, when the text has one.
std::optional<std::uint64_t> field_bytes(std::string_view text, std::string_view name) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // The colon must follow the name directly, so "Swap" does not match a "SwapPss:" line. The
    // length test comes first and keeps the index in range.
    if (line.size() <= name.size() || line.substr(0, name.size()) != name ||
        line[name.size()] != ':')
      continue;
    std::size_t i = name.size() + 1;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size() || line[i] < '0' || line[i] > '9') return std::nullopt;
    std::uint64_t value = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(line[i] - '0');
      ++i;
    }
    while (i < line.size() && line[i] == ' ') ++i;
    std::string_view unit = line.substr(i);
    // "12 kB" gives 12 * 1024 = 12288; a bare number is taken as bytes, and another unit gives
    // none.
    if (unit == "kB") return value * 1024;
    if (unit.empty()) return value;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> sum_fields(std::string_view text,
                                        std::initializer_list<std::string_view> names) {
  std::uint64_t total = 0;
  for (auto name : names) {
    auto v = field_bytes(text, name);
    // One missing field voids the sum, so a partial total is not mistaken for the footprint.
    if (!v) return std::nullopt;
    total += *v;
  }
  return total;
}

}  // namespace

std::optional<std::uint64_t> footprint_from_smaps_rollup(std::string_view text) {
  return sum_fields(text, {"Private_Clean", "Private_Dirty", "Swap"});
}

std::optional<std::uint64_t> footprint_from_status(std::string_view text) {
  return sum_fields(text, {"RssAnon", "VmSwap"});
}

std::optional<std::uint64_t> footprint_bytes() {
  // Falls through to the status file both when the rollup cannot be read and when it lacks a
  // field.
  if (auto text = util::read_file("/proc/self/smaps_rollup"))
    if (auto v = footprint_from_smaps_rollup(*text)) return v;
  if (auto text = util::read_file("/proc/self/status")) return footprint_from_status(*text);
  return std::nullopt;
}

void pressure_relief() { ::malloc_trim(0); }

DeferredTrim::DeferredTrim(std::function<void()> trim, std::chrono::milliseconds quiet,
                           std::chrono::milliseconds latest)
    : trim_(std::move(trim)), quiet_(quiet), latest_(latest) {}

DeferredTrim::~DeferredTrim() {
  // The stop request also ends the worker's waits, which take the stop token. A trim already
  // running is waited for, since it uses this object.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void DeferredTrim::request() {
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  // Stays at the start of the burst while last_ moves on, which is what bounds the total delay.
  if (!first_) first_ = now;
  last_ = now;
  if (!thread_.joinable()) {
    try {
      thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    } catch (const std::system_error&) {
      // No thread to be had: the heap stays as it is until the next request.
      first_.reset();
      return;
    }
  }
  cv_.notify_one();
}

void DeferredTrim::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!cv_.wait(lock, stop, [&] { return first_.has_value(); })) return;
    for (;;) {
      // With 2 s quiet and 10 s latest, requests at 0, 1 and 3 s are due at min(5, 10) = 5 s;
      // requests arriving every second are cut off at 10 s.
      const auto due = std::min(*last_ + quiet_, *first_ + latest_);
      if (Clock::now() >= due) break;
      // Requests meanwhile only move last_; the due time is worked out anew.
      cv_.wait_until(lock, stop, due, [] { return false; });
      if (stop.stop_requested()) return;
    }
    // Cleared before unlocking, so a request that arrives while trim_ runs starts a new burst
    // instead of being lost.
    first_.reset();
    last_.reset();
    lock.unlock();
    trim_();
    lock.lock();
  }
}

namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
std::function<void()>& trim_hook() {
  static std::function<void()> hook;
  return hook;
}

}  // namespace

void trim_after_large_work() {
  {
    std::lock_guard lock(hook_mutex());
    // The hook runs with the mutex held, so it must not call this function or set_trim_hook
    // itself.
    if (auto& hook = trim_hook()) return hook();
  }
  // Two seconds of quiet, ten at the latest: long enough for the work's
  // last buffers to be freed, short enough that the memory is back while
  // the user still looks.
  static DeferredTrim trim([] { pressure_relief(); }, std::chrono::seconds(2),
                           std::chrono::seconds(10));
  trim.request();
}

void set_trim_hook(std::function<void()> hook) {
  std::lock_guard lock(hook_mutex());
  trim_hook() = std::move(hook);
}

// The limit does not merge arenas that already exist, so it belongs before the worker threads
// start.
void limit_heap_arenas() { ::mallopt(M_ARENA_MAX, 2); }

}  // namespace vellora::platform
