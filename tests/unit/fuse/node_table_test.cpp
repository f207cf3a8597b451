// The presenter's inode table on its own: lookups in a big folder never copy
// or walk its listing, forgotten nodes go (the table shrinks back), an
// enumeration older than a local change is not installed, concurrent misses
// share one enumeration, items made here survive every new listing and a
// change pass, and a child the extension names anew keeps its node.
#include <gtest/gtest.h>

#include <functional>

#include "platform/fuse/node_table.h"

namespace vellora::platform::fp::fuse {
namespace {

Item folder_item(const std::string& id, const std::string& name) {
  Item i;
  i.identifier = id;
  i.filename = name;
  i.content_type = std::string(kTypeFolder);
  return i;
}

Item file_item(const std::string& id, const std::string& name) {
  Item i;
  i.identifier = id;
  i.filename = name;
  i.content_type = "public.data";
  i.document_size = 1;
  return i;
}

std::vector<Item> files(int n, const std::string& prefix = "f") {
  std::vector<Item> out;
  for (int i = 0; i < n; ++i) out.push_back(file_item(prefix + std::to_string(i), prefix + std::to_string(i) + ".txt"));
  return out;
}

TEST(NodeTable, LookupsInABigFolderNeitherCopyNorEnumerate) {
  NodeTable t(folder_item(std::string(kRootContainer), "Root"));
  const auto now = Clock::now();
  ASSERT_TRUE(t.join_listing(kRootIno, [](int) {}));
  ASSERT_TRUE(t.install(kRootIno, files(20000), t.generation(kRootIno), now));
  t.finish_listing(kRootIno);
  for (int i = 0; i < 20000; i += 10) {
    bool known = false;
    const Item* item = t.child(kRootIno, "f" + std::to_string(i) + ".txt", now, &known);
    ASSERT_TRUE(item && known);
    Ino ino = t.note(*item, kRootIno, now);
    t.count_lookup(ino);
  }
  bool known = false;
  EXPECT_EQ(t.child(kRootIno, "missing.txt", now, &known), nullptr);
  EXPECT_TRUE(known) << "a complete listing answers a miss without asking again";
  // An older listing is not fresh: a miss it cannot answer asks again.
  EXPECT_EQ(t.child(kRootIno, "f1.txt", now + std::chrono::seconds(1), &known), nullptr);
  EXPECT_FALSE(known);
  const auto c = t.counts();
  EXPECT_EQ(c.enumerations, 1u);
  EXPECT_EQ(c.listing_copies, 0u);
  EXPECT_EQ(c.nodes, 1u + 2000u);
}

TEST(NodeTable, ForgottenNodesGoAndTheTableShrinks) {
  NodeTable t(folder_item(std::string(kRootContainer), "Root"));
  const auto now = Clock::now();
  std::vector<Ino> inos;
  for (const auto& item : files(100000)) {
    Ino ino = t.note(item, kRootIno, now);
    t.count_lookup(ino);
    t.count_lookup(ino);
    inos.push_back(ino);
  }
  Ino folder = t.note(folder_item("sub", "Sub"), kRootIno, now);
  t.count_lookup(folder);
  ASSERT_TRUE(t.install(folder, files(10, "s"), t.generation(folder), now));
  EXPECT_EQ(t.counts().nodes, 100002u);

  // Half the lookups forgotten: everything stays; an open file keeps its node.
  for (Ino ino : inos) EXPECT_FALSE(t.forget(ino, 1));
  t.open(inos[0]);
  for (Ino ino : inos) t.forget(ino, 1);
  EXPECT_EQ(t.counts().nodes, 3u);
  EXPECT_EQ(t.ino_of("f1"), 0u);
  t.close(inos[0]);
  EXPECT_EQ(t.find(inos[0]), nullptr);
  // A forgotten folder takes its listing along; the root is never forgotten.
  EXPECT_TRUE(t.forget(folder, 1));
  EXPECT_FALSE(t.forget(kRootIno, 100));
  EXPECT_EQ(t.counts().nodes, 1u);
  EXPECT_EQ(t.counts().listings, 0u);
  // Known again by its identifier, under a new inode.
  Ino again = t.note(files(2)[1], kRootIno, now);
  EXPECT_NE(again, inos[1]);
  EXPECT_EQ(t.ino_of("f1"), again);
}

TEST(NodeTable, AnEnumerationOlderThanALocalChangeNeverUndoesIt) {
  NodeTable t(folder_item(std::string(kRootContainer), "Root"));
  const auto now = Clock::now();
  ASSERT_TRUE(t.install(kRootIno, files(3), t.generation(kRootIno), now));

  // Started before "new.txt" was made here and f2.txt removed here: its
  // answer lacks the one and still has the other.
  ASSERT_TRUE(t.join_listing(kRootIno, [](int) {}));
  const auto started = t.generation(kRootIno);
  t.pend(std::string(kRootContainer), "new.txt", file_item(std::string(kLocalIdPrefix) + "1", "new.txt"));
  t.remove_child(kRootIno, "f2.txt");
  EXPECT_TRUE(t.install(kRootIno, files(3), started, now));
  t.finish_listing(kRootIno);
  bool known = false;
  EXPECT_NE(t.child(kRootIno, "new.txt", now, &known), nullptr);
  EXPECT_EQ(t.child(kRootIno, "f2.txt", now, &known), nullptr);
  EXPECT_TRUE(known);

  // A listing asked after the changes keeps the item made here (the origin
  // does not have it yet) and drops what the origin no longer has.
  EXPECT_TRUE(t.install(kRootIno, files(1), t.generation(kRootIno), now));
  EXPECT_NE(t.child(kRootIno, "new.txt", now, &known), nullptr);
  EXPECT_EQ(t.child(kRootIno, "f1.txt", now, &known), nullptr);
  EXPECT_TRUE(known);

  // One started before a change pass dropped the listing is not installed.
  const auto before_pass = t.generation(kRootIno);
  t.drop_listing(kRootIno);
  EXPECT_FALSE(t.install(kRootIno, files(3), before_pass, now));
  EXPECT_EQ(t.listing(kRootIno, now), nullptr);

  // Names that are no single path piece (or too long) are not shown.
  auto odd = files(1);
  odd.push_back(file_item("x1", "a/b"));
  odd.push_back(file_item("x2", ".."));
  odd.push_back(file_item("x3", std::string(256, 'n')));
  odd.push_back(file_item("x4", std::string(255, 'n')));
  EXPECT_TRUE(t.install(kRootIno, odd, t.generation(kRootIno), now));
  // f0, the 255-byte name and new.txt, still pending here.
  EXPECT_EQ(t.listing(kRootIno, now)->children.size(), 3u);
}

TEST(NodeTable, ConcurrentMissesShareOneEnumeration) {
  NodeTable t(folder_item(std::string(kRootContainer), "Root"));
  std::vector<int> answered;
  EXPECT_TRUE(t.join_listing(kRootIno, [&](int e) { answered.push_back(e); }));
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(t.join_listing(kRootIno, [&](int e) { answered.push_back(e); }));
  EXPECT_EQ(t.counts().enumerations, 1u);
  for (auto& w : t.finish_listing(kRootIno)) w(EIO);
  EXPECT_EQ(answered, std::vector<int>(21, EIO));
  // The next miss starts a new one.
  EXPECT_TRUE(t.join_listing(kRootIno, [](int) {}));
  EXPECT_EQ(t.counts().enumerations, 2u);
}

TEST(NodeTable, ItemsGoneAtTheOriginLeaveEveryListingThatHoldsThem) {
  NodeTable t(folder_item(std::string(kRootContainer), "Root"));
  const auto now = Clock::now();
  Ino sub = t.note(folder_item("sub", "Sub"), kRootIno, now);
  ASSERT_TRUE(t.install(kRootIno, files(3), 0, now));
  ASSERT_TRUE(t.install(sub, files(3, "s"), 0, now));
  auto gone = t.remove_listed({"f1", "s2", "unknown"});
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(gone, (std::vector<std::pair<Ino, std::string>>{{kRootIno, "f1.txt"}, {sub, "s2.txt"}}));
  bool known = false;
  EXPECT_EQ(t.child(kRootIno, "f1.txt", now, &known), nullptr);
  EXPECT_TRUE(known);
}

TEST(NodeTable, PendingItemsShowWhateverTheOriginListsUntilSettled) {
  NodeTable t(folder_item(std::string(kRootContainer), "Root"));
  const auto now = Clock::now();
  Ino sub = t.note(folder_item("sub", "Sub"), kRootIno, now);
  t.count_lookup(sub);
  ASSERT_TRUE(t.install(sub, files(2, "s"), t.generation(sub), now));
  const Item made = file_item(std::string(kLocalIdPrefix) + "1", "made.txt");
  t.pend("sub", "made.txt", made);
  t.pend("sub", "s0.txt", std::nullopt);  // removed here, not yet at the origin
  EXPECT_TRUE(t.has_pending("sub"));
  EXPECT_FALSE(t.has_pending(std::string(kRootContainer)));

  auto shown = [&](const std::string& name) {
    bool known = false;
    const Item* item = t.child(sub, name, now, &known);
    EXPECT_TRUE(known) << name;
    return item != nullptr;
  };
  struct Step {
    const char* what;
    std::function<void()> run;
  } steps[] = {
      {"a listing asked after the change", [&] { ASSERT_TRUE(t.install(sub, files(2, "s"), t.generation(sub), now)); }},
      {"a change pass dropped the listing",
       [&] {
         t.drop_listing(sub);
         ASSERT_TRUE(t.install(sub, files(3, "s"), t.generation(sub), now));
       }},
      {"the folder's node was forgotten and known again",
       [&] {
         ASSERT_TRUE(t.forget(sub, 1));
         sub = t.note(folder_item("sub", "Sub"), kRootIno, now);
         t.count_lookup(sub);
         ASSERT_TRUE(t.install(sub, files(3, "s"), t.generation(sub), now));
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
    EXPECT_TRUE(shown("made.txt"));
    EXPECT_FALSE(shown("s0.txt"));
    EXPECT_TRUE(shown("s1.txt"));
  }
  // The folder taking a new identifier keeps what is pending in it.
  t.rekey(sub, "sub2");
  EXPECT_TRUE(t.has_pending("sub2"));
  t.unpend("sub2", "made.txt");
  t.unpend("sub2", "s0.txt");
  EXPECT_FALSE(t.has_pending("sub2"));
  ASSERT_TRUE(t.install(sub, files(1, "s"), t.generation(sub), now));
  EXPECT_FALSE(shown("made.txt"));
  EXPECT_TRUE(shown("s0.txt"));
}

TEST(NodeTable, AChildNamedAnewKeepsItsNode) {
  NodeTable t(folder_item(std::string(kRootContainer), "Root"));
  const auto now = Clock::now();
  Ino moved = t.note(file_item("m", "moved.txt"), kRootIno, now);
  Ino folder = t.note(folder_item("d", "D"), kRootIno, now);
  Ino other = t.note(file_item("o", "other.txt"), kRootIno, now);
  Ino inner = t.note(file_item("i", "inner.txt"), folder, now);
  for (Ino ino : {moved, folder, other, inner}) t.count_lookup(ino);
  t.note_moved("m");
  EXPECT_TRUE(t.take_moved("m"));
  EXPECT_FALSE(t.take_moved("m")) << "taken once";

  // Without a reason to, a new identifier under a known name is another item.
  ASSERT_TRUE(t.install(kRootIno, {file_item("x", "other.txt")}, t.generation(kRootIno), now));
  EXPECT_EQ(t.ino_of("o"), other);

  std::vector<NodeTable::Rekeyed> rekeyed;
  t.reidentify(kRootIno);
  ASSERT_TRUE(t.install(kRootIno,
                        {file_item("m2", "moved.txt"), folder_item("d2", "D"), file_item("o", "other.txt")},
                        t.generation(kRootIno), now, &rekeyed));
  EXPECT_EQ(t.ino_of("m2"), moved);
  EXPECT_EQ(t.ino_of("d2"), folder);
  EXPECT_EQ(t.ino_of("o"), other) << "still listed under its identifier";
  EXPECT_EQ(rekeyed.size(), 2u);
  // The folder's children were named anew with it: its next listing says how.
  EXPECT_EQ(t.listing(folder, Clock::time_point{}), nullptr);
  ASSERT_TRUE(t.install(folder, {file_item("i2", "inner.txt")}, t.generation(folder), now, &rekeyed));
  EXPECT_EQ(t.ino_of("i2"), inner);
  EXPECT_EQ(rekeyed.size(), 3u);
}

// A file the origin removed stays known while a program holds it; one moved
// here under its name since is the one a listing names anew, whichever
// node came first.
TEST(NodeTable, ANameKnownTwiceIsNamedAnewForTheNodeHeardOfLast) {
  for (const bool removed_first : {true, false}) {
    SCOPED_TRACE(removed_first ? "the removed node first" : "the moved node first");
    NodeTable t(folder_item(std::string(kRootContainer), "Root"));
    const auto now = Clock::now();
    Ino removed = 0, moved = 0;
    auto make_removed = [&] {
      removed = t.note(file_item("gone", "a.txt"), kRootIno, now);
      t.find(removed)->heard = {};  // as a change pass leaves a removed item
    };
    auto make_moved = [&] { moved = t.note(file_item("m", "a.txt"), kRootIno, now); };
    if (removed_first) {
      make_removed();
      make_moved();
    } else {
      make_moved();
      make_removed();
    }
    for (Ino ino : {removed, moved}) t.count_lookup(ino);
    std::vector<NodeTable::Rekeyed> rekeyed;
    t.reidentify(kRootIno);
    ASSERT_TRUE(t.install(kRootIno, {file_item("m2", "a.txt")}, t.generation(kRootIno), now, &rekeyed));
    EXPECT_EQ(t.ino_of("m2"), moved);
    ASSERT_EQ(rekeyed.size(), 1u);
    EXPECT_EQ(rekeyed[0].from, "m");
  }
}

}  // namespace
}  // namespace vellora::platform::fp::fuse
