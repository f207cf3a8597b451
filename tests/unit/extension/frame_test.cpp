// The extension's request frame: the one-shot, the change-pass flag, and
// perform(): one completion per request whether the body succeeds, fails or
// is cancelled, the progress complete before the handler runs, and the
// task group that completes and waits for what is still running.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <latch>
#include <thread>
#include <vector>

#include "extension/frame.h"
#include "support/fake_fp_host.h"

namespace vellora::ext {
namespace {

namespace fp = platform::fp;
using Answer = test::Awaited<std::optional<int>, std::optional<fp::Error>>;

// Waits until the stop token is requested (or a generous limit passes).
bool wait_for_stop(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, test::kAnswerLimit, [] { return false; });
  return stop.stop_requested();
}

TEST(ExtensionOnce, ExactlyOneOfManyClaimsWins) {
  Once once;
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  std::latch go(16);
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] {
      go.arrive_and_wait();
      if (once.claim()) ++winners;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners, 1);
  EXPECT_FALSE(once.claim());
}

TEST(ExtensionFlag, IsTakenOnceUntilGivenBack) {
  Flag flag;
  EXPECT_FALSE(flag.held());
  EXPECT_TRUE(flag.claim());
  EXPECT_FALSE(flag.claim());
  flag.release();
  EXPECT_TRUE(flag.claim());
  {
    flag.release();
    ASSERT_TRUE(flag.claim());
    FlagHold hold(flag);
  }
  EXPECT_FALSE(flag.held());
}

// The body's outcome and what the host receives.
TEST(ExtensionPerform, CompletesOnceWithTheBodysValueOrTranslatedError) {
  struct Case {
    const char* name;
    Result<int> outcome;
    std::optional<int> value;
    std::optional<fp::Error> error;
  };
  const fp::Error unreachable{fp::ErrorDomain::file_provider, fp::kErrorServerUnreachable};
  const Case cases[] = {
      {"value", 7, 7, std::nullopt},
      {"not found", std::unexpected(Error::not_found()), std::nullopt,
       fp::Error{fp::ErrorDomain::file_provider, fp::kErrorNoSuchItem}},
      {"404 as a status", std::unexpected(Error::status(404)), std::nullopt,
       fp::Error{fp::ErrorDomain::cocoa, fp::kCocoaFileWriteUnknown}},
      {"unreachable", std::unexpected(Error::unreachable()), std::nullopt, unreachable},
      {"own file-provider error", std::unexpected(Error::file_provider(fp::kErrorDeletionRejected)),
       std::nullopt, fp::Error{fp::ErrorDomain::file_provider, fp::kErrorDeletionRejected}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskGroup tasks;
    Answer answer;
    std::shared_ptr<fp::Progress> progress;
    std::latch returned(1);
    bool finished_before_handler = false;
    auto handler = answer.handler();
    progress = perform<int>(
        tasks,
        [&](std::stop_token) {
          returned.wait();  // the body ends only once the progress is in hand
          return c.outcome;
        },
        [&](std::optional<int> v, std::optional<fp::Error> e) {
          finished_before_handler = progress->finished();
          handler(v, e);
        });
    EXPECT_EQ(progress->total_unit_count(), 1);
    returned.count_down();
    auto got = answer.wait();
    ASSERT_TRUE(got);
    tasks.wait();
    EXPECT_EQ(std::get<0>(*got), c.value);
    EXPECT_EQ(std::get<1>(*got), c.error);
    EXPECT_TRUE(finished_before_handler);
    EXPECT_EQ(progress->completed_unit_count(), 1);
    EXPECT_EQ(answer.calls(), 1);
    progress->cancel();  // after the completion: nothing more happens
    EXPECT_EQ(answer.calls(), 1);
  }
}

TEST(ExtensionPerform, CancellationCompletesAtOnceAndDropsTheBodysLaterResult) {
  TaskGroup tasks;
  Answer answer;
  std::atomic<bool> body_saw_stop{false};
  auto progress = perform<int>(
      tasks,
      [&](std::stop_token stop) -> Result<int> {
        body_saw_stop = wait_for_stop(stop);
        return 42;  // dropped: the cancellation already answered
      },
      answer.handler());
  progress->cancel();
  auto got = answer.wait();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<0>(*got), std::nullopt);
  EXPECT_EQ(std::get<1>(*got), (fp::Error{fp::ErrorDomain::cocoa, fp::kCocoaUserCancelled}));
  EXPECT_EQ(progress->completed_unit_count(), 1);
  tasks.wait();
  EXPECT_TRUE(body_saw_stop);
  EXPECT_EQ(answer.calls(), 1);
}

// An upload's cancellation only stops its body: the answer is the body's,
// user-cancelled when it ended stopped, its value when it had got through.
TEST(ExtensionPerform, AnUploadsCancellationWaitsForItsBodysEnd) {
  struct Case {
    const char* name;
    Result<int> outcome;  // what the body ends with once it saw the stop
    std::optional<int> value;
    std::optional<fp::Error> error;
  };
  const Case cases[] = {
      {"stopped in time", std::unexpected(Error::cancelled()), std::nullopt, user_cancelled()},
      {"the origin had it whole", 42, 42, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskGroup tasks;
    Answer answer;
    std::mutex mu;
    std::condition_variable_any cv;
    bool go = false;
    auto progress = perform<int>(
        tasks,
        [&](std::stop_token stop) -> Result<int> {
          wait_for_stop(stop);
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return go; });
          return c.outcome;
        },
        answer.handler(), OnCancel::answer_when_ended);
    progress->cancel();
    EXPECT_EQ(answer.calls(), 0);
    {
      std::lock_guard lock(mu);
      go = true;
    }
    cv.notify_all();
    auto got = answer.wait();
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<0>(*got), c.value);
    EXPECT_EQ(std::get<1>(*got), c.error);
    EXPECT_EQ(progress->completed_unit_count(), 1);
    tasks.wait();
    EXPECT_EQ(answer.calls(), 1);
  }
}

TEST(ExtensionTaskGroup, StoppingCompletesRunningRequestsAndRefusesNewOnes) {
  TaskGroup tasks;
  Answer running;
  perform<int>(
      tasks,
      [](std::stop_token stop) -> Result<int> {
        wait_for_stop(stop);
        return 1;
      },
      running.handler());
  tasks.close_and_stop();
  tasks.wait();
  EXPECT_EQ(tasks.running(), 0u);
  ASSERT_EQ(running.calls(), 1);
  EXPECT_EQ(std::get<1>(*running.wait()), user_cancelled());

  // A closed group runs nothing; the request still gets its one answer.
  Answer late;
  std::atomic<bool> ran{false};
  perform<int>(
      tasks,
      [&](std::stop_token) -> Result<int> {
        ran = true;
        return 1;
      },
      late.handler());
  ASSERT_EQ(late.calls(), 1);
  EXPECT_FALSE(ran);
  EXPECT_EQ(std::get<1>(*late.wait()),
            (fp::Error{fp::ErrorDomain::file_provider, fp::kErrorServerUnreachable}));
}

// More requests than the group has threads: the rest wait for a thread
// rather than each taking one; a waiting request cancelled by the host is
// answered at once, and every other one runs once a thread is free.
TEST(ExtensionTaskGroup, RunsAtMostItsBoundAtOnceAndQueuesTheRest) {
  constexpr int kThreads = 3;
  constexpr int kRequests = 12;
  TaskGroup tasks(kThreads);
  std::mutex mu;
  std::condition_variable_any cv;
  int inside = 0, most = 0;
  bool go = false;
  std::vector<Answer> answers(kRequests);
  std::vector<std::shared_ptr<fp::Progress>> progress;
  for (int i = 0; i < kRequests; ++i)
    progress.push_back(perform<int>(
        tasks,
        [&, i](std::stop_token stop) -> Result<int> {
          std::unique_lock lock(mu);
          most = std::max(most, ++inside);
          cv.notify_all();
          cv.wait(lock, stop, [&] { return go; });
          --inside;
          return i;
        },
        answers[i].handler()));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, test::kAnswerLimit, [&] { return inside == kThreads; }));
  }
  EXPECT_EQ(tasks.threads(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(tasks.running(), static_cast<std::size_t>(kRequests));
  // The last one waits for a thread; its cancellation answers it now.
  progress.back()->cancel();
  auto cancelled = answers.back().wait();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(std::get<1>(*cancelled), user_cancelled());
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  for (int i = 0; i + 1 < kRequests; ++i) {
    auto got = answers[i].wait();
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(std::get<0>(*got), i);
  }
  tasks.wait();
  EXPECT_EQ(tasks.running(), 0u);
  EXPECT_EQ(most, kThreads);
  for (const auto& a : answers) EXPECT_EQ(a.calls(), 1);
}

TEST(ExtensionTaskGroup, WaitFromInsideATaskDoesNotWaitForItself) {
  TaskGroup tasks;
  std::latch done(1);
  ASSERT_TRUE(tasks.spawn({}, [&](std::stop_token) {
    tasks.wait();
    done.count_down();
  }));
  done.wait();
  tasks.wait();
  EXPECT_EQ(tasks.running(), 0u);
}

}  // namespace
}  // namespace vellora::ext
