// One open file per item, through real system calls on a mounted drive:
// every handle of a file shares one copy, so two appenders both land, a read
// after another handle's write sees it, the last writer's bytes are what
// shows and what is filed, and readers of two versions never mix them (a
// reader keeps the version it opened).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "support/presented_drive.h"

namespace vellora::test {
namespace {

TEST_F(Presented, TwoAppendersBothLand) {
  int one = ::open(at("log.txt").c_str(), O_CREAT | O_WRONLY | O_APPEND, 0644);
  ASSERT_GE(one, 0) << std::strerror(errno);
  int two = ::open(at("log.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(two, 0) << std::strerror(errno);
  std::string expected;
  for (int i = 0; i < 20; ++i) {
    const std::string a = "one " + std::to_string(i) + "\n", b = "two " + std::to_string(i) + "\n";
    ASSERT_EQ(::write(one, a.data(), a.size()), static_cast<ssize_t>(a.size()));
    ASSERT_EQ(::write(two, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    expected += a + b;
  }
  EXPECT_EQ(::close(one), 0);
  EXPECT_EQ(::close(two), 0);
  EXPECT_EQ(test::read_file(at("log.txt")), expected);
  EXPECT_TRUE(ext->wait_for_contents(kRoot, "log.txt", expected));
  EXPECT_EQ(count_calls("create log.txt"), 1);
}

TEST_F(Presented, TheLastWriterWinsHereAndAtTheOrigin) {
  // A writer syncs, another program replaces the file, then the first closes.
  int first = ::open(at("a.txt").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(first, 0);
  ASSERT_EQ(::write(first, "first writer", 12), 12);
  ASSERT_EQ(::fsync(first), 0);
  EXPECT_EQ(ext->contents_of(kRoot, "a.txt"), "first writer");
  test::write_file(at("a.txt"), "second");
  ASSERT_EQ(::close(first), 0);
  EXPECT_EQ(test::read_file(at("a.txt")), "second");
  EXPECT_TRUE(ext->wait_for_contents(kRoot, "a.txt", "second"));
  // Nothing of the first writer comes back later.
  ASSERT_TRUE(until([&] { return presenter->counts().pending_uploads == 0; }));
  EXPECT_EQ(ext->contents_of(kRoot, "a.txt"), "second");
  EXPECT_EQ(test::read_file(at("a.txt")), "second");
}

TEST_F(Presented, AReaderSeesAnotherHandlesWritesAtOnce) {
  int reader = ::open(at("b.txt").c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  char buf[64] = {};
  ASSERT_EQ(::pread(reader, buf, sizeof buf, 0), 6);
  int writer = ::open(at("b.txt").c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::pwrite(writer, "BR", 2, 0), 2);
  // The reader shares the writer's copy: no page of the old one is served.
  std::memset(buf, 0, sizeof buf);
  EXPECT_EQ(::pread(reader, buf, sizeof buf, 0), 6);
  EXPECT_EQ(std::string(buf, 6), "BRavo!");
  // A truncation by name is seen by the open handles too.
  ASSERT_EQ(::truncate(at("b.txt").c_str(), 3), 0);
  EXPECT_EQ(::pread(reader, buf, sizeof buf, 0), 3);
  ASSERT_EQ(::pwrite(writer, "!", 1, 3), 1);
  EXPECT_EQ(::close(writer), 0);
  EXPECT_EQ(::close(reader), 0);
  EXPECT_EQ(test::read_file(at("b.txt")), "BRa!");
  EXPECT_TRUE(ext->wait_for_contents(kRoot, "b.txt", "BRa!"));
}

TEST_F(Presented, ReadersOfTwoVersionsNeverMixThem) {
  // A reader in the middle of the file when a new version comes.
  int old_reader = ::open(at("a.txt").c_str(), O_RDONLY);
  ASSERT_GE(old_reader, 0);
  char buf[64] = {};
  ASSERT_EQ(::read(old_reader, buf, 2), 2);
  // A longer version at the origin, reported, and opened by another program.
  platform::fp::WorkingSetReport report;
  report.updated.push_back(ext->change_behind("a", "ALPHA, the second version"));
  presenter->changed(report);
  ASSERT_TRUE(until([&] {
    struct stat st {};
    return ::stat(at("a.txt").c_str(), &st) == 0 && st.st_size == 25;
  }));
  int new_reader = ::open(at("a.txt").c_str(), O_RDONLY);
  ASSERT_GE(new_reader, 0);
  ASSERT_EQ(::read(new_reader, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "ALPH");
  // The first reader reads on in the version it opened, as on macOS.
  std::memset(buf, 0, sizeof buf);
  ssize_t n = ::read(old_reader, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "pha");
  struct stat st {};
  ASSERT_EQ(::fstat(old_reader, &st), 0);
  EXPECT_EQ(st.st_size, 5);
  std::memset(buf, 0, sizeof buf);
  n = ::pread(old_reader, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "alpha");
  // And the second in its own.
  std::memset(buf, 0, sizeof buf);
  n = ::read(new_reader, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "A, the second version");
  ::close(old_reader);
  ::close(new_reader);
  // The next open sees the new version.
  EXPECT_EQ(test::read_file(at("a.txt")), "ALPHA, the second version");
  EXPECT_TRUE(until([&] { return presenter->counts().open_files == 0; }));
}

TEST_F(Presented, AFileThatGrewAtTheOriginIsReadWhole) {
  // The size was seen, then the file grew at the origin without a change
  // pass: the fetch brings the new size and the kernel is told.
  struct stat st {};
  ASSERT_EQ(::stat(at("b.txt").c_str(), &st), 0);
  ASSERT_EQ(st.st_size, 6);
  ext->change_behind("b", "bravo! and then some more words");
  EXPECT_EQ(test::read_file(at("b.txt")), "bravo! and then some more words");
}

}  // namespace
}  // namespace vellora::test
