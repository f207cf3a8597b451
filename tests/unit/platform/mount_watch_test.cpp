// The mount-table watch: the table's mount points, and a watched mount taken
// away from outside reported once, while one the caller forgot is not.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <condition_variable>
#include <mutex>

#include "platform/mount_watch.h"
#include "platform/stale_mount.h"
#include "support/temp_env.h"

namespace vellora::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(MountWatch, ReadsTheMountPointsOfTheTable) {
  const std::string table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "46 28 0:41 / /home/u/Library/CloudStorage/Vellora-Team\\040Files rw - fuse.vellora c1 rw\n"
      "47 28 0:42 / /tmp/back\\134slash\\011tab rw - tmpfs none rw\n"
      "truncated\n";
  EXPECT_EQ(mount_points_of(table),
            (std::vector<std::string>{"/", "/home/u/Library/CloudStorage/Vellora-Team Files",
                                      "/tmp/back\\slash\ttab"}));
}

class MountWatchLive : public testing::Test {
 protected:
  bool mount_at(const fs::path& folder) {
    fs::create_directories(folder);
    return ::mount("vellora-test", folder.c_str(), "tmpfs", 0, nullptr) == 0;
  }
  void gone(const fs::path& folder) {
    std::lock_guard lock(mu);
    reported.push_back(folder);
    cv.notify_all();
  }
  bool until(const std::function<bool()>& ready) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, ready);
  }
  void TearDown() override {
    for (const auto& f : {a, b}) ::umount2(f.c_str(), MNT_DETACH);
  }

  test::TempDir root;
  const fs::path a = root / "with space", b = root / "b";
  std::mutex mu;
  std::condition_variable cv;
  std::vector<fs::path> reported;
};

TEST_F(MountWatchLive, AnUnmountFromOutsideIsReportedOnceAndAForgottenOneNever) {
  if (!mount_at(a) || !mount_at(b)) GTEST_SKIP() << "no tmpfs mount here";
  MountWatch watch([this](const fs::path& f) { gone(f); });
  watch.watch(a);
  watch.watch(b);
  watch.forget(b);
  ASSERT_EQ(::umount2(b.c_str(), 0), 0);
  ASSERT_EQ(::umount2(a.c_str(), 0), 0);
  ASSERT_TRUE(until([&] { return !reported.empty(); }));
  // Mounted again and taken away again: no longer watched, so not reported.
  ASSERT_TRUE(mount_at(a));
  ASSERT_EQ(::umount2(a.c_str(), 0), 0);
  // A third, watched mount's report comes after anything about the others.
  const fs::path c = root / "c";
  ASSERT_TRUE(mount_at(c));
  watch.watch(c);
  ASSERT_EQ(::umount2(c.c_str(), 0), 0);
  ASSERT_TRUE(until([&] { return reported.size() == 2; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(reported, (std::vector<fs::path>{a, c}));
}

// A new host clears what earlier hosts left at a drive folder, however many
// mounts are stacked there and whether or not they still answer.
TEST_F(MountWatchLive, LeftoverMountsAreAllDetached) {
  if (!mount_at(a) || !mount_at(a)) GTEST_SKIP() << "no tmpfs mount here";
  ASSERT_TRUE(is_mount_point_now(a));
  std::string error;
  EXPECT_EQ(clear_leftover_mounts(a, &error), 2) << error;
  EXPECT_EQ(error, "");
  EXPECT_FALSE(is_mount_point_now(a));
  EXPECT_TRUE(fs::is_directory(a));
  // Nothing mounted: nothing to do.
  EXPECT_EQ(clear_leftover_mounts(b, &error), 0);
  EXPECT_EQ(error, "");
}

}  // namespace
}  // namespace vellora::platform

