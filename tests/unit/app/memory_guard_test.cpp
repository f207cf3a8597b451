// The memory guard's stages, log line and MEGA back-off as a function of the
// measurements, with scripted footprints and caches.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "src/app/memory_guard.h"

namespace vellora::memory {
namespace {

using namespace std::chrono_literals;
// This is a binary megabyte, 1024 * 1024 bytes, the unit in which the limits and the log lines
// count.
constexpr std::uint64_t MB = 1048576;

// Footprints are taken from a script (in MB; -1 is a failed measurement);
// the last value repeats. Stage counts come from fixed numbers.
struct Rig {
  std::deque<long> footprints;
  // The value outlives the script: once footprints is empty, each further measurement repeats it,
  // including a -1. Assigning a new script takes effect at the next measurement.
  long last = 0;
  std::uint64_t listings = 0, side_files = 0, trees = 0;
  std::vector<std::string> calls;
  std::vector<std::string> lines;
  std::uint64_t budget_seen = 0;

  // The hooks capture this, so a Rig must stay in place and outlive the Guard that holds them. The
  // tests declare the Rig first, which makes the Guard go first at the end of the scope.
  Hooks hooks() {
    Hooks h;
    h.footprint_bytes = [this]() -> std::optional<std::uint64_t> {
      if (!footprints.empty()) {
        last = footprints.front();
        footprints.pop_front();
      }
      // The call is recorded before the failure check, so a failed measurement still shows up in
      // the list. The negative value has to be caught before the cast, which would turn -1 into a
      // huge unsigned number.
      calls.push_back("measure");
      if (last < 0) return std::nullopt;
      return static_cast<std::uint64_t>(last) * MB;
    };
    h.pressure_relief = [this] { calls.push_back("relief"); };
    h.drop_folder_listings = [this] {
      calls.push_back("listings");
      return listings;
    };
    h.trim_side_files = [this](std::uint64_t budget) {
      calls.push_back("side_files");
      budget_seen = budget;
      return side_files;
    };
    h.drop_mega_trees = [this] {
      calls.push_back("trees");
      return trees;
    };
    h.log = [this](std::string_view line) { lines.emplace_back(line); };
    return h;
  }
};

// The time is passed to check by the caller, so the tests step forward from this fixed point and
// never sleep.
const auto t0 = Clock::time_point{} + 1000s;

// The limit itself is still allowed: 512 MB against 512 gives one measurement and nothing more,
// not even the heap relief.
TEST(MemoryGuard, AtOrUnderTheLimitNothingIsDropped) {
  for (long footprint : {100L, 512L}) {
    Rig rig;
    rig.footprints = {footprint};
    Guard guard(rig.hooks());
    guard.check(512, t0);
    EXPECT_EQ(rig.calls, std::vector<std::string>{"measure"});
    EXPECT_TRUE(rig.lines.empty());
  }
}

TEST(MemoryGuard, FootprintIsRoundedToTheNearestMebibyte) {
  Rig rig;
  // 512 MB and half a MB less one byte stays at 512: not over the limit.
  Hooks h = rig.hooks();
  // This replacement does not record "measure", so an empty call list means that no stage ran at
  // all. The surplus is 524287 bytes here and 524288 in the second half, which is exactly half a
  // megabyte and rounds up.
  h.footprint_bytes = [] { return std::optional<std::uint64_t>(512 * MB + MB / 2 - 1); };
  Guard exact(h);
  exact.check(512, t0);
  EXPECT_TRUE(rig.calls.empty());
  // One byte more rounds up to 513: over.
  h.footprint_bytes = [] { return std::optional<std::uint64_t>(512 * MB + MB / 2); };
  Guard over(h);
  over.check(512, t0);
  EXPECT_FALSE(rig.calls.empty());
}

struct StageCase {
  const char* name;
  std::deque<long> footprints;  // first measurement, then one after each stage
  std::uint64_t listings, side_files, trees;
  std::vector<std::string> calls;
  std::vector<std::string> lines;
};

TEST(MemoryGuard, StagesStopAsSoonAsTheFootprintIsUnderTheLimit) {
  // The full run is a measurement, then relief alone, then three stages that each drop something,
  // ask for relief and measure again. Relief follows each drop.
  const std::vector<std::string> all = {"measure", "relief", "measure", "listings", "relief",
                                        "measure", "side_files", "relief", "measure", "trees",
                                        "relief", "measure"};
  // In "every stage counts" the values are 900 at first, 900 after relief, 800 after the listings,
  // 700 after the side-files and 600 after the trees, so the line reads from 900 to 600. Stages
  // that dropped nothing are left out of the line, and with no drops at all there is no line, even
  // when relief alone brought 600 down to 500.
  const StageCase cases[] = {
      {"freeing heap memory is enough", {600, 500}, 12, 3, 1,
       {"measure", "relief", "measure"}, {}},
      {"listings are enough", {600, 600, 400}, 12, 3, 1,
       {"measure", "relief", "measure", "listings", "relief", "measure"},
       {"vellora memory: 600 MB, over the 512 MB limit: dropped 12 folder listings; now 400 MB"}},
      {"nothing to drop", {600}, 0, 0, 0, all, {}},
      {"every stage counts", {900, 900, 800, 700, 600}, 12, 3, 2, all,
       {"vellora memory: 900 MB, over the 512 MB limit: dropped 12 folder listings, 3 Finder "
        "side-files, 2 MEGA file trees; now 600 MB"}},
      {"only side-files count", {900, 900, 900, 500}, 0, 5, 0,
       {"measure", "relief", "measure", "listings", "relief", "measure", "side_files", "relief",
        "measure"},
       {"vellora memory: 900 MB, over the 512 MB limit: dropped 5 Finder side-files; now 500 MB"}},
      {"a failed re-measurement keeps the last value", {900, -1, -1, -1, -1}, 4, 0, 0, all,
       {"vellora memory: 900 MB, over the 512 MB limit: dropped 4 folder listings; now 900 MB"}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.footprints = c.footprints;
    rig.listings = c.listings;
    rig.side_files = c.side_files;
    rig.trees = c.trees;
    // A new Guard per case keeps a back-off started by one case from skipping the tree stage in
    // the next.
    Guard guard(rig.hooks());
    guard.check(512, t0);
    EXPECT_EQ(rig.calls, c.calls) << c.name;
    EXPECT_EQ(rig.lines, c.lines) << c.name;
  }
}

TEST(MemoryGuard, SideFileBudgetFollowsTheLimit) {
  Rig rig;
  rig.footprints = {900};
  Guard guard(rig.hooks());
  guard.check(512, t0);
  // The budget is a 64th of the limit: 512 MB gives 8 MB, and 128 MB gives 128 << 14 = 2097152
  // bytes, or 2 MB.
  EXPECT_EQ(rig.budget_seen, 8u * MB);
  guard.check(128, t0);
  EXPECT_EQ(rig.budget_seen, 128u << 14);
}

TEST(MemoryGuard, AFailedMeasurementSkipsTheCheckAndKeepsTheBackOff) {
  Rig rig;
  rig.footprints = {900};
  rig.trees = 1;
  Guard guard(rig.hooks());
  guard.check(512, t0);
  ASSERT_TRUE(guard.mega_deadline().has_value());
  rig.footprints = {-1};
  rig.calls.clear();
  guard.check(512, t0 + 20s);
  EXPECT_EQ(rig.calls, std::vector<std::string>{"measure"});
  // The deadline is still the one set at t0. A failed measurement counts neither as over nor as
  // under the limit: it does not extend the back-off, and it does not reset it as a low reading
  // would.
  EXPECT_EQ(guard.mega_deadline(), t0 + 40s);
  EXPECT_EQ(guard.backoff_count(), 1u);
}

// The wait doubles from 40 s and is capped: a count of 4 would give 640 s and is held at 600 s.
TEST(MemoryGuard, MegaStageBacksOffWhileTheProcessStaysOver) {
  EXPECT_EQ(mega_backoff(0), 40s);
  EXPECT_EQ(mega_backoff(1), 80s);
  EXPECT_EQ(mega_backoff(2), 160s);
  EXPECT_EQ(mega_backoff(3), 320s);
  EXPECT_EQ(mega_backoff(4), 600s);
  EXPECT_EQ(mega_backoff(9), 600s);

  Rig rig;
  rig.footprints = {900};
  rig.trees = 1;
  Guard guard(rig.hooks());
  // The call list is cleared first, so the answer concerns this one check. The repeating 900 keeps
  // the process over the limit throughout.
  auto trees_run = [&](Clock::time_point at) {
    rig.calls.clear();
    guard.check(512, at);
    return std::count(rig.calls.begin(), rig.calls.end(), "trees") == 1;
  };
  auto now = t0;
  EXPECT_TRUE(trees_run(now));
  EXPECT_EQ(guard.mega_deadline(), now + 40s);
  EXPECT_FALSE(trees_run(now + 20s));  // stages 0-2 still run
  EXPECT_EQ(std::count(rig.calls.begin(), rig.calls.end(), "side_files"), 1);
  EXPECT_TRUE(trees_run(now + 40s));  // at the deadline: allowed
  now += 40s;
  EXPECT_EQ(guard.mega_deadline(), now + 80s);
  EXPECT_TRUE(trees_run(now + 80s));
  now += 80s;
  EXPECT_EQ(guard.mega_deadline(), now + 160s);
  EXPECT_TRUE(trees_run(now + 160s));
  now += 160s;
  EXPECT_TRUE(trees_run(now + 320s));
  now += 320s;
  EXPECT_EQ(guard.mega_deadline(), now + 600s);
  // The trees ran at t0 and 40, 120, 280 and 600 s after it. The skipped check at 20 s did not
  // count.
  EXPECT_EQ(guard.backoff_count(), 5u);

  // One check at or under the limit resets the delay to 40 s.
  rig.footprints = {300};
  guard.check(512, now + 700s);
  EXPECT_FALSE(guard.mega_deadline().has_value());
  EXPECT_EQ(guard.backoff_count(), 0u);
  rig.footprints = {900};
  EXPECT_TRUE(trees_run(now + 720s));
  // Being allowed to run proves little here, as the old deadline had passed too. The reset shows
  // in the new wait, 40 s instead of 600 s.
  EXPECT_EQ(guard.mega_deadline(), now + 720s + 40s);
}

// Only trees that were really dropped start a wait, so with none removed the stage stays open to
// the next check over the limit.
TEST(MemoryGuard, TreesThatWereNotRemovedStartNoBackOff) {
  Rig rig;
  rig.footprints = {900};
  rig.trees = 0;  // every tree busy
  Guard guard(rig.hooks());
  guard.check(512, t0);
  EXPECT_FALSE(guard.mega_deadline().has_value());
  EXPECT_TRUE(rig.lines.empty());
}

TEST(MemoryGuard, ALoweredLimitCountsAtTheNextCheck) {
  Rig rig;
  rig.footprints = {300, 300, 300};
  rig.listings = 2;
  Guard guard(rig.hooks());
  guard.check(512, t0);
  EXPECT_TRUE(rig.lines.empty());
  // 300 MB is now over 256, relief leaves it at 300, and dropping the listings brings it to 250,
  // which ends the stages. The same Guard is used: the limit comes with each call.
  rig.footprints = {300, 300, 250};
  guard.check(256, t0 + 20s);
  ASSERT_EQ(rig.lines.size(), 1u);
  EXPECT_EQ(rig.lines[0],
            "vellora memory: 300 MB, over the 256 MB limit: dropped 2 folder listings; now 250 MB");
}

}  // namespace
}  // namespace vellora::memory
