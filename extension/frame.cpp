#include "extension/frame.h"

#include <condition_variable>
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
  struct Running {
    std::stop_source source;
    std::function<void()> cancel;
  };
  std::map<std::uint64_t, Running> running;
  std::uint64_t next = 1;
  bool closed = false;
};

namespace {

// The group whose task runs on this thread, if any.
thread_local const TaskGroup::Shared* current_group = nullptr;

}  // namespace

TaskGroup::TaskGroup() : shared_(std::make_shared<Shared>()) {}

TaskGroup::~TaskGroup() = default;

bool TaskGroup::spawn(std::stop_source source, std::function<void(std::stop_token)> task,
                      std::function<void()> cancel) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return false;
    id = shared_->next++;
    shared_->running.emplace(id, Shared::Running{source, std::move(cancel)});
  }
  try {
    std::thread([shared = shared_, id, token = source.get_token(),
                 task = std::move(task)]() mutable {
      current_group = shared.get();
      task(token);
      // The task's captures (its hold on the instance among them) go before
      // the group counts it as ended, so that a waiting owner is the last.
      task = nullptr;
      {
        std::lock_guard lock(shared->mutex);
        shared->running.erase(id);
      }
      shared->ended.notify_all();
      current_group = nullptr;
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(shared_->mutex);
    shared_->running.erase(id);
    return false;
  }
  return true;
}

void TaskGroup::close_and_stop() {
  std::vector<Shared::Running> running;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    for (const auto& [id, r] : shared_->running) running.push_back(r);
  }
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
  const std::size_t own = current_group == shared_.get() ? 1 : 0;
  shared_->ended.wait(lock, [&] { return shared_->running.size() <= own; });
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->running.size();
}

}  // namespace vellora::ext
