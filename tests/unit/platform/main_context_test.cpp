// Long work beside the default main context: the context is served while
// the work runs, so jobs queued on it run meanwhile, on the serving thread.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/main_context.h"

namespace vellora::platform {
namespace {

using namespace std::chrono_literals;

// The work waits for a job it queued on the main context: it can only see
// that job run if this thread keeps serving the context meanwhile.
TEST(MainContext, WorkRunsBesideTheContextWhichKeepsServingJobs) {
  const auto serving = std::this_thread::get_id();
  std::thread::id worker, job_ran_on;
  bool job_ran_during_work = false;
  run_beside_main_context([&] {
    worker = std::this_thread::get_id();
    std::promise<void> ran;
    auto seen = ran.get_future();
    post_to_main_context([&] {
      job_ran_on = std::this_thread::get_id();
      ran.set_value();
    });
    // A bound, not a measure: a context left unserved fails here.
    job_ran_during_work = seen.wait_for(60s) == std::future_status::ready;
  });
  EXPECT_TRUE(job_ran_during_work);
  EXPECT_NE(worker, serving);
  EXPECT_EQ(job_ran_on, serving);
}

}  // namespace
}  // namespace vellora::platform
