// The extension's memory guard: the listing cap derived from the limit and
// one check against a given footprint.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "extension/memory_guard.h"
#include "support/temp_env.h"

namespace vellora::ext {
namespace {

using namespace std::chrono;

// The rows fit two straight lines with fractions dropped: 100 to 500 between 128 and 512 MB, then
// 500 to 2000 up to 4096 MB, flat outside. For 256 MB that is 100 + 128 * 400 / 384 = 233.3, so
// 233; for 1024 MB, 500 + 512 * 1500 / 3584 = 714.2, so 714.
TEST(MemoryCap, ListedLimitForMegabytes) {
  const std::pair<int, int> cases[] = {
      {-1, 100},   {0, 100},    {128, 100},  {129, 101},  {256, 233},  {511, 498},
      {512, 500},  {513, 500},  {1024, 714}, {2048, 1142}, {4095, 1999}, {4096, 2000},
      {4097, 2000}, {100000, 2000},
  };
  for (const auto& [mb, cap] : cases) EXPECT_EQ(listed_limit_for_mb(mb), cap) << mb;
}

TEST(MemoryCap, FootprintOfThisProcessIsKnown) {
  auto mb = footprint_mb();
  // Only requires that a reading can be had; its value depends on the machine.
  ASSERT_TRUE(mb);
  EXPECT_GE(*mb, 0);
}

class MemoryCheck : public testing::Test {
 protected:
  void SetUp() override {
    // Listings: one stale, three in the working set.
    state->remember("/stale", {}, true);
    // Leaves /stale 1000 s old, beyond the working-set window, while the next three are fresh. A
    // trim can therefore drop just one of the four.
    now->store(now->load() + 1000);
    for (const char* f : {"/a", "/b", "/c"}) state->remember(f, {}, true);
  }
  // `before` answers the first footprint reading and `after` any later one.
  MemoryGuardOptions options(int limit, std::optional<int> before, std::optional<int> after) {
    MemoryGuardOptions o;
    o.read_limit = [limit] { return limit; };
    // Shared, because std::function copies its lambda; a counter held by value would start again
    // at 0 in each copy.
    auto calls = std::make_shared<int>(0);
    o.footprint = [before, after, calls]() -> std::optional<int> {
      return (*calls)++ == 0 ? before : after;
    };
    o.relieve = [this] { ++relieved; };
    o.log = [this](std::string_view line) { logged.emplace_back(line); };
    return o;
  }

  test::TempDir dir;
  // Shared with the State's clock lambda, which holds its own reference and so doesn't depend on
  // the fixture.
  std::shared_ptr<std::atomic<double>> now = std::make_shared<std::atomic<double>>(1.0e9);
  std::shared_ptr<State> state = std::make_shared<State>(
      "d", 500, dir.path(), StateOptions{hours(1000), [n = now] { return n->load(); }});
  int relieved = 0;
  int dropped_caches = 0;
  std::function<void()> drop = [this] { ++dropped_caches; };
  std::vector<std::string> logged;
};

TEST_F(MemoryCheck, OverTheLimitTrims) {
  // 600 MB is over 512, so /stale and the caches go; the second reading, 550, ends the line.
  auto line = MemoryGuard::check(*state, drop, options(512, 600, 550));
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            "Vellora Files: 600 MB, over the 512 MB limit: dropped 1 folder listings and the URL "
            "cache; now 550 MB");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], *line);
  EXPECT_EQ(state->known_folders().size(), 3u);
  EXPECT_EQ(dropped_caches, 1);
  EXPECT_EQ(relieved, 1);
  EXPECT_EQ(state->listed_limit(), 500);
}

TEST_F(MemoryCheck, AtOrUnderTheLimitOnlyUpdatesTheCap) {
  // Exactly at the limit isn't over it.
  EXPECT_FALSE(MemoryGuard::check(*state, drop, options(512, 512, 512)));
  // Without a reading nothing is trimmed, yet the cap still follows the new limit: 1024 MB gives
  // 714.
  EXPECT_FALSE(MemoryGuard::check(*state, drop, options(1024, std::nullopt, std::nullopt)));
  EXPECT_EQ(state->listed_limit(), 714);
  EXPECT_EQ(state->known_folders().size(), 4u);
  EXPECT_TRUE(logged.empty());
  EXPECT_EQ(dropped_caches + relieved, 0);
}

TEST_F(MemoryCheck, ALowerLimitPrunesToTheNewCap) {
  for (int i = 0; i < 300; ++i) {
    // Distinct times make the pruning order definite: /f0 is the oldest of these, /f299 the
    // newest.
    now->store(now->load() + 1);
    state->remember("/f" + std::to_string(i), {}, true);
  }
  // 304 folders are known and 256 MB allows 233, so 71 go. With 100 MB in use this isn't a trim,
  // hence no line.
  EXPECT_FALSE(MemoryGuard::check(*state, drop, options(256, 100, 100)));
  auto known = state->known_folders();
  EXPECT_EQ(known.size(), 233u);
  EXPECT_TRUE(known.contains("/f299"));
  EXPECT_FALSE(known.contains("/f0"));
}

TEST_F(MemoryCheck, NothingOutsideTheWorkingSetStillEmptiesCaches) {
  state->forget("/stale");
  auto line = MemoryGuard::check(*state, drop, options(128, 200, std::nullopt));
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("dropped 0 folder listings"), std::string::npos);
  EXPECT_NE(line->find("now 200 MB"), std::string::npos);  // no second reading: the first
  EXPECT_EQ(dropped_caches, 1);
}

TEST_F(MemoryCheck, GuardChecksUntilStopped) {
  std::atomic<int> checks{0};
  MemoryGuardOptions o;
  o.interval = milliseconds(5);
  o.read_limit = [&] {
    ++checks;
    return 512;
  };
  o.footprint = [] { return std::optional<int>(1); };
  MemoryGuard guard(state, drop, o);
  // Waits for three checks, but gives up after about 1000 * 5 ms = 5 s instead of hanging.
  for (int i = 0; i < 1000 && checks < 3; ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_GE(checks.load(), 3);
  guard.stop();
  int after_stop = checks.load();
  // Ten intervals long, enough for a guard still running to show another check.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(checks.load(), after_stop);
}

}  // namespace
}  // namespace vellora::ext
