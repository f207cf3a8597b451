// The presenter's inode table on its own: lookups in a big folder never copy
// or walk its listing, forgotten nodes go (the table shrinks back), an
// enumeration older than a local change is not installed, concurrent misses
// share one enumeration, and items made here survive a new listing.
#include <gtest/gtest.h>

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
  t.put_child(kRootIno, file_item(std::string(kLocalIdPrefix) + "1", "new.txt"));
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
  EXPECT_EQ(t.listing(kRootIno, now)->children.size(), 2u);  // f0 and the 255-byte name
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

}  // namespace
}  // namespace vellora::platform::fp::fuse
