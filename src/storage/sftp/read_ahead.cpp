/*
 * Runs a caller-supplied read function on a worker thread and hands the filled buffers to the
 * consumer in the order they were read. A fixed set of buffers circulates: from the free list to
 * the worker, into the full queue, to the held slot, and back to the free list on the next take.
 * One mutex and one condition variable cover both directions.
 */
#include "src/storage/sftp/read_ahead.h"

#include <algorithm>

namespace vellora::sftp {

ReadAhead::ReadAhead(Read read, std::size_t first, std::size_t most, std::size_t buffers)
    : read_(std::move(read)), first_(std::min(first, most)), most_(most) {
  // Left unfilled: zeroing megabytes of buffers up front held a drive's
  // first bytes back by tens of milliseconds; pages are touched as reads fill them.
  for (std::size_t i = 0; i < std::max<std::size_t>(buffers, 2); ++i)
    free_.push_back(Block{std::make_unique_for_overwrite<char[]>(most_), 0});
  // Started last, because run() uses the buffers and sizes set up above.
  thread_ = std::thread([this] { run(); });
}

ReadAhead::~ReadAhead() { stop(); }

void ReadAhead::run() {
  std::size_t ask = first_;
  for (;;) {
    Block block;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !free_.empty(); });
      if (stop_) return;
      block = std::move(free_.back());
      free_.pop_back();
    }
    // Read without the lock, so the consumer can take finished pieces meanwhile; the block belongs
    // to this thread alone.
    const long n = read_(block.data.get(), ask);
    // With first 32 and most 100 the requests are 32, 64, 100, 100.
    ask = std::min(ask * 2, most_);
    std::lock_guard lock(mu_);
    if (n <= 0) {
      ended_ = true;
      status_ = n;
      free_.push_back(std::move(block));
      cv_.notify_all();
      return;
    }
    block.size = static_cast<std::size_t>(n);
    full_.push_back(std::move(block));
    cv_.notify_all();
  }
}

std::optional<std::string_view> ReadAhead::take_locked() {
  if (held_.data) {
    free_.push_back(std::move(held_));
    held_ = {};
    cv_.notify_all();
  }
  if (full_.empty()) {
    // The end shows only once the queue is drained, so pieces read before a failure are still
    // delivered.
    if (ended_ || stop_) return std::string_view();
    return std::nullopt;
  }
  held_ = std::move(full_.front());
  full_.pop_front();
  return std::string_view(held_.data.get(), held_.size);
}

std::optional<std::string_view> ReadAhead::ready() {
  std::lock_guard lock(mu_);
  return take_locked();
}

std::string_view ReadAhead::next() {
  std::unique_lock lock(mu_);
  auto piece = take_locked();
  if (!piece) {
    cv_.wait(lock, [&] { return !full_.empty() || ended_ || stop_; });
    piece = take_locked();
  }
  return piece.value_or(std::string_view());
}

void ReadAhead::stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // After one join the thread is no longer joinable, so the destructor may follow an explicit
  // stop().
  if (thread_.joinable()) thread_.join();
}

long ReadAhead::status() {
  std::lock_guard lock(mu_);
  return status_;
}

}  // namespace vellora::sftp
