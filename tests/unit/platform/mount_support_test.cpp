// Whether drives can be shown: a usable FUSE device, and the mount helper on
// the PATH unless the user is root. Real files stand in for the device and
// the helper.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/mount_support.h"
#include "support/temp_env.h"

namespace vellora::platform {
namespace {

namespace fs = std::filesystem;

TEST(MountSupport, DeviceHelperAndRoot) {
  test::TempDir dir;
  const fs::path device = dir / "fuse";
  test::write_file(device, "");
  const fs::path bin = dir / "bin", other = dir / "other", plain = dir / "plain";
  for (const auto& d : {bin, other, plain}) fs::create_directories(d);
  test::write_file(bin / "fusermount3", "#!/bin/sh\n");
  fs::permissions(bin / "fusermount3", fs::perms::owner_all);
  // Present but not executable, and a folder of that name: neither counts.
  test::write_file(plain / "fusermount3", "");
  fs::permissions(plain / "fusermount3", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(other / "fusermount3");

  struct Case {
    const char* what;
    fs::path device;
    std::string path;
    bool root;
    bool available;
  };
  const Case cases[] = {
      {"device and helper", device, bin.string(), false, true},
      {"helper later on the path", device, other.string() + "::" + bin.string(), false, true},
      {"no helper", device, other.string(), false, false},
      {"helper not executable", device, plain.string(), false, false},
      {"empty path", device, "", false, false},
      {"root needs no helper", device, "", true, true},
      {"no device", dir / "missing", bin.string(), false, false},
      {"no device, root", dir / "missing", bin.string(), true, false},
      {"a folder is no device", dir / "bin", bin.string(), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(can_present_drives({c.device.string(), c.path, c.root}), c.available);
  }
}

TEST(MountSupport, TheProbeATestPutsIn) {
  set_mount_support_probe_for_test(MountSupportProbe{"/nonexistent/fuse", "", true});
  EXPECT_FALSE(can_present_drives(mount_support_probe()));
  set_mount_support_probe_for_test(std::nullopt);
  EXPECT_EQ(mount_support_probe().device, std::nullopt);
}

}  // namespace
}  // namespace vellora::platform
