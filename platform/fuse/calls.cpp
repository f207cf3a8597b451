#include "platform/fuse/calls.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

namespace vellora::platform::fp::fuse {

bool Call::answer(const std::function<void()>& send) {
  std::lock_guard lock(mu_);
  if (answered_) return false;
  answered_ = true;
  send();
  return true;
}

void Call::abort(int errnum) {
  {
    std::lock_guard lock(mu_);
    if (!answered_) {
      answered_ = true;
      if (fail_) fail_(errnum);
    }
  }
  // Outside the lock: a cancelled progress may complete on this thread.
  stop_.request_stop();
}

std::optional<std::uint64_t> CallTable::add(std::shared_ptr<Call> call) {
  std::lock_guard lock(mu_);
  if (stopping_) return std::nullopt;
  const std::uint64_t id = ++next_;
  calls_.emplace(id, std::move(call));
  return id;
}

void CallTable::remove(std::uint64_t id) {
  std::lock_guard lock(mu_);
  calls_.erase(id);
}

void CallTable::abort(std::uint64_t id, int errnum) {
  std::shared_ptr<Call> call;
  {
    std::lock_guard lock(mu_);
    auto it = calls_.find(id);
    if (it == calls_.end()) return;
    call = it->second;
  }
  call->abort(errnum);
}

void CallTable::abort_all(int errnum) {
  std::vector<std::shared_ptr<Call>> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& [id, call] : calls_) all.push_back(call);
  }
  for (auto& call : all) call->abort(errnum);
}

std::size_t CallTable::size() const {
  std::lock_guard lock(mu_);
  return calls_.size();
}

struct Workers::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  std::size_t idle = 0;
  std::size_t threads = 0;
  std::size_t keep_idle = 4;
  std::size_t max_threads = kMaxWorkers;
  bool stopping = false;
};

namespace {

constexpr auto kIdleEnd = std::chrono::seconds(10);

void work(std::shared_ptr<Workers::State> s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    if (s->jobs.empty()) {
      ++s->idle;
      const bool woke = s->cv.wait_for(lock, kIdleEnd, [&] { return s->stopping || !s->jobs.empty(); });
      --s->idle;
      if (s->jobs.empty() && (s->stopping || (!woke && s->threads > s->keep_idle))) break;
      if (s->jobs.empty()) continue;
    }
    auto job = std::move(s->jobs.front());
    s->jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
  --s->threads;
  s->cv.notify_all();
}

}  // namespace

Workers::Workers(std::size_t keep_idle, std::size_t max_threads) : state_(std::make_shared<State>()) {
  state_->keep_idle = keep_idle;
  state_->max_threads = max_threads;
}

Workers::~Workers() { stop(); }

bool Workers::post(std::function<void()> job) {
  std::lock_guard lock(state_->mu);
  if (state_->idle > state_->jobs.size()) {
    state_->jobs.push_back(std::move(job));
    state_->cv.notify_one();
    return true;
  }
  if (state_->threads >= state_->max_threads) return false;
  state_->jobs.push_back(std::move(job));
  try {
    std::thread(work, state_).detach();
  } catch (const std::system_error&) {
    // Out of threads or memory for a stack: the caller answers instead.
    state_->jobs.pop_back();
    return false;
  }
  ++state_->threads;
  return true;
}

void Workers::stop() {
  std::lock_guard lock(state_->mu);
  state_->stopping = true;
  state_->cv.notify_all();
}

std::size_t Workers::threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

std::size_t Workers::busy() const {
  std::lock_guard lock(state_->mu);
  return state_->threads - state_->idle + state_->jobs.size();
}

}  // namespace vellora::platform::fp::fuse
