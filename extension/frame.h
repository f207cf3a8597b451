// The request frame of the extension: every host request that answers
// through a completion runs its body on a thread of the instance's pool and completes
// exactly once: with the body's result, with the body's error as the host
// sees it, or with the user-cancelled error when the host cancels the
// request's progress (at once, or for an upload once its request has ended).
// Also the one-shot and the flag the instance uses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "extension/errors.h"
#include "platform/call_bound.h"
#include "platform/fileprovider_types.h"

namespace vellora::ext {

// A one-shot: over its life exactly one claim() answers true.
class Once {
 public:
  bool claim();

 private:
  std::mutex mutex_;
  bool done_ = false;
};

// A flag that can be taken and given back; change passes take it so that
// they never overlap.
class Flag {
 public:
  // True when it was free (and is now taken).
  bool claim();
  void release();
  bool held() const;

 private:
  mutable std::mutex mutex_;
  bool held_ = false;
};

// Gives a claimed flag back at the end of a scope.
class FlagHold {
 public:
  explicit FlagHold(Flag& flag) : flag_(flag) {}
  ~FlagHold() { flag_.release(); }
  FlagHold(const FlagHold&) = delete;
  FlagHold& operator=(const FlagHold&) = delete;

 private:
  Flag& flag_;
};

// The threads of one instance's requests and enumerations: at most
// max_threads run tasks at once (the drive's bound, platform/call_bound.h),
// the rest wait in order for a free one, and threads left idle end after a
// while. Each task runs with a stop token; the owner can stop them all and
// wait for them to end.
class TaskGroup {
 public:
  explicit TaskGroup(std::size_t max_threads = platform::fp::kCallBound);
  // Does not wait: a group outlives its tasks through their own references.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `task` with the source's token, now or once a thread is free.
  // `cancel` is how the group stops it (the source's stop when none is
  // given). False, with `task` not run, when the group is closed or no
  // thread runs and none could be started.
  bool spawn(std::stop_source source, std::function<void(std::stop_token)> task,
             std::function<void()> cancel = {});
  // No task starts after this but those already waiting, which run
  // stopped; every running one is cancelled.
  void close_and_stop();
  // Until every task has ended (but the caller's own, when it is one).
  void wait();
  // Tasks running or waiting for a thread.
  std::size_t running() const;
  std::size_t threads() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The error a cancelled request completes with.
platform::fp::Error user_cancelled();

// How a request answers its cancellation.
enum class OnCancel : std::uint8_t {
  // With user_cancelled() at once; the body stops at its next wait and its
  // outcome is dropped.
  answer_at_once,
  // Once the body has ended: a request that changes the origin (an upload)
  // may still reach it after its cancellation, so its answer waits for the
  // body, which gives user_cancelled() when it was stopped in time and its
  // real outcome when the origin had the whole request.
  answer_when_ended,
};

// The frame: returns the request's progress (one unit) at once; the body runs
// as a task of `tasks`. `finish` gets the value or the error and is called
// exactly once, after the progress shows complete. A cancellation of the
// progress (or a stop of the whole group) stops the body at its next wait and
// completes as `on_cancel` says.
template <class T>
std::shared_ptr<platform::fp::Progress> perform(
    TaskGroup& tasks, std::function<Result<T>(std::stop_token)> body,
    std::function<void(std::optional<T>, std::optional<platform::fp::Error>)> finish,
    OnCancel on_cancel = OnCancel::answer_at_once) {
  using platform::fp::Progress;
  using Finish = std::function<void(std::optional<T>, std::optional<platform::fp::Error>)>;
  struct Completion {
    Once once;
    std::weak_ptr<Progress> progress;  // the host owns it; no cycle through its handler
    Finish finish;
    void complete(std::optional<T> value, std::optional<platform::fp::Error> error) {
      if (!once.claim()) return;
      if (auto p = progress.lock()) p->set_completed_unit_count(p->total_unit_count());
      Finish f = std::move(finish);  // let go of the host's handler once it has run
      f(std::move(value), std::move(error));
    }
  };
  auto progress = std::make_shared<Progress>(1);
  auto completion = std::make_shared<Completion>();
  completion->progress = progress;
  completion->finish = std::move(finish);

  // Answering at once: answer first, then stop, since once the body sees
  // the stop it may finish at any moment, and its outcome must not win over
  // the cancellation.
  std::stop_source source;
  std::function<void()> cancel = [completion, source, on_cancel]() mutable {
    if (on_cancel == OnCancel::answer_at_once) completion->complete(std::nullopt, user_cancelled());
    source.request_stop();
  };
  bool started = tasks.spawn(
      source,
      [body = std::move(body), completion](std::stop_token stop) mutable {
        Result<T> outcome = body(stop);
        if (outcome)
          completion->complete(std::move(*outcome), std::nullopt);
        else if (outcome.error().kind == Error::Kind::cancelled && stop.stop_requested())
          completion->complete(std::nullopt, user_cancelled());
        else
          completion->complete(std::nullopt, fp_error(outcome.error()));
      },
      cancel);
  if (!started) completion->complete(std::nullopt, fp_error(Error::unreachable()));
  progress->set_cancellation_handler(std::move(cancel));
  return progress;
}

}  // namespace vellora::ext
