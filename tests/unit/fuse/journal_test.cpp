// The presenter's write-ahead journal on its own: a torn or damaged last
// record is left out and cut off, never swallowing the next one; a record
// the disk has no room for fails its call and is not counted; a process
// killed at any moment, compaction included, keeps every record it was
// told was written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <set>

#include "platform/fuse/journal.h"
#include "support/full_disk.h"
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

// One bad line costs its own record, never the ones after it: a damaged
// log must not lose every pending upload.
TEST(Journal, ADamagedRecordIsSkippedAndTheRecordsAfterItAreRead) {
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    std::set<std::string> lost;
  };
  const std::vector<Case> cases = {
      {"a garbage line before the records", [](std::string& t) { t = "garbage, not a record\n" + t; }, {}},
      {"a bit flipped in the first record",
       [](std::string& t) { t[t.find("one")] ^= 1; },
       {"a"}},
      {"a line of the earlier format after a summed one",
       [](std::string& t) {
         const auto second = t.find('\n') + 1;
         t.insert(second, "{\"k\":\"upload:w8\",\"f\":{\"id\":\"x\",\"name\":\"x.txt\"}}\n");
       },
       {}},
      {"an empty line", [](std::string& t) { t.insert(t.find('\n') + 1, "\n"); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const auto file = dir.path() / "pending.log";
    {
      auto j = open_journal(file);
      ASSERT_EQ(j->put("a", {{"n", "one"}}), 0);
      ASSERT_EQ(j->put("b", {{"n", "two"}}), 0);
      ASSERT_EQ(j->put("c", {{"n", "three"}}), 0);
    }
    std::string text = test::read_file(file);
    c.damage(text);
    test::write_file(file, text);
    {
      auto j = open_journal(file);
      ASSERT_TRUE(j);
      EXPECT_TRUE(j->damaged());
      auto records = j->records();
      for (const auto& [key, n] : std::map<std::string, std::string>{{"a", "one"}, {"b", "two"}, {"c", "three"}}) {
        if (c.lost.contains(key)) {
          EXPECT_FALSE(records.contains(key)) << key;
        } else {
          EXPECT_EQ(records[key]["n"], n) << key;
        }
      }
      EXPECT_FALSE(records.contains("upload:w8"));
      // What a skipped record still says is kept apart, as a hint only.
      for (const auto& key : c.lost) EXPECT_TRUE(j->doubtful().contains(key)) << key;
    }
    // Rewritten whole at that start: the next one finds nothing damaged.
    auto j = open_journal(file);
    EXPECT_FALSE(j->damaged());
    EXPECT_EQ(j->records().size(), 3 - c.lost.size());
  }
}

// The log is never read or written through a link: a link in its place (to
// a log of someone else's, say) or anything else that is not a regular file
// is set aside unread, the log begins anew, and what the link points at is
// left as it was.
TEST(Journal, ALogThatIsNotARegularFileIsSetAsideUnread) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& log, const fs::path& elsewhere)> make;
  };
  const std::vector<Case> cases = {
      {"a symbolic link", [](const fs::path& log, const fs::path& elsewhere) { fs::create_symlink(elsewhere, log); }},
      {"a folder", [](const fs::path& log, const fs::path&) { fs::create_directory(log); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const auto elsewhere = dir.path() / "elsewhere.log";
    {
      auto other = open_journal(elsewhere);
      ASSERT_EQ(other->put("upload:w1", {{"id", "a"}, {"name", "a.txt"}}), 0);
    }
    const std::string before = test::read_file(elsewhere);
    const auto store = dir.path() / "store";
    fs::create_directory(store);
    const auto file = store / "pending.log";
    c.make(file, elsewhere);
    {
      auto j = open_journal(file);
      ASSERT_TRUE(j);
      EXPECT_TRUE(j->damaged());
      EXPECT_TRUE(j->records().empty());
      ASSERT_EQ(j->put("b", {{"n", "two"}}), 0);
    }
    EXPECT_EQ(test::read_file(elsewhere), before);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    int aside = 0;
    for (const auto& e : fs::directory_iterator(store))
      aside += e.path().filename().string().starts_with("pending.log.set-aside-");
    EXPECT_EQ(aside, 1);
    auto j = open_journal(file);
    EXPECT_FALSE(j->damaged());
    EXPECT_EQ(j->records()["b"]["n"], "two");
  }
}

using test::SmallDisk;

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

// A landing's erase on a full disk: the record is struck out where it
// stands, so the next start does not send the landed copy again.
TEST(Journal, AnEraseOnAFullDiskStrikesTheRecordOutWhereItStands) {
  SmallDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
  const auto file = disk.path() / "pending.log";
  {
    auto j = open_journal(file);
    ASSERT_EQ(j->put("upload:w1", {{"name", "landed.txt"}, {"version", "v1"}}), 0);
    ASSERT_EQ(j->put("upload:w2", {{"name", "pending.txt"}}), 0);
    ASSERT_EQ(j->put("upload:w1", {{"name", "landed.txt"}, {"version", "v2"}}), 0);
    ASSERT_TRUE(test::end_at_page(file, [&](const std::string& pad) { return j->put("pad", {{"n", pad}}); }));
    ASSERT_TRUE(disk.fill());
    EXPECT_EQ(j->put("upload:w4", {{"name", "x"}}), ENOSPC);
    EXPECT_EQ(j->erase("upload:w1"), 0);
    EXPECT_FALSE(j->records().contains("upload:w1"));
    EXPECT_EQ(j->put("upload:w3", {{"name", std::string(20000, 'y')}}), ENOSPC);
  }
  // Read again on the full disk (the log kept as it is), then with room.
  for (bool full : {true, false}) {
    SCOPED_TRACE(full ? "full" : "with room");
    if (!full) disk.free_up();
    auto j = open_journal(file);
    ASSERT_TRUE(j);
    EXPECT_FALSE(j->damaged());
    auto records = j->records();
    EXPECT_FALSE(records.contains("upload:w1"));
    EXPECT_EQ(records["upload:w2"]["name"], "pending.txt");
    EXPECT_EQ(records.size(), 2u);  // and "pad"
  }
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
