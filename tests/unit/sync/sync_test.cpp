// The sync loop's rules on its commands and timer; the channel before start.
#include <gtest/gtest.h>

#include "src/sync/sync.h"

namespace vellora::sync {
namespace {

using namespace std::chrono_literals;

TEST(SyncChannel, NothingIsSentBeforeTheServiceStarts) {
  for (auto c : {SyncCommand::SyncNow, SyncCommand::ConnectionsChanged, SyncCommand::WindowFocused})
    EXPECT_FALSE(send(c));
}

TEST(SyncLoop, FocusRunsAPassOnlyAfterSixtySeconds) {
  int passes = 0;
  Loop loop([&] { ++passes; });
  const auto t0 = Clock::time_point{} + 1000s;
  loop.on_command(SyncCommand::WindowFocused, t0);  // no pass yet: runs
  EXPECT_EQ(passes, 1);
  loop.on_command(SyncCommand::WindowFocused, t0 + 59s);
  EXPECT_EQ(passes, 1);
  loop.on_command(SyncCommand::WindowFocused, t0 + 60s);
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(loop.last_pass_start(), t0 + 60s);
}

TEST(SyncLoop, SyncNowChangesAndTheTimerAlwaysRunAPass) {
  int passes = 0;
  Loop loop([&] { ++passes; });
  const auto t0 = Clock::time_point{} + 1000s;
  loop.on_command(SyncCommand::SyncNow, t0);
  loop.on_command(SyncCommand::ConnectionsChanged, t0 + 1s);
  loop.on_timer(t0 + 2s);
  EXPECT_EQ(passes, 3);
  // A focus right after those passes waits for the gap.
  loop.on_command(SyncCommand::WindowFocused, t0 + 30s);
  EXPECT_EQ(passes, 3);
  EXPECT_EQ(loop.passes(), 3u);
}

}  // namespace
}  // namespace vellora::sync
