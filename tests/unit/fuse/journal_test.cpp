// The presenter's write-ahead journal on its own: a torn or damaged last
// record is left out and cut off, never swallowing the next one; a record
// the disk has no room for fails its call and is not counted; a process
// killed at any moment, compaction included, keeps every record it was
// told was written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "platform/fuse/journal.h"
#include "support/temp_env.h"

namespace vellora::platform::fp::fuse {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<Journal> open_journal(const fs::path& file) {
  auto j = Journal::open(file);
  EXPECT_TRUE(j) << (j ? "" : j.error());
  return j ? std::move(*j) : nullptr;
}

void append_raw(const fs::path& file, const std::string& bytes) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

TEST(Journal, ATornOrDamagedLastRecordIsLeftOutAndCutOff) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> damage;
  };
  const std::vector<Case> cases = {
      {"half a line", [](const fs::path& f) { append_raw(f, "1c2b3a4d {\"k\":\"upload:w9\",\"f\":{\"id"); }},
      {"a line whose sum does not hold",
       [](const fs::path& f) { append_raw(f, "00000000 {\"k\":\"upload:w9\",\"f\":{\"id\":\"x\"}}\n"); }},
      {"a record changed after it was summed",
       [](const fs::path& f) {
         std::string text = test::read_file(f);
         const auto at = text.rfind("two");
         ASSERT_NE(at, std::string::npos);
         text[at] = 'T';
         test::write_file(f, text);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const auto file = dir.path() / "pending.log";
    {
      auto j = open_journal(file);
      ASSERT_EQ(j->put("a", {{"n", "one"}}), 0);
      ASSERT_EQ(j->put("b", {{"n", "two"}}), 0);
    }
    c.damage(file);
    {
      auto j = open_journal(file);
      auto records = j->records();
      EXPECT_EQ(records["a"]["n"], "one");
      EXPECT_FALSE(records.contains("upload:w9"));
      // The next record lands whole after what was cut off.
      ASSERT_EQ(j->put("c", {{"n", "three"}}), 0);
    }
    auto j = open_journal(file);
    auto records = j->records();
    EXPECT_EQ(records["a"]["n"], "one");
    EXPECT_EQ(records["c"]["n"], "three");
    EXPECT_FALSE(records.contains("upload:w9"));
  }
}

TEST(Journal, RecordsOfTheEarlierFormatAreRead) {
  test::TempDir dir;
  const auto file = dir.path() / "pending.log";
  test::write_file(file,
                   "{\"k\":\"upload:w1\",\"f\":{\"id\":\"a\",\"name\":\"a.txt\"}}\n"
                   "{\"k\":\"time:b\",\"f\":{\"ns\":\"5\",\"version\":\"v1\"}}\n"
                   "{\"k\":\"time:b\"}\n");
  auto j = open_journal(file);
  auto records = j->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records["upload:w1"]["name"], "a.txt");
}

// A tmpfs of a few pages in a temporary folder, unmounted at the end.
class SmallDisk {
 public:
  SmallDisk() {
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=64k") == 0) mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  fs::path path() const { return dir_.path(); }
  // Takes the free space; true once a write meets ENOSPC.
  bool fill() {
    int fd = ::open((dir_.path() / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) return false;
    const std::string block(512, 'x');
    bool full = false;
    for (int i = 0; i < 100000 && !full; ++i)
      if (::write(fd, block.data(), block.size()) < 0) full = errno == ENOSPC;
    // Byte by byte into the last page.
    while (full && ::write(fd, "x", 1) == 1) {
    }
    ::close(fd);
    return full;
  }
  void free_up() { fs::remove(dir_.path() / "filler"); }

 private:
  test::TempDir dir_;
  bool mounted_ = false;
};

TEST(Journal, ARecordTheDiskHasNoRoomForFailsItsCallAndIsNotCounted) {
  SmallDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
  const auto file = disk.path() / "pending.log";
  {
    auto j = open_journal(file);
    ASSERT_EQ(j->put("upload:w1", {{"name", "kept.txt"}}), 0);
    ASSERT_TRUE(disk.fill());
    const std::string big(20000, 'y');  // more than the page the log has
    EXPECT_EQ(j->put("upload:w2", {{"name", big}}), ENOSPC);
    EXPECT_EQ(j->put("upload:w3", {{"name", big}}), ENOSPC);
    EXPECT_FALSE(j->records().contains("upload:w2"));
    disk.free_up();
    // A failed record left nothing that swallows the next one.
    ASSERT_EQ(j->put("upload:w4", {{"name", "after.txt"}}), 0);
  }
  // Opened on a full disk: the log is read as it is and still takes records.
  ASSERT_TRUE(disk.fill());
  {
    auto j = open_journal(file);
    ASSERT_TRUE(j);
    auto records = j->records();
    EXPECT_EQ(records.size(), 2u);
    EXPECT_EQ(records["upload:w1"]["name"], "kept.txt");
    EXPECT_EQ(records["upload:w4"]["name"], "after.txt");
  }
  disk.free_up();
  auto j = open_journal(file);
  auto records = j->records();
  EXPECT_EQ(records.size(), 2u);
  EXPECT_FALSE(records.contains("upload:w2"));
  EXPECT_FALSE(records.contains("upload:w3"));
}

TEST(Journal, ACompactionCutShortLeavesTheLogAsItWas) {
  test::TempDir dir;
  const auto file = dir.path() / "pending.log";
  {
    auto j = open_journal(file);
    ASSERT_EQ(j->put("a", {{"n", "1"}}), 0);
  }
  // Killed while the compact copy was being written: its temporary file
  // stays beside the log.
  test::write_file(dir.path() / "pending.tmp", "0000");
  auto j = open_journal(file);
  EXPECT_EQ(j->records()["a"]["n"], "1");
  EXPECT_FALSE(fs::exists(dir.path() / "pending.tmp"));
}

// A child process puts records (compacting every thousand or so) and says
// which were answered; it is killed at fixed points. Every answered record
// is in the log, with a value at least as new.
TEST(Journal, AProcessKilledAtAnyMomentKeepsEveryRecordItWasToldWasWritten) {
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    test::TempDir dir;
    const auto file = dir.path() / "pending.log";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      auto j = Journal::open(file);
      if (!j) ::_exit(2);
      for (int i = 1;; ++i) {
        if ((*j)->put("k" + std::to_string(i % 7), {{"n", std::to_string(i)}}) != 0) ::_exit(3);
        if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(4);
      }
    }
    ::close(fds[1]);
    const int kill_after = 200 + round * 397;  // lands before, in and after compactions
    std::map<int, int> answered;               // key -> newest value answered
    int got = 0, n = 0;
    while (::read(fds[0], &n, sizeof n) == sizeof n) {
      answered[n % 7] = n;
      if (++got == kill_after) ::kill(child, SIGKILL);
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own: " << status;
    auto j = open_journal(file);
    auto records = j->records();
    for (const auto& [key, value] : answered) {
      const std::string k = "k" + std::to_string(key);
      ASSERT_TRUE(records.contains(k)) << k;
      const int kept = std::stoi(records[k]["n"]);
      EXPECT_GE(kept, value) << k;
      EXPECT_EQ(kept % 7, key) << k;
    }
  }
}

}  // namespace
}  // namespace vellora::platform::fp::fuse
