// The sync loop's rules over an injected monotonic clock, and the channel
// before start.
#include <gtest/gtest.h>

#include "src/sync/sync.h"

namespace vellora::sync {
namespace {

using namespace std::chrono_literals;

TEST(SyncChannel, NothingIsSentBeforeTheServiceStarts) {
  for (auto c : {SyncCommand::SyncNow, SyncCommand::ConnectionsChanged, SyncCommand::WindowFocused})
    EXPECT_FALSE(notify(c));
}

// A run of the loop: commands and wake-ups at chosen clock readings (seconds
// after start), with the passes they cause. The loop wakes itself at
// wake_at(); "tick" stands for a wake-up at that reading.
struct Step {
  double at;                         // seconds after start
  std::optional<SyncCommand> command;  // none: a wake-up
  bool pass;                         // a pass attempt begins here
};

struct LoopRun {
  const char* name;
  bool account;
  std::vector<Step> steps;
};

constexpr auto Save = SyncCommand::ConnectionsChanged;
constexpr auto Focus = SyncCommand::WindowFocused;
constexpr auto Now = SyncCommand::SyncNow;

TEST(SyncLoop, RulesOverAnInjectedClock) {
  const LoopRun runs[] = {
      {"three saves within a second, one pass 2 s after the last",
       true,
       {{0.0, Save, false}, {0.4, Save, false}, {0.9, Save, false}, {2.0, {}, false},
        {2.9, {}, true}}},
      {"sync now ends a quiet wait", true, {{10, Save, false}, {11, Now, true}, {13, {}, false}}},
      {"focus during a quiet wait restarts it",
       true,
       {{10, Save, false}, {11.5, Focus, false}, {12.5, {}, false}, {13.5, {}, true}}},
      {"the first focus after start passes", true, {{5, Focus, true}}},
      {"focus 30 s after a pass is ignored, 61 s after passes",
       true,
       {{5, Now, true}, {35, Focus, false}, {66, Focus, true}}},
      {"the timer passes every 300 s after the last attempt",
       true,
       {{299, {}, false}, {300, {}, true}, {400, Now, true}, {600, {}, false}, {700, {}, true}}},
      {"without an account nothing runs, and focus is never held back",
       false,
       {{5, Now, true}, {6, Focus, true}, {305, {}, false}, {306, {}, true}}},
  };
  for (const LoopRun& run : runs) {
    SCOPED_TRACE(run.name);
    const auto t0 = Clock::time_point{} + 1000s;
    LoopRules rules(t0);
    for (const Step& s : run.steps) {
      SCOPED_TRACE(s.at);
      const auto now = t0 + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(s.at));
      const bool due = s.command ? rules.on_command(*s.command, now) : rules.on_wake(now);
      EXPECT_EQ(due, s.pass);
      if (due) {
        rules.attempt(now, run.account);
        EXPECT_EQ(rules.deadline(), now + kPeriod);
        EXPECT_EQ(rules.last_pass().has_value(), run.account);
      }
    }
  }
}

TEST(SyncLoop, WakesAtTheQuietEndOrTheDeadline) {
  const auto t0 = Clock::time_point{} + 1000s;
  LoopRules rules(t0);
  EXPECT_EQ(rules.wake_at(), t0 + 300s);
  EXPECT_FALSE(rules.on_command(Save, t0 + 10s));
  EXPECT_EQ(rules.wake_at(), t0 + 12s);
  EXPECT_TRUE(rules.on_wake(t0 + 12s));
  rules.attempt(t0 + 12s, true);
  EXPECT_EQ(rules.wake_at(), t0 + 312s);
  // A clock that reads earlier than the last pass holds a focus back.
  EXPECT_FALSE(rules.on_command(Focus, t0 + 5s));
}

}  // namespace
}  // namespace vellora::sync
