// What a start makes of the journal and the store an earlier run left,
// through a mounted drive: a damaged log loses no file a program closed
// (what it no longer names goes to the recovery folder, with a notice), a
// record never reaches outside the store, a copy the recovery folder could
// not take outlives a clean quit, and a time the full disk cannot keep is
// refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/fuse/journal.h"
#include "platform/fuse/recovery.h"
#include "support/full_disk.h"
#include "support/presented_drive.h"

namespace vellora::test {
namespace {

using namespace platform::fp;

// The files written while the origin refused their uploads: place -> contents.
const std::map<std::string, std::string> kWritten = {
    {"a.txt", "A, as closed"},
    {"b.txt", "B, as closed"},
    {"name with spaces é.txt", "C, as closed"},
    {"Docs/inside.txt", "D, as closed"},
};

// A line of the log as the drive writes it: the record's CRC-32, then the record.
std::string summed(const std::string& record) {
  char sum[10];
  std::snprintf(sum, sizeof sum, "%08lx ",
                ::crc32(0, reinterpret_cast<const Bytef*>(record.data()), static_cast<uInt>(record.size())));
  return sum + record + "\n";
}

class JournalRestart : public Presented {
 protected:
  void SetUp() override {
    options = [this](PresenterOptions& o) {
      o.recovery_root = dir.path() / "Recovered";
      if (!store_dir.empty()) o.replica_dir = store_dir;
      o.free_floor = 0;
    };
    platform::fp::fuse::set_recovery_listener([this](const platform::fp::fuse::RecoveredFile& kept) {
      std::lock_guard lock(heard_mu);
      heard.push_back(kept.path);
    });
    Presented::SetUp();
  }
  void TearDown() override {
    Presented::TearDown();
    platform::fp::fuse::set_recovery_listener(nullptr);
  }

  void stop() {
    presenter->stop();
    presenter.reset();
  }
  fs::path store() const { return store_dir.empty() ? dir.path() / "replicas" : store_dir; }
  fs::path log() const { return store() / "pending.log"; }
  // Every file in the recovery folder: its place there -> its contents.
  std::map<std::string, std::string> recovered() const {
    std::map<std::string, std::string> out;
    const fs::path root = dir.path() / "Recovered" / "Work";
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = test::read_file(e.path());
    return out;
  }
  std::size_t notices() {
    std::lock_guard lock(heard_mu);
    return heard.size();
  }
  std::optional<std::string> at_origin(const std::string& place) {
    const auto slash = place.find('/');
    if (slash == std::string::npos) return ext->contents_of(kRoot, place);
    return ext->contents_of(place.substr(0, slash) == "Docs" ? "docs" : "?", place.substr(slash + 1));
  }

  // The four files closed while the origin refused their uploads, then the
  // drive gone with them pending.
  void pending_four() {
    ext->fail("modify", Error{ErrorDomain::file_provider, kErrorServerUnreachable});
    for (const auto& [place, text] : kWritten) test::write_file(at(place), text);
    ASSERT_TRUE(until([&] { return ext->count("modify inside.txt contents") > 0; }));
    stop();
    ext->fail("modify", std::nullopt);
    ext->take_calls();
    // As a start's compaction leaves it: a line a record.
    ASSERT_TRUE(platform::fp::fuse::Journal::open(log()));
  }

  fs::path store_dir;
  std::mutex heard_mu;
  std::vector<std::string> heard;
};

TEST_F(JournalRestart, ADamagedLogLosesNoClosedFile) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& log, const fs::path& scratch)> damage;
    std::size_t lost;     // records the damage took: their copies go to the recovery folder
    bool at_their_place;  // kept under their place in the drive (what a damaged record still said)
  };
  const std::vector<Case> cases = {
      {"one garbage line put before the records",
       [](const fs::path& log, const fs::path&) { test::write_file(log, "garbage\n" + test::read_file(log)); },
       0, true},
      {"one bit flipped in the first record",
       [](const fs::path& log, const fs::path&) {
         std::string text = test::read_file(log);
         const auto at = text.find("\"version\":\"");
         ASSERT_LT(at, text.find('\n'));
         text[at + 11] ^= 1;
         test::write_file(log, text);
       },
       1, true},
      {"the log replaced by a link to a copy of it",
       [](const fs::path& log, const fs::path& scratch) {
         fs::rename(log, scratch / "elsewhere.log");
         fs::create_symlink(scratch / "elsewhere.log", log);
       },
       4, false},
      {"the log removed", [](const fs::path& log, const fs::path&) { fs::remove(log); }, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pending_four();
    test::TempDir scratch;
    c.damage(log(), scratch.path());
    const std::string elsewhere =
        fs::exists(scratch.path() / "elsewhere.log") ? test::read_file(scratch.path() / "elsewhere.log") : "";
    mount();
    // Every closed file reaches the origin or the recovery folder, never neither.
    auto sent = [&] {
      std::size_t n = 0;
      for (const auto& [place, text] : kWritten) n += at_origin(place) == text;
      return n;
    };
    ASSERT_TRUE(until([&] { return sent() + recovered().size() == kWritten.size(); }))
        << "sent " << sent() << ", kept " << recovered().size();
    EXPECT_EQ(recovered().size(), c.lost);
    EXPECT_EQ(notices(), c.lost);
    for (const auto& [place, text] : recovered()) {
      // A kept copy is one of those closed, and its file at the origin keeps what it had.
      auto closed = std::find_if(kWritten.begin(), kWritten.end(), [&](const auto& w) { return w.second == text; });
      ASSERT_NE(closed, kWritten.end()) << place;
      EXPECT_NE(at_origin(closed->first), text) << place;
      if (c.at_their_place) {
        EXPECT_EQ(place, closed->first);
      }
    }
    if (!elsewhere.empty()) {
      EXPECT_EQ(test::read_file(scratch.path() / "elsewhere.log"), elsewhere);
    }
    ASSERT_TRUE(until([&] { return presenter->counts().pending_uploads == 0; }));
    // Nothing is taken up twice: the next start finds nothing to send or keep.
    stop();
    ext->take_calls();
    const auto kept = recovered();
    mount();
    EXPECT_EQ(recovered(), kept);
    EXPECT_EQ(count_calls("modify a.txt contents") + count_calls("modify b.txt contents"), 0);
    // The next round starts from the origin's first contents and an empty folder.
    stop();
    fs::remove_all(dir.path() / "Recovered");
    {
      std::lock_guard lock(heard_mu);
      heard.clear();
    }
    ext->change_behind("a", "alpha");
    ext->change_behind("b", "bravo!");
    ext->change_behind("c", "charlie");
    ext->change_behind("d", "delta");
    mount();
  }
}

// A crafted log must not move or send a file outside the store: a record's
// key is a bare working-copy name, whatever the line's format. A line of the
// earlier format (no sum) that names a real copy is still taken.
TEST_F(JournalRestart, ARecordNamingAPathIsRefused) {
  stop();
  const fs::path victim = dir.path() / "victim.txt";
  test::write_file(victim, "not the drive's");
  fs::create_directories(store() / "work");
  test::write_file(store() / "work" / "wold1", "from the earlier release");
  const std::string d_version = ext->item_now("d").version.content;
  const std::string climb = "../../victim.txt";
  ASSERT_EQ(fs::weakly_canonical(store() / "work" / climb), fs::weakly_canonical(victim));
  test::write_file(
      log(),
      // Of the earlier format: one for a copy in the store, one that climbs out.
      "{\"k\":\"upload:wold1\",\"f\":{\"id\":\"d\",\"name\":\"inside.txt\",\"parent\":\"docs\",\"path\":\"Docs\","
      "\"version\":\"" + d_version + "\"}}\n"
      "{\"k\":\"upload:" + climb + "\",\"f\":{\"id\":\"c\",\"name\":\"c.txt\",\"path\":\"\"}}\n" +
      // Summed: closed (to send) and open (to keep for the user).
      summed("{\"k\":\"upload:" + climb + "x\",\"f\":{\"closed\":\"1\",\"id\":\"b\",\"name\":\"b.txt\",\"path\":\"\"}}") +
      summed("{\"k\":\"upload:/" + victim.string() + "\",\"f\":{\"closed\":\"0\",\"id\":\"a\",\"name\":\"a.txt\"}}") +
      summed("{\"k\":\"upload:w2\",\"f\":{\"closed\":\"1\",\"id\":\"a\",\"name\":\"..\",\"path\":\"\"}}"));
  test::write_file(dir.path() / "victim.txtx", "not the drive's either");
  mount();
  ASSERT_TRUE(ext->wait_for_contents("docs", "inside.txt", "from the earlier release"));
  ASSERT_TRUE(until([&] { return presenter->counts().pending_uploads == 0; }));
  EXPECT_EQ(test::read_file(victim), "not the drive's");
  EXPECT_EQ(test::read_file(dir.path() / "victim.txtx"), "not the drive's either");
  EXPECT_TRUE(recovered().empty());
  EXPECT_EQ(notices(), 0u);
  EXPECT_EQ(ext->contents_of(kRoot, "a.txt"), "alpha");
  EXPECT_EQ(ext->contents_of(kRoot, "b.txt"), "bravo!");
  EXPECT_EQ(ext->contents_of(kRoot, "name with spaces é.txt"), "charlie");
  EXPECT_EQ(ext->contents_of(kRoot, "c.txt"), std::nullopt);
  stop();
  // Refused records are gone from the log.
  EXPECT_FALSE(fs::exists(log()) && test::read_file(log()).find("victim") != std::string::npos);
}

// A draft open at a kill whose recovery folder cannot be made (a plain file
// in its place, as a full home disk does too): it stays in the store, a
// clean quit keeps the store, and the next start keeps it for the user.
TEST_F(JournalRestart, ACopyTheRecoveryFolderCouldNotTakeOutlivesACleanQuit) {
  test::write_file(dir.path() / "Recovered", "a file where the folder goes");
  int fd = ::open(at("a.txt").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "draft", 5), 5);
  stop();  // as a kill: the program still writes
  ::close(fd);
  mount();  // the copy cannot be kept yet
  EXPECT_EQ(notices(), 0u);
  stop();  // a clean quit
  fs::remove(dir.path() / "Recovered");
  mount();
  EXPECT_EQ(recovered(), (std::map<std::string, std::string>{{"a.txt", "draft"}}));
  EXPECT_EQ(notices(), 1u);
  EXPECT_EQ(ext->contents_of(kRoot, "a.txt"), "alpha");
  EXPECT_EQ(count_calls("modify a.txt contents"), 0);
}

// touch on a full disk: the time cannot be kept across a restart, so it is
// refused with the disk's errno and nothing of it shows.
TEST_F(JournalRestart, ATimeTheDiskHasNoRoomForIsRefused) {
  SmallDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
  stop();
  store_dir = disk.path() / "store";
  mount();
  struct stat before {};
  ASSERT_EQ(::stat(at("a.txt").c_str(), &before), 0);
  ASSERT_TRUE(disk.fill());
  const timespec times[2] = {{1000, 0}, {1000, 0}};
  EXPECT_EQ(::utimensat(AT_FDCWD, at("a.txt").c_str(), times, 0), -1);
  EXPECT_EQ(errno, ENOSPC);
  struct stat after {};
  ASSERT_EQ(::stat(at("a.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  disk.free_up();
  EXPECT_EQ(::utimensat(AT_FDCWD, at("a.txt").c_str(), times, 0), 0);
  ASSERT_EQ(::stat(at("a.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, 1000);
  stop();
}

}  // namespace
}  // namespace vellora::test
