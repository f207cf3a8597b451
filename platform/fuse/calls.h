// How filesystem requests wait for the extension without holding a FUSE
// thread: each request that has to ask the extension is handed to a worker;
// the kernel's thread goes back to reading requests at once, so listings,
// statfs and interrupts are read however many calls are stuck.
//
// A Call is answered once: by its worker, by an interrupt (EINTR at once)
// or by the presenter's stop; whoever comes later drops its answer. An
// interrupt or a stop also asks what the call waits for to stop: the
// extension's progress is cancelled and every wait of the call returns.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_map>

#include "platform/fileprovider_types.h"

namespace vellora::platform::fp::fuse {

class Call {
 public:
  // `fail` answers the request with an errno (used by interrupts and stop).
  explicit Call(std::function<void(int)> fail) : fail_(std::move(fail)) {}

  // Sends the answer unless one was sent; false when it was.
  bool answer(const std::function<void()>& send);
  // Answers errnum unless answered, then stops every wait of the call.
  void abort(int errnum);
  std::stop_token token() const { return stop_.get_token(); }

 private:
  std::mutex mu_;
  bool answered_ = false;
  std::function<void(int)> fail_;
  std::stop_source stop_;
};

// One answer of the extension, taken by the call that asked.
template <class R>
class Answer {
 public:
  void set(R r) {
    std::lock_guard lock(mu_);
    if (value_) return;
    value_.emplace(std::move(r));
    cv_.notify_all();
  }
  // The answer, or none once `stop` asks to stop.
  std::optional<R> take(std::stop_token stop) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [&] { return value_.has_value(); });
    if (!value_) return std::nullopt;
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<R> value_;
};

// Asks the extension: `start` gets the completion and returns the request's
// progress, which is cancelled when the call is stopped. None when stopped
// before the answer.
template <class R, class Start>
std::optional<R> ask(std::stop_token stop, Start start) {
  auto answer = std::make_shared<Answer<R>>();
  std::shared_ptr<Progress> progress = start([answer](R r) { answer->set(std::move(r)); });
  std::optional<std::stop_callback<std::function<void()>>> cancel;
  if (progress) cancel.emplace(stop, std::function<void()>([progress] { progress->cancel(); }));
  return answer->take(stop);
}

// The calls under way, by number (what the kernel's interrupt names).
class CallTable {
 public:
  // None once stopping: the request is answered with EIO by the caller.
  std::optional<std::uint64_t> add(std::shared_ptr<Call> call);
  void remove(std::uint64_t id);
  void abort(std::uint64_t id, int errnum);
  // Aborts every call with errnum; later adds fail.
  void abort_all(int errnum);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Call>> calls_;
  std::uint64_t next_ = 0;
  bool stopping_ = false;
};

// The most threads of one pool: calls that wait at once beyond it are
// refused rather than each holding a thread of its own.
inline constexpr std::size_t kMaxWorkers = 256;

// A pool of threads that grows with the calls waiting at once, up to
// max_threads; threads left idle end after a while. stop() never waits for a
// busy thread.
class Workers {
 public:
  explicit Workers(std::size_t keep_idle = 4, std::size_t max_threads = kMaxWorkers);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  // Hands the job to an idle thread or a new one. False, with the job
  // dropped, when the pool is at its bound with no thread idle or no thread
  // can be started; never throws.
  [[nodiscard]] bool post(std::function<void()> job);
  void stop();
  std::size_t threads() const;
  // Jobs running or waiting for a thread.
  std::size_t busy() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vellora::platform::fp::fuse
