// Times the origin does not keep: shown while the item's version is the one
// they were set on (or, set during an upload, the one it brings), dropped
// once the version moves on, a folder's kept whatever its version, and all
// but the times of writes kept across a restart.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "platform/fuse/pending_fields.h"
#include "support/full_disk.h"
#include "support/temp_env.h"

namespace vellora::platform::fp::fuse {
namespace {

Item at_version(const std::string& id, const std::string& version) {
  Item i;
  i.identifier = id;
  i.version.content = version;
  return i;
}

TEST(PendingTimes, BoundToAVersionAndKeptAcrossARestart) {
  test::TempDir dir;
  const SystemTime t1(std::chrono::seconds(1'000'000'000));
  const SystemTime t2(std::chrono::seconds(1'100'000'000));
  const SystemTime t3(std::chrono::seconds(1'200'000'000));
  const KeptTimes with_atime{t1, t3};
  {
    auto journal = Journal::open(dir.path() / "pending.log");
    ASSERT_TRUE(journal);
    PendingTimes times(journal->get());
    times.set("a", with_atime, "v1");
    // Set while new contents were on their way: bound to what the upload brings.
    times.set("local-b", {t2}, "");
    EXPECT_EQ(times.get(at_version("local-b", "anything")), KeptTimes{t2});
    times.rekey("local-b", "b");
    times.landed("b", "v7", t3);
    EXPECT_EQ(times.get(at_version("a", "v1")), with_atime);
    EXPECT_EQ(times.get(at_version("b", "v7")), KeptTimes{t2});
    // A folder's version moves with its children; its time stays.
    times.set_folder("f", {t1});
    EXPECT_EQ(times.get(at_version("f", "after a child landed")), KeptTimes{t1});
    // No time set: the last write's shows for the version it brought, this run only.
    times.landed("c", "v3", t3);
    EXPECT_EQ(times.get(at_version("c", "v3")), KeptTimes{t3});
    EXPECT_EQ(times.size(), 3u);
  }
  auto journal = Journal::open(dir.path() / "pending.log");
  ASSERT_TRUE(journal);
  PendingTimes times(journal->get());
  EXPECT_EQ(times.size(), 3u);
  EXPECT_EQ(times.get(at_version("b", "v7")), KeptTimes{t2});
  EXPECT_EQ(times.get(at_version("f", "v9")), KeptTimes{t1});
  EXPECT_EQ(times.get(at_version("c", "v3")), std::nullopt);
  // Changed at the origin since: the kept time is the old version's.
  EXPECT_EQ(times.get(at_version("a", "v2")), std::nullopt);
  EXPECT_EQ(times.get(at_version("a", "v1")), std::nullopt);
  times.erase("b");
  times.erase("f");
  EXPECT_EQ(times.size(), 0u);
}

// touch on a full disk: a time the journal cannot take is refused with the
// disk's errno and not shown, and the time kept before stands.
TEST(PendingTimes, ATimeTheJournalCannotTakeIsRefusedAndNotKept) {
  test::SmallDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
  const SystemTime t1(std::chrono::seconds(1'000'000'000));
  const SystemTime t2(std::chrono::seconds(1'100'000'000));
  auto journal = Journal::open(disk.path() / "pending.log");
  ASSERT_TRUE(journal);
  PendingTimes times(journal->get());
  ASSERT_EQ(times.set("a", {t1}, "v1"), 0);
  ASSERT_TRUE(test::end_at_page(disk.path() / "pending.log",
                                [&](const std::string& pad) { return (*journal)->put("pad", {{"n", pad}}); }));
  ASSERT_TRUE(disk.fill());
  EXPECT_EQ(times.set("a", {t2}, "v1"), ENOSPC);
  EXPECT_EQ(times.set("b", {t2}, "v1"), ENOSPC);
  EXPECT_EQ(times.set_folder("f", {t2}), ENOSPC);
  EXPECT_EQ(times.get(at_version("a", "v1")), KeptTimes{t1});
  EXPECT_EQ(times.get(at_version("b", "v1")), std::nullopt);
  EXPECT_EQ(times.get(at_version("f", "v1")), std::nullopt);
}

}  // namespace
}  // namespace vellora::platform::fp::fuse
