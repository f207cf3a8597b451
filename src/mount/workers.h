// Threads kept for the transfers of open files (downloads landing in a
// staging file or passed through, uploads fed while a file is written). A
// transfer runs on a thread that finished an earlier one where one waits, so
// a GET does not pay for making a thread: on a busy machine that costs
// milliseconds before the first request goes to the provider.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace vellora::davfs {

// Threads that wait for the next transfer: about this many at most, each
// for at most kWorkerIdle.
inline constexpr std::size_t kIdleWorkers = 8;
inline constexpr std::chrono::seconds kWorkerIdle{60};

// One job on a kept thread; joined (waited for) by join() or the destructor.
class Worker {
 public:
  Worker() = default;
  ~Worker() { join(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs job on a waiting thread, or on a new one when none waits.
  void start(std::function<void()> job);
  bool joinable() const { return job_ != nullptr; }
  // Waits for the job to end.
  void join();

  struct Job;

 private:
  std::shared_ptr<Job> job_;
};

// Threads made for transfers so far.
std::size_t worker_threads_made();

}  // namespace vellora::davfs
