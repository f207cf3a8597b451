// Moving the extension's files into the store: across file systems the
// file is copied, and a copy that finds the disk full says so (ENOSPC, which
// a program can show the user, not EIO), leaving neither a partial copy nor
// a lost original.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include "platform/fuse/drive_util.h"
#include "support/temp_env.h"

namespace vellora::platform::fp::fuse {
namespace {

TEST(AdoptFile, AFullDiskIsNamedAndTheOriginalStays) {
  test::TempDir dir;
  const fs::path full = dir.path() / "full";
  fs::create_directories(full);
  if (::mount("vellora-test", full.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "no tmpfs mount here";
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{full};

  const fs::path from = dir.path() / "fetched";
  const std::string big(256 * 1024, 'b');
  test::write_file(from, big);
  EXPECT_EQ(adopt_file(from, full / "replica"), ENOSPC);
  EXPECT_FALSE(fs::exists(full / "replica"));
  EXPECT_EQ(test::read_file(from), big);
  // A working copy made from a replica, the same.
  EXPECT_EQ(copy_into(from, full / "work"), ENOSPC);
  fs::remove(full / "work");

  // What fits is moved: copied across, the original gone.
  test::write_file(from, "small");
  EXPECT_EQ(adopt_file(from, full / "replica"), 0);
  EXPECT_EQ(test::read_file(full / "replica"), "small");
  EXPECT_FALSE(fs::exists(from));
}

}  // namespace
}  // namespace vellora::platform::fp::fuse
