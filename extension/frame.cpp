/*
 * Runs tasks on detached threads that are started on demand and kept for reuse. spawn records a
 * task and queues it; serve takes it from the queue, runs it unlocked and erases the record, which
 * wakes wait. Their common state sits in Shared under one mutex, and each thread holds a reference
 * to it, so it can outlive the TaskGroup. An owner that needs its tasks gone calls close_and_stop
 * first and wait after it.
 */
#include "extension/frame.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

namespace vellora::ext {

namespace fp = platform::fp;

bool Once::claim() {
  std::lock_guard lock(mutex_);
  if (done_) return false;
  done_ = true;
  return true;
}

bool Flag::claim() {
  std::lock_guard lock(mutex_);
  if (held_) return false;
  held_ = true;
  return true;
}

void Flag::release() {
  std::lock_guard lock(mutex_);
  held_ = false;
}

bool Flag::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

fp::Error user_cancelled() { return {fp::ErrorDomain::cocoa, fp::kCocoaUserCancelled}; }

struct TaskGroup::Shared {
  mutable std::mutex mutex;
  std::condition_variable ended;
  std::condition_variable work;
  struct Running {
    std::stop_source source;
    std::function<void()> cancel;
  };
  std::map<std::uint64_t, Running> running;  // also those waiting for a thread
  struct Waiting {
    std::uint64_t id = 0;
    std::stop_token token;
    std::function<void(std::stop_token)> task;
  };
  std::deque<Waiting> waiting;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t max_threads = platform::fp::kCallBound;
  std::uint64_t next = 1;
  bool closed = false;
};

namespace {

// The group whose task runs on this thread, if any.
thread_local const TaskGroup::Shared* current_group = nullptr;

constexpr auto kIdleEnd = std::chrono::seconds(10);

void serve(std::shared_ptr<TaskGroup::Shared> shared) {
  current_group = shared.get();
  std::unique_lock lock(shared->mutex);
  for (;;) {
    if (shared->waiting.empty()) {
      // Closing drops no queued task: a thread leaves only once the queue is empty, so each record
      // is still erased and wait can return.
      if (shared->closed) break;
      ++shared->idle;
      const bool woke = shared->work.wait_for(
          lock, kIdleEnd, [&] { return shared->closed || !shared->waiting.empty(); });
      --shared->idle;
      if (shared->waiting.empty()) {
        if (shared->closed || !woke) break;
        continue;
      }
    }
    auto next = std::move(shared->waiting.front());
    shared->waiting.pop_front();
    lock.unlock();
    // Runs without the lock, so a task may itself call spawn on its group.
    next.task(next.token);
    // The task's captures (its hold on the instance among them) go before
    // the group counts it as ended, so that a waiting owner is the last.
    next.task = nullptr;
    lock.lock();
    shared->running.erase(next.id);
    shared->ended.notify_all();
  }
  --shared->threads;
  current_group = nullptr;
}

}  // namespace

TaskGroup::TaskGroup(std::size_t max_threads) : shared_(std::make_shared<Shared>()) {
  shared_->max_threads = std::max<std::size_t>(1, max_threads);
}

TaskGroup::~TaskGroup() = default;

bool TaskGroup::spawn(std::stop_source source, std::function<void(std::stop_token)> task,
                      std::function<void()> cancel) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->closed) return false;
  const std::uint64_t id = shared_->next++;
  shared_->running.emplace(id, Shared::Running{source, std::move(cancel)});
  shared_->waiting.push_back({id, source.get_token(), std::move(task)});
  // The queue already holds the new task, and idle still counts a notified thread that has not
  // woken yet. With one idle thread and two tasks queued, that thread is spoken for, so another is
  // considered.
  if (shared_->idle >= shared_->waiting.size()) {
    shared_->work.notify_one();
    return true;
  }
  // Every thread is busy: a new one, or the task waits for the next free.
  if (shared_->threads >= shared_->max_threads) return true;
  try {
    // The new thread blocks on the mutex held here, so it cannot lower the thread count before it
    // is raised below.
    std::thread(serve, shared_).detach();
  } catch (const std::system_error&) {
    // A live thread will get to the queued task. With none, both entries are taken back, or wait
    // would never end.
    if (shared_->threads > 0) return true;
    shared_->waiting.pop_back();
    shared_->running.erase(id);
    return false;
  }
  ++shared_->threads;
  return true;
}

void TaskGroup::close_and_stop() {
  std::vector<Shared::Running> running;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    // A copied stop_source shares its stop state with the original, so stopping the copy reaches
    // the task.
    for (const auto& [id, r] : shared_->running) running.push_back(r);
  }
  shared_->work.notify_all();
  // Outside the lock: a cancellation runs the request's completion, which
  // is the host's code.
  for (auto& r : running) {
    if (r.cancel)
      r.cancel();
    else
      r.source.request_stop();
  }
}

void TaskGroup::wait() {
  std::unique_lock lock(shared_->mutex);
  // A task's record goes only after it returns, so a task waiting on its own group must leave
  // itself out.
  const std::size_t own = current_group == shared_.get() ? 1 : 0;
  shared_->ended.wait(lock, [&] { return shared_->running.size() <= own; });
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->running.size();
}

std::size_t TaskGroup::threads() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->threads;
}

}  // namespace vellora::ext
