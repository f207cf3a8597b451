// A drive of the application's registry shown in its folder by the
// vellora-files program, for tests of real mounts: mounted, served, and
// stopped with a check that it left no dead mount behind.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/fileprovider_domains.h"
#include "platform/stale_mount.h"
#include "src/appgroup/folder.h"
#include "src/mount/mount.h"
#include "support/child_process.h"

namespace vellora::test {

// A folder is a mount of its own when it sits on another device than its parent.
inline bool is_mounted(const std::filesystem::path& folder) {
  struct stat in {}, out {};
  if (::stat(folder.c_str(), &in) != 0) return false;
  if (::stat(folder.parent_path().c_str(), &out) != 0) return false;
  return in.st_dev != out.st_dev;
}

// Until the condition holds or a generous limit passes (the limit only
// turns a broken program into a failure instead of a hang).
inline bool until(const std::function<bool()>& ready) {
  using namespace std::chrono_literals;
  const auto limit = std::chrono::steady_clock::now() + 180s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

struct FilesDrive {
  // Mounts the connection; `folder` is where the registry shows it.
  void mount(const Connection& connection, const std::string& secret) {
    auto mounted = mount::mount_connection(connection, secret);
    ASSERT_TRUE(mounted) << mounted.error().fmt();
    auto records = platform::read_domain_registry(platform::domain_registry_path(appgroup::group_dir()));
    ASSERT_TRUE(records) << records.error();
    for (const auto& r : *records)
      if (r.identifier == connection.id) folder = r.path;
    ASSERT_FALSE(folder.empty());
  }

  // Starts the program (logging to `log`) and waits for the folder's mount.
  void start(const std::string& program, const std::filesystem::path& log) {
    files = std::make_unique<ChildProcess>();
    auto spawned = files->spawn({program}, {.log = log});
    ASSERT_TRUE(spawned) << spawned.error();
    ASSERT_TRUE(until([&] { return is_mounted(folder); })) << files->log_tail();
  }

  // Stops the program and unmounts every drive.
  void stop() {
    if (files) {
      files->stop();
      // A program that had to be killed leaves its mount dead: a fault, and
      // the temporary folder could not go either.
      std::string error;
      EXPECT_FALSE(!folder.empty() && platform::clear_stale_mount(folder, &error))
          << "vellora-files left a dead mount\n" << files->log_tail();
    }
    mount::unmount_all();
  }

  std::filesystem::path folder;
  std::unique_ptr<ChildProcess> files;
};

}  // namespace vellora::test
