// What a drive tells the window of its uploads, through real system calls:
// the files still to upload, which of them wait for a program to close them
// (with their places, a few at most) and which failed so far.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "support/presented_drive.h"

namespace vellora::test {
namespace {

using platform::fp::Error;
using platform::fp::ErrorDomain;
using platform::fp::UploadState;

const Error kUnreachable{ErrorDomain::file_provider, platform::fp::kErrorServerUnreachable};

TEST_F(Presented, TheUploadStateNamesFilesHeldOpenAndCountsFailedUploads) {
  // A log a program keeps open: pending, and not uploaded before it closes.
  int log = ::open(at("Docs/app.log").c_str(), O_CREAT | O_WRONLY | O_APPEND, 0644);
  ASSERT_GE(log, 0) << std::strerror(errno);
  ASSERT_EQ(::write(log, "started\n", 8), 8);
  ASSERT_TRUE(until([&] { return presenter->upload_state().pending == 1; }));
  EXPECT_EQ(presenter->upload_state(), (UploadState{.pending = 1, .open = 1, .open_names = {"Docs/app.log"}}));

  // A closed file the origin refuses for now: pending and failed, not open.
  ext->fail("modify", kUnreachable);
  test::write_file(at("a.txt"), "changed");
  ASSERT_TRUE(until([&] { return presenter->upload_state().failing == 1; }));
  EXPECT_EQ(presenter->upload_state(),
            (UploadState{.pending = 2, .open = 1, .failing = 1, .open_names = {"Docs/app.log"}}));

  // Many open at once: each counted, a few named.
  std::vector<int> open;
  for (int i = 0; i < 7; ++i) {
    int fd = ::open(at("n" + std::to_string(i) + ".txt").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    open.push_back(fd);
  }
  ASSERT_TRUE(until([&] { return presenter->upload_state().open == 8; }));
  EXPECT_EQ(presenter->upload_state().open_names.size(), UploadState::kOpenNamesShown);
  for (int fd : open) ASSERT_EQ(::close(fd), 0);

  // Closed and let through, everything lands and nothing is left to tell.
  ASSERT_EQ(::close(log), 0);
  ext->fail("modify", std::nullopt);
  ASSERT_TRUE(until([&] { return presenter->upload_state().pending == 0; }));
  EXPECT_EQ(presenter->upload_state(), UploadState{});
  EXPECT_TRUE(ext->wait_for_contents("docs", "app.log", "started\n"));
  EXPECT_TRUE(ext->wait_for_contents(kRoot, "a.txt", "changed"));
}

}  // namespace
}  // namespace vellora::test
