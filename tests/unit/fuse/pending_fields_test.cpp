// Modification times the origin does not keep: shown while the item's
// version is the one they were set on (or, set during an upload, the one it
// brings), dropped once the version moves on, and kept across a restart.
#include <gtest/gtest.h>

#include "platform/fuse/pending_fields.h"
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
  {
    auto journal = Journal::open(dir.path() / "pending.log");
    ASSERT_TRUE(journal);
    PendingTimes times(journal->get());
    times.set("a", t1, "v1");
    // Set while new contents were on their way: bound to what the upload brings.
    times.set("local-b", t2, "");
    EXPECT_EQ(times.get(at_version("local-b", "anything")), t2);
    times.rekey("local-b", "b");
    times.landed("b", "v7");
    EXPECT_EQ(times.get(at_version("a", "v1")), t1);
    EXPECT_EQ(times.get(at_version("b", "v7")), t2);
  }
  auto journal = Journal::open(dir.path() / "pending.log");
  ASSERT_TRUE(journal);
  PendingTimes times(journal->get());
  EXPECT_EQ(times.size(), 2u);
  EXPECT_EQ(times.get(at_version("b", "v7")), t2);
  // Changed at the origin since: the kept time is the old version's.
  EXPECT_EQ(times.get(at_version("a", "v2")), std::nullopt);
  EXPECT_EQ(times.get(at_version("a", "v1")), std::nullopt);
  times.erase("b");
  EXPECT_EQ(times.size(), 0u);
}

}  // namespace
}  // namespace vellora::platform::fp::fuse
