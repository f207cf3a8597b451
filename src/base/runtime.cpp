#include "src/base/runtime.h"

#include <boost/asio/executor_work_guard.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "src/base/runtime_asio.h"
#include "src/base/util.h"

namespace vellora::runtime {
namespace {

struct IoState {
  std::mutex mu;
  boost::asio::io_context ctx;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
};

IoState& io_state() {
  static IoState* s = new IoState;  // outlives static destruction of users
  return *s;
}

// Threads are made when a job finds no idle one, up to the cap; idle threads
// leave after a while so a burst does not keep hundreds alive.
class BlockingPool {
 public:
  void spawn(std::function<void()> job) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(job));
    // Each idle thread takes one queued job; a job that would otherwise wait
    // behind a busy one gets a thread of its own (up to the cap).
    if (queue_.size() <= idle_) {
      cv_.notify_one();
      return;
    }
    if (threads_ < kMaxBlockingThreads) {
      ++threads_;
      ++idle_;  // the new thread counts as idle until it takes the job
      std::thread([this] { work(); }).detach();
    }
  }

  PoolStats stats() {
    std::lock_guard lock(mu_);
    return {threads_, idle_, queue_.size()};
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !queue_.empty(); })) {
        --idle_;
        --threads_;
        return;
      }
      auto job = std::move(queue_.front());
      queue_.pop_front();
      --idle_;
      lock.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        util::log(std::string("a background job failed: ") + e.what());
      } catch (...) {
        util::log("a background job failed");
      }
      job = nullptr;
      lock.lock();
      ++idle_;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

BlockingPool& pool() {
  static BlockingPool* p = new BlockingPool;
  return *p;
}

}  // namespace

boost::asio::io_context& io() { return io_state().ctx; }

void start() {
  auto& s = io_state();
  std::lock_guard lock(s.mu);
  if (!s.threads.empty()) return;
  s.ctx.restart();
  s.guard.emplace(s.ctx.get_executor());
  unsigned n = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) s.threads.emplace_back([&s] { s.ctx.run(); });
}

void shutdown() {
  auto& s = io_state();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(s.mu);
    s.guard.reset();
    s.ctx.stop();
    threads.swap(s.threads);
  }
  for (auto& t : threads) t.join();
}

void spawn_blocking(std::function<void()> job) { pool().spawn(std::move(job)); }

PoolStats blocking_stats() { return pool().stats(); }

}  // namespace vellora::runtime
