// The replica store on its own: one fetch of a version at a time (the others
// wait for it, a stopped waiter leaves), replicas no one holds go least
// recently used first once replicas and working copies pass the budget, and
// working copies are counted but never evicted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "platform/fuse/replica_store.h"
#include "support/temp_env.h"

namespace vellora::platform::fp::fuse {
namespace {

namespace fs = std::filesystem;

fs::path replica_with(ReplicaStore& s, const std::string& contents) {
  fs::path f = s.new_replica_file();
  test::write_file(f, contents);
  return f;
}

std::set<std::string> names_of(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Until the store has `n` askers waiting, or a generous limit passes.
bool until_waiting(const ReplicaStore& store, std::size_t n) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (store.waiting() != n) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(ReplicaStore, OneFetchOfAVersionAtATime) {
  test::TempDir dir;
  auto s = ReplicaStore::open({dir.path() / "store", 1 << 20, 0}, {});
  ASSERT_TRUE(s) << s.error();
  ReplicaStore& store = **s;
  fs::path file;
  ASSERT_EQ(store.acquire("k", {}, &file), ReplicaStore::Turn::fetch);
  // A second asker waits for the fetch under way, however long it takes; a
  // stopped one leaves without a turn.
  ReplicaStore::Turn second{};
  fs::path second_file;
  std::atomic<bool> second_back{false};
  std::thread waiter([&] {
    second = store.acquire("k", {}, &second_file);
    second_back = true;
  });
  EXPECT_TRUE(until_waiting(store, 1));
  std::stop_source stop;
  std::thread quitter([&] {
    fs::path f;
    EXPECT_EQ(store.acquire("k", stop.get_token(), &f), ReplicaStore::Turn::stopped);
  });
  EXPECT_TRUE(until_waiting(store, 2));
  stop.request_stop();
  quitter.join();
  EXPECT_TRUE(until_waiting(store, 1));
  EXPECT_FALSE(second_back) << "the second asker did not wait for the fetch";
  store.fetched("k", "k", replica_with(store, "contents"), true);
  waiter.join();
  EXPECT_EQ(second, ReplicaStore::Turn::held);
  EXPECT_EQ(test::read_file(second_file), "contents");
  EXPECT_EQ(store.waiting(), 0u);
  // A fetch that failed lets the next asker fetch.
  ASSERT_EQ(store.acquire("other", {}, &file), ReplicaStore::Turn::fetch);
  store.fetched("other", "other", std::nullopt, false);
  EXPECT_EQ(store.acquire("other", {}, &file), ReplicaStore::Turn::fetch);
}

TEST(ReplicaStore, WorkingCopiesCountAndReplicasGoLeastRecentlyUsedFirst) {
  test::TempDir dir;
  auto s = ReplicaStore::open({dir.path() / "store", 10, 0}, {});
  ASSERT_TRUE(s);
  ReplicaStore& store = **s;
  fs::path f;
  for (const std::string key : {"a", "b"}) {
    ASSERT_EQ(store.acquire(key, {}, &f), ReplicaStore::Turn::fetch);
    store.fetched(key, key, replica_with(store, "4444"), false);
  }
  EXPECT_EQ(store.usage().replicas, 8u);
  ASSERT_EQ(store.acquire("a", {}, &f), ReplicaStore::Turn::held);  // a is used, b is older
  store.release("a");
  // A working copy of 5 bytes: over the budget, the replica used longest ago goes.
  const fs::path work = store.new_work_file();
  test::write_file(work, "55555");
  store.track_work(work, 5);
  EXPECT_EQ(store.usage().replicas, 4u);
  EXPECT_EQ(store.acquire("b", {}, &f), ReplicaStore::Turn::fetch);
  store.fetched("b", "b", std::nullopt, false);
  // Working copies alone past the budget: replicas go, working copies stay.
  store.track_work(work, 50);
  EXPECT_EQ(store.usage().replicas, 0u);
  EXPECT_EQ(store.usage().work, 50u);
  EXPECT_TRUE(fs::exists(work));
  // Once filed, the working copy is the replica of its version.
  store.adopt("w", work);
  EXPECT_EQ(store.usage().work, 0u);
  EXPECT_FALSE(fs::exists(work));
}

TEST(ReplicaStore, ANewStartKeepsOnlyTheWorkingCopiesItIsToldOf) {
  test::TempDir dir;
  fs::path kept, dropped, replica;
  {
    auto s = ReplicaStore::open({dir.path() / "store", 1 << 20, 0}, {});
    ASSERT_TRUE(s);
    kept = (*s)->new_work_file();
    dropped = (*s)->new_work_file();
    replica = replica_with(**s, "r");
    test::write_file(kept, "pending");
    test::write_file(dropped, "nobody's");
  }
  auto s = ReplicaStore::open({dir.path() / "store", 1 << 20, 0}, {kept.filename().string()});
  ASSERT_TRUE(s);
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(dropped));
  EXPECT_FALSE(fs::exists(replica));
  EXPECT_EQ((*s)->usage().work, 7u);
}

// After a damaged journal the copies it no longer names are the caller's to
// keep for the user, not deleted; what is not a working copy of the store
// goes either way, a link without what it points at.
TEST(ReplicaStore, CopiesTheJournalNoLongerNamesStayForTheCallerWhenAsked) {
  test::TempDir dir;
  const fs::path outside = dir.path() / "outside.txt";
  test::write_file(outside, "someone else's");
  fs::path kept, unnamed;
  auto leave = [&] {
    auto s = ReplicaStore::open({dir.path() / "store", 1 << 20, 0}, {});
    ASSERT_TRUE(s);
    kept = (*s)->new_work_file();
    unnamed = (*s)->new_work_file();
    test::write_file(kept, "pending");
    test::write_file(unnamed, "closed, its record lost");
    test::write_file(fs::path(kept) += ".up", "an upload's snapshot");
    fs::create_symlink(outside, (*s)->work_dir() / "wlink");
    fs::create_directory((*s)->work_dir() / "wfolder");
  };
  leave();
  std::vector<fs::path> listed;
  auto s = ReplicaStore::open({dir.path() / "store", 1 << 20, 0}, {kept.filename().string(), "wlink"}, &listed);
  ASSERT_TRUE(s);
  EXPECT_EQ(listed, std::vector<fs::path>{unnamed});
  EXPECT_EQ(test::read_file(unnamed), "closed, its record lost");
  EXPECT_EQ(test::read_file(kept), "pending");
  EXPECT_EQ((*s)->usage().work, 7u);  // the unnamed copy is not the store's to count
  EXPECT_EQ(test::read_file(outside), "someone else's");
  EXPECT_EQ(names_of((*s)->work_dir()), (std::set<std::string>{kept.filename().string(), unnamed.filename().string()}));
  // Not asked: it goes, as before.
  s->reset();
  auto again = ReplicaStore::open({dir.path() / "store", 1 << 20, 0}, {kept.filename().string()});
  ASSERT_TRUE(again);
  EXPECT_EQ(names_of((*again)->work_dir()), std::set<std::string>{kept.filename().string()});
}

}  // namespace
}  // namespace vellora::platform::fp::fuse
