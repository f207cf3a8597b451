// The item's table of states and events, against the item itself: an item
// is brought into each state through its own methods (with the programs
// the table's header gives that state), every event is sent to it, and
// either it ends in the state the table lists or it refuses the event with
// the table's errno and a message, changing nothing the state shows.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/fuse/failure_class.h"
#include "platform/fuse/open_file.h"
#include "platform/fuse/replica_store.h"
#include "support/temp_env.h"

namespace vellora::platform::fp::fuse {
namespace {

namespace fs = std::filesystem;

constexpr const char* kReplicaKey = "id-1\nv1";

class ItemStateTest : public testing::Test {
 protected:
  void SetUp() override {
    auto j = Journal::open(dir.path() / "pending.log");
    ASSERT_TRUE(j) << j.error();
    journal = std::move(*j);
    auto s = ReplicaStore::open({dir.path() / "store"}, {});
    ASSERT_TRUE(s) << s.error();
    store = std::move(*s);
    env.journal = journal.get();
    env.store = store.get();
    on_item_refusal([this](const std::string& m) { refusals.push_back(m); });
  }
  void TearDown() override { on_item_refusal({}); }

  ItemMeta meta() const {
    ItemMeta m;
    m.parent_id = "root";
    m.name = "a.txt";
    m.base_version = "v1";
    return m;
  }
  std::optional<std::pair<std::string, fs::path>> replica() {
    fs::path held;
    if (store->acquire(kReplicaKey, {}, &held) == ReplicaStore::Turn::held) return std::pair{std::string(kReplicaKey), held};
    const fs::path file = store->new_replica_file();
    test::write_file(file, "origin's");
    store->fetched(kReplicaKey, kReplicaKey, file, true);
    return std::pair{std::string(kReplicaKey), file};
  }
  void open(OpenFile& f, OpenFile::Mode mode) {
    if (f.state() == ItemState::fresh)
      ASSERT_EQ(f.open_first(mode, 2, meta(), mode == OpenFile::Mode::truncate ? std::nullopt : replica()), 0);
    else
      ASSERT_EQ(f.open(mode, kReplicaKey), OpenFile::Opened::opened);
  }

  // An item in `s`; `last_writable` says what the last handle opened is.
  std::shared_ptr<OpenFile> in_state(ItemState s, bool* last_writable) {
    auto f = std::make_shared<OpenFile>("id-1", &env);
    *last_writable = false;
    using M = OpenFile::Mode;
    switch (s) {
      case ItemState::fresh: break;
      case ItemState::replica: open(*f, M::read); break;
      case ItemState::clean:
        open(*f, M::write);
        *last_writable = true;
        break;
      case ItemState::written:
        open(*f, M::write);
        EXPECT_TRUE(f->write("mine", 4, 0));
        *last_writable = true;
        break;
      case ItemState::closed:
      case ItemState::uploading:
      case ItemState::diverted:
        open(*f, M::read);
        open(*f, M::write);
        EXPECT_TRUE(f->write("mine", 4, 0));
        f->release(true);
        if (s == ItemState::closed) break;
        turn = f->begin_upload();
        EXPECT_TRUE(turn);
        if (s == ItemState::uploading) break;
        open(*f, M::write);
        EXPECT_TRUE(f->write("theirs", 6, 0));
        *last_writable = true;
        break;
      case ItemState::held:
      case ItemState::removed:
        open(*f, M::write);
        EXPECT_TRUE(f->hold({}));
        if (s == ItemState::removed) f->drop();
        *last_writable = true;
        break;
      case ItemState::retired:
        open(*f, M::read);
        f->release(false);
        EXPECT_TRUE(f->retire());
        break;
    }
    return f;
  }

  // Sends `e`; the errno when it answers one.
  int send(OpenFile& f, ItemEvent e, bool last_writable) {
    using M = OpenFile::Mode;
    auto opened = [&](M mode) -> int {
      if (f.state() == ItemState::fresh)
        return f.open_first(mode, 2, meta(), mode == M::truncate ? std::nullopt : replica());
      auto got = f.open(mode, kReplicaKey);
      return got ? 0 : got.error();
    };
    std::stop_source stopped;
    stopped.request_stop();
    switch (e) {
      case ItemEvent::open_read: return opened(M::read);
      case ItemEvent::open_write: return opened(M::write);
      case ItemEvent::open_truncate: return opened(M::truncate);
      case ItemEvent::create: return f.create(meta());
      case ItemEvent::write: {
        auto got = f.write("more", 4, 0);
        return got ? 0 : got.error();
      }
      case ItemEvent::truncate: return f.truncate(0);
      case ItemEvent::flush: return f.flush();
      case ItemEvent::release: f.release(last_writable); return 0;
      case ItemEvent::fsync: f.ask_sync(); return 0;
      case ItemEvent::begin_upload: f.begin_upload(); return 0;
      case ItemEvent::upload_landed:
        f.upload_ended(turn ? std::optional(turn->generation) : std::nullopt);
        f.upload_landed(turn ? turn->generation : 0, "v2");
        return 0;
      case ItemEvent::upload_failed: f.upload_failed(EIO, reaction_to(EIO)); return 0;
      case ItemEvent::upload_stopped: f.upload_stopped(); return 0;
      case ItemEvent::upload_cancelled:
        f.upload_ended(std::nullopt);
        f.upload_cancelled();
        return 0;
      case ItemEvent::hold: f.hold(stopped.get_token()); return 0;
      case ItemEvent::unhold: f.unhold(); return 0;
      case ItemEvent::moved: return f.moved("root", "b", "b.txt");
      case ItemEvent::take_place: f.take_place("id-2", meta()); return 0;
      case ItemEvent::drop: f.drop(); return 0;
      case ItemEvent::give_up:
        if (f.keep_for_user([](const fs::path&, const std::string&) { return true; })) f.give_up();
        return 0;
      case ItemEvent::taken_up: {
        const fs::path copy = store->new_work_file();
        test::write_file(copy, "kept");
        f.taken_up(meta(), false, false, copy);
        return 0;
      }
      case ItemEvent::retire: f.retire(); return 0;
    }
    return 0;
  }

  test::TempDir dir;
  std::unique_ptr<Journal> journal;
  std::unique_ptr<ReplicaStore> store;
  ItemEnv env;
  std::optional<OpenFile::UploadTurn> turn;
  std::vector<std::string> refusals;
};

TEST_F(ItemStateTest, EveryEventMovesAsTheTableSaysOrIsRefusedAloud) {
  int allowed = 0, refused = 0;
  for (std::size_t si = 0; si < kItemStates; ++si) {
    for (std::size_t ei = 0; ei < kItemEvents; ++ei) {
      const auto s = static_cast<ItemState>(si);
      const auto e = static_cast<ItemEvent>(ei);
      SCOPED_TRACE(std::string(name_of(e)) + " while " + std::string(name_of(s)));
      turn.reset();
      refusals.clear();
      bool last_writable = false;
      auto f = in_state(s, &last_writable);
      ASSERT_EQ(f->state(), s) << "the set-up did not reach the state";
      ASSERT_TRUE(refusals.empty()) << refusals.front();
      const std::uint64_t before = item_refusals();
      const int err = send(*f, e, last_writable);
      const ItemOutcome& o = item_outcome(s, e);
      if (o.allowed()) {
        ++allowed;
        EXPECT_TRUE(refusals.empty()) << refusals.front();
        EXPECT_EQ(item_refusals(), before);
        EXPECT_EQ(f->state(), *o.to);
      } else {
        ++refused;
        ASSERT_EQ(refusals.size(), 1u);
        EXPECT_EQ(item_refusals(), before + 1);
        // The message names the item, the event and the state.
        EXPECT_NE(refusals[0].find("id-1"), std::string::npos) << refusals[0];
        EXPECT_NE(refusals[0].find(std::string(name_of(e))), std::string::npos) << refusals[0];
        EXPECT_NE(refusals[0].find(std::string(name_of(s))), std::string::npos) << refusals[0];
        // Events that answer a program answer the table's errno.
        if (err != 0) EXPECT_EQ(err, o.refused);
        EXPECT_EQ(f->state(), s);
      }
    }
  }
  // Both kinds of cell are exercised.
  EXPECT_GT(allowed, 0);
  EXPECT_GT(refused, 0);
}

TEST_F(ItemStateTest, AnUploadCancelledForAHoldThatStoppedIsQueuedAgain) {
  bool last_writable = false;
  auto f = in_state(ItemState::uploading, &last_writable);
  // A rename's hold asks the upload to end early, and its caller is
  // interrupted before the answer: it gives the turn back at once.
  std::stop_source interrupted;
  interrupted.request_stop();
  EXPECT_FALSE(f->hold(interrupted.get_token()));
  EXPECT_TRUE(turn->job.cancel.stop_requested());
  f->unhold();
  EXPECT_EQ(f->state(), ItemState::uploading);
  // The upload ends cancelled: with no hold left to queue it, it is queued now.
  f->upload_ended(std::nullopt);
  EXPECT_TRUE(f->upload_cancelled());
  EXPECT_EQ(f->state(), ItemState::closed);
  EXPECT_TRUE(refusals.empty()) << refusals.front();
  // With a hold still there, that hold's end queues it instead.
  turn = f->begin_upload();
  ASSERT_TRUE(turn);
  // (Its own stop ends the wait should the test end early.)
  std::jthread rename([&](std::stop_token st) { EXPECT_TRUE(f->hold(st)); });
  // Bounded: a hold that never asks fails here instead of hanging.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!turn->job.cancel.stop_requested() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(turn->job.cancel.stop_requested());
  f->upload_ended(std::nullopt);
  EXPECT_FALSE(f->upload_cancelled());
  rename.join();
  EXPECT_EQ(f->state(), ItemState::held);
  EXPECT_TRUE(f->unhold());
}

TEST_F(ItemStateTest, ANewFileSavedOverAnotherTakesItsPlaceOnlyWhileHeld) {
  auto f = std::make_shared<OpenFile>("local-1", &env);
  ASSERT_EQ(f->create(meta()), 0);
  ASSERT_TRUE(f->write("saved", 5, 0));
  f->release(true);
  EXPECT_EQ(f->state(), ItemState::closed);
  ASSERT_TRUE(f->hold({}));
  ItemMeta of = meta();
  of.name = "doc.txt";
  of.base_version = "v7";
  EXPECT_TRUE(f->take_place("id-9", of));
  EXPECT_EQ(f->id(), "id-9");
  EXPECT_FALSE(f->is_new());
  EXPECT_EQ(f->base_version(), "v7");
  // Its record names it as the file it replaced: a restart sends it there.
  bool found = false;
  for (const auto& [key, fields] : journal->records())
    if (fields.at("id") == "id-9") found = fields.at("name") == "doc.txt" && fields.at("new") == "0";
  EXPECT_TRUE(found);
  // No longer new: a second save over it is not this file's to take.
  EXPECT_FALSE(f->take_place("id-10", of));
  EXPECT_TRUE(f->unhold());
}

// The contents of the copies the journal names as closed (what a restart
// sends), and how many it names as still open.
struct Named {
  std::vector<std::string> closed;
  int open = 0;
};
Named named(const Journal& journal, const ReplicaStore& store) {
  Named out;
  for (const auto& [key, fields] : journal.records()) {
    if (!key.starts_with(kUploadKeyPrefix)) continue;
    if (fields.at("closed") != "1") {
      ++out.open;
      continue;
    }
    const fs::path copy = store.work_dir() / key.substr(kUploadKeyPrefix.size());
    out.closed.push_back(fs::exists(copy) ? test::read_file(copy) : "(gone)");
  }
  return out;
}

// A writer that comes while the closed contents are being sent writes a
// copy of its own; the upload failing or ended early for a rename leaves
// the closed copy named (a kill sends it) until the writer closes its own.
TEST_F(ItemStateTest, AClosedCopyAWriterLeftOutlivesAnUploadThatDidNotLand) {
  enum class Writer { writes_during, truncates_during, writes_after };
  const struct {
    Writer writer;
    bool cancelled;
  } cases[] = {{Writer::writes_during, false},    {Writer::writes_during, true},
               {Writer::truncates_during, false}, {Writer::truncates_during, true},
               {Writer::writes_after, false},     {Writer::writes_after, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "writer " << static_cast<int>(c.writer) << (c.cancelled ? " cancelled" : " failed"));
    using M = OpenFile::Mode;
    auto f = std::make_shared<OpenFile>("id-1", &env);
    open(*f, M::truncate);
    ASSERT_TRUE(f->write("mine", 4, 0));
    f->release(true);
    auto up = f->begin_upload();
    ASSERT_TRUE(up);
    open(*f, c.writer == Writer::truncates_during ? M::truncate : M::write);
    if (c.writer == Writer::writes_during) ASSERT_TRUE(f->write("MORE", 4, 0));
    f->upload_ended(std::nullopt);
    if (c.cancelled)
      f->upload_cancelled();
    else
      f->upload_failed(EIO, reaction_to(EIO));
    if (c.writer == Writer::writes_after) ASSERT_TRUE(f->write("MORE", 4, 0));
    auto now = named(*journal, *store);
    EXPECT_EQ(now.closed, std::vector<std::string>{"mine"});
    EXPECT_EQ(now.open, 1);
    // Read in place again, the closed copy is what goes.
    EXPECT_EQ(test::read_file(up->job.contents), "mine");
    // The writer's close supersedes it.
    f->release(true);
    now = named(*journal, *store);
    const std::string theirs = c.writer == Writer::truncates_during ? "" : "MORE";
    EXPECT_EQ(now.closed, std::vector<std::string>{theirs});
    EXPECT_EQ(now.open, 0);
    EXPECT_FALSE(fs::exists(up->job.contents));
    EXPECT_TRUE(refusals.empty()) << refusals.front();
    f->drop();
  }
}

// During one upload a writer closes a copy of its own and a third opens:
// what the second closed stays named until the third closes, and the
// copy the upload read goes once it ends.
TEST_F(ItemStateTest, WhatASecondWriterClosedDuringAnUploadOutlivesAThird) {
  using M = OpenFile::Mode;
  auto f = std::make_shared<OpenFile>("id-1", &env);
  open(*f, M::truncate);
  ASSERT_TRUE(f->write("one", 3, 0));
  f->release(true);
  auto up = f->begin_upload();
  ASSERT_TRUE(up);
  open(*f, M::truncate);
  ASSERT_TRUE(f->write("two", 3, 0));
  f->release(true);
  open(*f, M::truncate);
  auto now = named(*journal, *store);
  EXPECT_EQ(now.closed, std::vector<std::string>{"two"});
  EXPECT_EQ(now.open, 1);
  f->upload_ended(std::nullopt);
  f->upload_failed(EIO, reaction_to(EIO));
  EXPECT_FALSE(fs::exists(up->job.contents));
  EXPECT_EQ(named(*journal, *store).closed, std::vector<std::string>{"two"});
  ASSERT_TRUE(f->write("three", 5, 0));
  f->release(true);
  now = named(*journal, *store);
  EXPECT_EQ(now.closed, std::vector<std::string>{"three"});
  EXPECT_EQ(now.open, 0);
  EXPECT_TRUE(refusals.empty()) << refusals.front();
}

// An fsync's upload that fails is tried again with what was fsynced, never
// with the writes made since; landed, its copy goes.
TEST_F(ItemStateTest, AnFsyncsRetrySendsWhatWasFsynced) {
  auto f = std::make_shared<OpenFile>("id-1", &env);
  open(*f, OpenFile::Mode::truncate);
  ASSERT_TRUE(f->write("synced", 6, 0));
  ASSERT_TRUE(f->ask_sync());
  auto first = f->begin_upload();
  ASSERT_TRUE(first);
  EXPECT_EQ(test::read_file(first->job.contents), "synced");
  f->upload_ended(std::nullopt);
  f->upload_failed(EIO, reaction_to(EIO));
  ASSERT_TRUE(f->write("LATER!", 6, 0));
  auto again = f->begin_upload();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->generation, first->generation);
  EXPECT_EQ(test::read_file(again->job.contents), "synced");
  f->upload_ended(again->generation);
  f->upload_landed(again->generation, "v2");
  EXPECT_FALSE(fs::exists(again->job.contents));
  // The writes since go with the close.
  f->release(true);
  auto last = f->begin_upload();
  ASSERT_TRUE(last);
  EXPECT_EQ(test::read_file(last->job.contents), "LATER!");
  EXPECT_TRUE(refusals.empty()) << refusals.front();
}

}  // namespace
}  // namespace vellora::platform::fp::fuse
