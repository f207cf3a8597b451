// The write-back and its journal on their own, with an uploader the test
// drives: a failed upload is kept, tried again and lands; fsync answers the
// failure that met it; writes made during an upload go in another one; the
// journal names pending uploads until they land, survives a torn last line,
// and a new write-back takes them up again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "platform/fuse/replica_store.h"
#include "platform/fuse/write_back.h"
#include "support/temp_env.h"

namespace vellora::platform::fp::fuse {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An origin that takes uploads, failing the first `failures` of them.
struct Origin {
  std::mutex mu;
  std::condition_variable cv;
  int failures = 0;
  int fail_with = EDQUOT;  // a failure that heals: kept and tried again
  int attempts = 0;
  std::map<std::string, int> tries;  // name -> uploads of it
  std::function<void(const UploadJob&)> on_upload;  // as an upload starts, without the lock
  std::map<std::string, std::string> files;  // name -> contents
  std::vector<std::string> sent;             // "create name" / "modify id"
  std::map<std::string, std::optional<Sends>> sends;  // name -> what its upload knew was sent before

  std::expected<Item, int> upload(const UploadJob& job) {
    if (on_upload) on_upload(job);
    std::lock_guard lock(mu);
    ++attempts;
    ++tries[job.name];
    sends.try_emplace(job.name, job.sends);
    cv.notify_all();
    if (failures > 0) {
      --failures;
      return std::unexpected(fail_with);
    }
    sent.push_back((job.is_new ? "create " : "modify ") + job.name);
    files[job.name] = test::read_file(job.contents);
    Item item;
    item.identifier = job.is_new ? "made-" + job.name : job.id;
    item.filename = job.name;
    item.version.content = "v" + std::to_string(attempts);
    return item;
  }
  bool wait_for(const std::function<bool()>& ready) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, ready);
  }
};

class WriteBackTest : public testing::Test {
 protected:
  void SetUp() override {
    // The store's working copies are the test's (a writer reopening a
    // closed file takes a copy of its own there).
    auto s = ReplicaStore::open({dir.path()}, {});
    ASSERT_TRUE(s) << s.error();
    store = std::move(*s);
    files.env().store = store.get();
    fs::create_directories(work());
    start();
  }
  void start() {
    auto j = Journal::open(dir.path() / "pending.log");
    ASSERT_TRUE(j) << j.error();
    journal = std::move(*j);
    files.env().journal = journal.get();
    WriteBackOptions o;
    o.first_retry = 10ms;
    o.last_retry = 40ms;
    wb = std::make_unique<WriteBack>(
        journal.get(), &files, o,
        [this](const UploadJob& job, std::stop_token) {
          auto got = origin.upload(job);
          std::lock_guard lock(origin.mu);
          origin.cv.notify_all();
          return got;
        },
        [this](const std::shared_ptr<OpenFile>&, const ItemIdentifier& from, const Item& item) {
          std::lock_guard lock(origin.mu);
          landed.push_back(from + "->" + item.identifier);
          origin.cv.notify_all();
        },
        [this](const std::shared_ptr<OpenFile>& f) {
          std::lock_guard lock(origin.mu);
          idle.push_back(f->id());
          origin.cv.notify_all();
        },
        [this](const std::shared_ptr<OpenFile>& f, const std::string& reason) {
          if (on_give_up) on_give_up(f);
          f->drop();
          std::lock_guard lock(origin.mu);
          given_up.push_back(f->id() + ": " + reason);
          origin.cv.notify_all();
          return true;
        });
  }
  fs::path work() const { return dir.path() / "work"; }
  // Takes up what the journal names; the copies kept for the user, as "place: contents".
  std::vector<std::string> recover_keeping() {
    std::vector<std::string> kept;
    wb->recover(work(), [&](const fs::path& copy, const std::string& place) {
      kept.push_back(place + ": " + test::read_file(copy));
      return true;
    });
    return kept;
  }

  // A closed copy with writes the origin lacks, named in the journal as a
  // start finds it: closed, to be sent.
  fs::path recorded(const std::string& id, const std::string& name, const std::string& contents, bool is_new) {
    const fs::path copy = work() / ("w-" + id);
    test::write_file(copy, contents);
    EXPECT_EQ(journal->put(upload_key(copy.filename().string()), {{"id", id},
                                                                 {"parent", "root"},
                                                                 {"path", ""},
                                                                 {"name", name},
                                                                 {"new", is_new ? "1" : "0"},
                                                                 {"closed", "1"}}),
              0);
    return copy;
  }
  // The same, taken up.
  std::shared_ptr<OpenFile> written(const std::string& id, const std::string& name,
                                    const std::string& contents, bool is_new) {
    bool made = false;
    auto f = files.get_or_make(id, &made);
    const fs::path copy = recorded(id, name, contents, is_new);
    ItemMeta meta;
    meta.parent_id = "root";
    meta.name = name;
    f->taken_up(meta, is_new, false, copy);
    return f;
  }

  test::TempDir dir;
  Origin origin;
  std::unique_ptr<ReplicaStore> store;
  OpenFiles files;
  std::unique_ptr<Journal> journal;
  std::unique_ptr<WriteBack> wb;
  std::vector<std::string> landed, idle, given_up;
  std::function<void(const std::shared_ptr<OpenFile>&)> on_give_up;  // before the fixture's giving up
};

TEST_F(WriteBackTest, AFailedUploadIsKeptTriedAgainAndLands) {
  origin.failures = 3;
  auto f = written("local-1", "new.txt", "words", true);
  wb->schedule(f);
  ASSERT_TRUE(origin.wait_for([&] { return idle.size() == 1; }));
  EXPECT_EQ(origin.attempts, 4);
  // Made once, with its contents, under the origin's identifier.
  EXPECT_EQ(origin.sent, std::vector<std::string>{"create new.txt"});
  EXPECT_EQ(origin.files["new.txt"], "words");
  EXPECT_EQ(landed, std::vector<std::string>{"local-1->made-new.txt"});
  EXPECT_FALSE(f->unsent());
  EXPECT_EQ(f->state(), ItemState::clean);
  EXPECT_EQ(f->base_version(), "v4");
}

TEST_F(WriteBackTest, FsyncAnswersTheFailureThatMetItAndZeroOnceLanded) {
  origin.failures = 1;
  auto f = written("a", "a.txt", "one", false);
  EXPECT_EQ(wb->settle(f, {}), EDQUOT);
  // Tried again on its own; a later fsync waits for it.
  EXPECT_EQ(wb->settle(f, {}), 0);
  EXPECT_EQ(origin.files["a.txt"], "one");
  // Nothing written since: nothing to wait for.
  EXPECT_EQ(wb->settle(f, {}), 0);
  EXPECT_EQ(origin.attempts, 2);
}

TEST_F(WriteBackTest, PendingUploadsSurviveARestartAndLandAfterIt) {
  origin.failures = 1000;
  auto f = written("local-9", "report.txt", "draft", true);
  auto g = written("b", "b.txt", "changed", false);
  wb->schedule(f);
  wb->schedule(g);
  ASSERT_TRUE(origin.wait_for([&] { return origin.attempts >= 2; }));
  wb->stop();
  wb.reset();
  journal.reset();
  // A killed process may leave half a line at the end.
  {
    int fd = ::open((dir.path() / "pending.log").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "0badc0de {\"k\":\"upl", 18), 18);
    ::close(fd);
  }
  for (const auto& [id, file] : files.all()) files.remove(id, file.get());
  {
    auto j = Journal::open(dir.path() / "pending.log");
    ASSERT_TRUE(j);
    EXPECT_EQ(WriteBack::kept_files(**j), (std::set<std::string>{"w-local-9", "w-b"}));
  }
  origin.failures = 0;
  start();
  wb->recover(work(), {});
  ASSERT_TRUE(origin.wait_for([&] { return idle.size() == 2; }));
  EXPECT_EQ(origin.files["report.txt"], "draft");
  EXPECT_EQ(origin.files["b.txt"], "changed");
  std::sort(origin.sent.begin(), origin.sent.end());
  EXPECT_EQ(origin.sent, (std::vector<std::string>{"create report.txt", "modify b.txt"}));
  // Landed: out of the journal.
  wb->stop();
  wb.reset();
  journal.reset();
  auto j = Journal::open(dir.path() / "pending.log");
  ASSERT_TRUE(j);
  EXPECT_TRUE(WriteBack::kept_files(**j).empty());
}

// A start hands each upload it takes up over before any of them is queued:
// what the drive makes of it (a new file shown in its folder) is there
// before any upload can land, however the threads run.
TEST_F(WriteBackTest, UploadsTakenUpAtAStartAreHandedOverBeforeAnyIsQueued) {
  recorded("local-3", "new.txt", "new.txt as closed", true);
  recorded("c", "c.txt", "c.txt as closed", false);
  std::vector<std::string> handed;
  wb->recover(work(), {}, [&](const std::shared_ptr<OpenFile>& f) {
    // Neither queued, taken by a thread nor sent, this one or the other.
    EXPECT_EQ(wb->pending(), 0u) << f->id();
    EXPECT_EQ(wb->activity().running, 0u) << f->id();
    std::lock_guard lock(origin.mu);
    EXPECT_EQ(origin.attempts, 0) << f->id();
    handed.push_back(f->id());
  });
  ASSERT_TRUE(origin.wait_for([&] { return idle.size() == 2; }));
  std::sort(handed.begin(), handed.end());
  EXPECT_EQ(handed, (std::vector<std::string>{"c", "local-3"}));
  EXPECT_EQ(origin.files["new.txt"], "new.txt as closed");
  EXPECT_EQ(origin.files["c.txt"], "c.txt as closed");
}

// A file queued again while its upload was in flight (a writer closed
// meanwhile), that upload refused: while the failure is given up, no other
// thread takes the file and sends the copy being kept for the user.
TEST_F(WriteBackTest, NoOtherThreadSendsAFileWhileItsFailureIsGivenUp) {
  origin.failures = 1;
  origin.fail_with = EACCES;
  auto f = written("a", "a.txt", "refused", false);
  auto g = written("g", "g.txt", "other", false);
  origin.on_upload = [&](const UploadJob& job) {
    std::lock_guard lock(origin.mu);
    if (job.name == "a.txt" && origin.tries["a.txt"] == 0) wb->schedule(f);
  };
  on_give_up = [&](const std::shared_ptr<OpenFile>&) {
    // Every thread wakes and looks at the queue; the other file is sent.
    wb->schedule(g);
    EXPECT_TRUE(origin.wait_for([&] {
      return std::find(idle.begin(), idle.end(), "g") != idle.end() && (wb->pending() > 0 || origin.tries["a.txt"] > 1);
    }));
    std::lock_guard lock(origin.mu);
    EXPECT_EQ(origin.tries["a.txt"], 1) << "another thread sent the file being given up";
  };
  wb->schedule(f);
  ASSERT_TRUE(origin.wait_for([&] { return given_up.size() == 1; }));
  EXPECT_EQ(given_up, std::vector<std::string>{"a: the server refused access"});
}

// What an upload sends is in its record before the origin can have it, and
// a start hands it on to the upload, which may find it at the place; a
// record of an earlier version (no such field) hands on none.
TEST_F(WriteBackTest, WhatAnUploadSendsIsRecordedBeforeItGoes) {
  origin.failures = 1000;
  auto f = written("local-7", "made.txt", "twelve bytes", true);
  test::write_file(work() / "w-old", "older");
  ASSERT_EQ(journal->put(upload_key("w-old"), {{"id", "old"},
                                               {"parent", "root"},
                                               {"path", ""},
                                               {"name", "old.txt"},
                                               {"version", "v1"},
                                               {"new", "0"},
                                               {"closed", "1"}}),
            0);
  wb->schedule(f);
  ASSERT_TRUE(origin.wait_for([&] { return origin.attempts >= 1; }));
  wb->stop();
  wb.reset();
  journal.reset();
  for (const auto& [id, file] : files.all()) files.remove(id, file.get());
  auto sent = digest_of_file(work() / "w-local-7");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->size, 12u);
  {
    auto j = Journal::open(dir.path() / "pending.log");
    ASSERT_TRUE(j);
    auto records = (*j)->records();
    EXPECT_EQ(sends_of(records[upload_key("w-local-7")]), (Sends{*sent}));
    EXPECT_EQ(sends_of(records[upload_key("w-old")]), std::nullopt);
  }
  origin.sends.clear();
  start();
  wb->recover(work(), {});
  ASSERT_TRUE(origin.wait_for([&] { return origin.sends.size() == 2; }));
  wb->stop();
  std::lock_guard lock(origin.mu);
  EXPECT_EQ(origin.sends["made.txt"], (Sends{*sent}));
  EXPECT_EQ(origin.sends["old.txt"], std::nullopt);
}

// A writer reopening a closed file not yet sent writes a copy of its own;
// its program's close() names that copy closed, and the record of the copy
// it left goes then, so a kill before the late release leaves one record.
TEST_F(WriteBackTest, AReopeningWritersCloseLeavesOneRecord) {
  auto f = written("a", "a.txt", "closed once", false);
  ASSERT_EQ(f->open(OpenFile::Mode::write, ""), OpenFile::Opened::opened);
  ASSERT_EQ(f->write("CLOSED", 6, 0), 6u);
  EXPECT_EQ(journal->records().size(), 2u) << "the copy left keeps its record while the writer has its own";
  EXPECT_EQ(f->flush(), 0);
  const auto records = journal->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.begin()->second.at("closed"), "1");
  EXPECT_NE(records.begin()->first, upload_key("w-a"));
  f->release(true);
}

// Two closed copies of one item named in the journal (a kill between the
// two steps above): the one written last is sent, the other kept for the user.
TEST_F(WriteBackTest, OfTwoClosedCopiesOfAFileTheNewerIsSent) {
  auto record = [&](const std::string& copy, const std::string& contents) {
    test::write_file(work() / copy, contents);
    ASSERT_EQ(journal->put(upload_key(copy), {{"id", "a"},
                                              {"parent", "root"},
                                              {"path", ""},
                                              {"name", "a.txt"},
                                              {"version", "v1"},
                                              {"new", "0"},
                                              {"closed", "1"},
                                              {"sent", ""}}),
              0);
  };
  // The older under the key taken up first.
  record("w-a", "older");
  record("w-z", "newer");
  fs::last_write_time(work() / "w-a", fs::last_write_time(work() / "w-z") - 10s);
  const auto kept = recover_keeping();
  ASSERT_TRUE(origin.wait_for([&] { return idle.size() == 1; }));
  EXPECT_EQ(origin.files["a.txt"], "newer");
  EXPECT_EQ(kept, std::vector<std::string>{"a.txt: older"});
  EXPECT_TRUE(journal->records().empty());
}

// A writer reopens a closed file whose upload keeps failing, fsyncs (its
// copy's upload fails too) and writes on. What the journal names then is
// the closed copy, closed, and the writer's, open: a kill sends what was
// last closed and keeps the writer's copy aside, and the fsync's copy,
// which was never closed, is named nowhere (reaching the origin as the host
// died, it is sent over).
TEST_F(WriteBackTest, AFailedFsyncOfAReopeningWriterLeavesTheClosedCopyNamed) {
  origin.failures = 1000;
  auto f = written("a", "a.txt", "closed", false);
  wb->schedule(f);
  ASSERT_TRUE(origin.wait_for([&] { return origin.attempts >= 1; }));
  ASSERT_EQ(f->open(OpenFile::Mode::truncate, ""), OpenFile::Opened::opened);
  EXPECT_EQ(wb->settle(f, {}), EDQUOT);
  ASSERT_EQ(f->write("later", 5, 0), 5u);
  std::map<std::string, std::string> named;  // contents -> closed
  for (const auto& [key, record] : journal->records())
    named[test::read_file(work() / key.substr(kUploadKeyPrefix.size()))] = record.at("closed");
  EXPECT_EQ(named, (std::map<std::string, std::string>{{"closed", "1"}, {"later", "0"}}));

  wb->stop();
  wb.reset();
  journal.reset();
  for (const auto& [id, file] : files.all()) files.remove(id, file.get());
  origin.failures = 0;
  start();
  const auto kept = recover_keeping();
  ASSERT_TRUE(origin.wait_for([&] { return idle.size() == 1; }));
  EXPECT_EQ(origin.files["a.txt"], "closed");
  EXPECT_EQ(kept, std::vector<std::string>{"a.txt: later"});
  EXPECT_TRUE(journal->records().empty());
}

TEST(UploadSends, ReadBackAsWrittenAndWhatDoesNotReadIsLeftOut) {
  const FileDigest a{12, std::string(64, 'a')}, b{0, std::string(64, '0')};
  EXPECT_EQ(sends_of({{"sent", sends_field({a, b})}}), (Sends{a, b}));
  EXPECT_EQ(sends_of({{"sent", ""}}), Sends{});
  EXPECT_EQ(sends_of({{"name", "x"}}), std::nullopt);
  const std::string bad = "12:" + std::string(63, 'a') + " x:" + std::string(64, 'a') + " 3:" + std::string(64, 'G') +
                          " :" + std::string(64, 'a') + " " + sends_field({a});
  EXPECT_EQ(sends_of({{"sent", bad}}), Sends{a});
}

TEST_F(WriteBackTest, WritesDuringAnUploadGoInTheNextOne) {
  auto f = written("a", "a.txt", "first", false);
  // A writer still has it open: the upload sends a copy of this moment.
  ASSERT_EQ(f->open(OpenFile::Mode::write, ""), OpenFile::Opened::opened);
  EXPECT_EQ(wb->settle(f, {}), 0);
  EXPECT_EQ(origin.files["a.txt"], "first");
  ASSERT_EQ(f->truncate(0), 0);
  ASSERT_EQ(f->write("second", 6, 0), 6u);
  EXPECT_TRUE(f->unsent());
  EXPECT_EQ(wb->settle(f, {}), 0);
  EXPECT_EQ(origin.files["a.txt"], "second");
  EXPECT_TRUE(idle.empty()) << "still open: nothing retires";
}

TEST(Journal, TheLatestLineOfAKeyWinsAndTheLogStaysSmall) {
  test::TempDir dir;
  const auto file = dir.path() / "pending.log";
  {
    auto j = Journal::open(file);
    ASSERT_TRUE(j) << j.error();
    for (int i = 0; i < 5000; ++i) (*j)->put("k" + std::to_string(i % 3), {{"n", std::to_string(i)}});
    (*j)->erase("k0");
    (*j)->erase("missing");
    EXPECT_EQ((*j)->records().size(), 2u);
  }
  // Rewritten compact along the way: a few thousand changes of three keys
  // leave far fewer lines.
  const std::string text = test::read_file(file);
  EXPECT_LT(std::count(text.begin(), text.end(), '\n'), 2048);
  auto j = Journal::open(file);
  ASSERT_TRUE(j);
  auto records = (*j)->records();
  EXPECT_EQ(records.size(), 2u);
  EXPECT_EQ(records["k1"]["n"], "4999");
  EXPECT_EQ(records["k2"]["n"], "4997");
  // Opened: rewritten with the two records alone.
  const std::string now = test::read_file(file);
  EXPECT_EQ(std::count(now.begin(), now.end(), '\n'), 2);
}

}  // namespace
}  // namespace vellora::platform::fp::fuse
