// How filesystem requests wait for the extension without holding a FUSE
// thread: each request that has to ask the extension is handed to a worker;
// the kernel's thread goes back to reading requests at once, so listings,
// statfs and interrupts are read however many calls are stuck. The workers
// are bounded (platform/call_bound.h): a request beyond the bound waits in
// line without a thread until a slot is free, and an interrupt ends its
// wait with EINTR; none is refused for being one too many.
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

#include "platform/call_bound.h"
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

// A pool of threads that grows with the jobs waiting at once, up to
// max_threads; beyond it jobs wait in order for a thread to be free. Threads
// left idle end after a while. stop() never waits for a busy thread.
class Workers {
 public:
  explicit Workers(std::size_t keep_idle = 4, std::size_t max_threads = kCallBound);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  // Hands the job to an idle thread or a new one, or queues it for the next
  // free one. False, with the job dropped, only when no thread runs and
  // none can be started; never throws.
  [[nodiscard]] bool post(std::function<void()> job);
  void stop();
  std::size_t threads() const;
  // Jobs running or waiting for a thread.
  std::size_t busy() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The presenter's share of the bound, by lane. Calls that may fetch a
// file's contents (open, fsync, a truncate) can be held at a slow origin for
// as long as it is slow; they never take the slots of lookups, listings and
// the calls that change names, and both lanes together leave room for the
// background listings, the write-back's uploads and the host's change
// passes (session.cpp checks the sum).
enum class Lane : std::uint8_t { contents, names };
inline constexpr std::size_t kContentCalls = kCallBound / 2;
inline constexpr std::size_t kNameCalls = kCallBound / 4;
inline constexpr std::size_t kListers = kCallBound / 8;
// The contents slots one program (a process with all its threads) may hold:
// one that opens hundreds of files at a slow origin leaves the others in.
inline constexpr std::size_t kProgramContentCalls = kContentCalls * 3 / 4;

// The program a calling thread belongs to (its thread group), for the share
// above; the thread's own id when that cannot be read.
std::uint64_t program_of(std::int64_t tid);

// Admits calls to the workers within the slots of their lane, in order of
// arrival, a program in the contents lane within its share. A call beyond
// them waits without a thread; one whose stop is requested meanwhile (an
// interrupt, the presenter's stop) is dropped from the line.
class Gate {
 public:
  struct Job {
    Lane lane = Lane::names;
    std::uint64_t program = 0;
    std::stop_token stop;
    std::function<void()> run;
    // Instead of run: the job was stopped while it waited, or no thread
    // could be had for it.
    std::function<void()> drop;
  };

  // `program_share`: the contents slots one program may hold.
  Gate(std::size_t contents, std::size_t names, std::size_t program_share = kProgramContentCalls,
       std::size_t keep_idle = 4);
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Runs the job now or once its turn comes; false, with nothing run, after stop().
  bool submit(Job job);
  // Drops every waiting job and admits none after; running ones go on.
  void stop();
  std::size_t waiting() const;
  std::size_t running(Lane lane) const;
  std::size_t threads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vellora::platform::fp::fuse
