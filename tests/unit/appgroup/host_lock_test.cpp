// The extension host's per-user lock: taken by one process at a time, and
// its holder's process id readable by the application. Another process
// (Debian's Python taking the same kind of record lock) plays the host.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "src/appgroup/host_lock.h"
#include "support/child_process.h"
#include "support/lock_holder.h"
#include "support/temp_env.h"

namespace vellora::appgroup {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(HostLock, ThePathAndItsHolder) {
  test::TempDir home;
  test::ScopedEnv env("HOME", home.path().string());
  EXPECT_EQ(host_lock_path(),
            home / "Library" / "Application Support" / "net.vellora.files" / "vellora-files.lock");
  // No file yet: nobody holds it.
  EXPECT_EQ(host_lock_holder(), std::nullopt);

  // Taken here and given back: free again for the next process.
  {
    UniqueFd mine = take_host_lock();
    ASSERT_TRUE(mine);
    EXPECT_EQ(test::file_mode(host_lock_path()), 0600u);
  }

  test::ChildProcess other;
  ASSERT_TRUE(test::hold_host_lock(other, home / "holder.log"));
  EXPECT_EQ(host_lock_holder(), other.pid());
  EXPECT_FALSE(take_host_lock());  // a second host refuses to run

  other.stop();
  EXPECT_EQ(host_lock_holder(), std::nullopt);
  EXPECT_TRUE(take_host_lock());
}

}  // namespace
}  // namespace vellora::appgroup
