/*
 * Checks the order of a folder listing: folders come first, then names are compared by the bytes
 * of their lower-cased form, and entries that compare equal keep the order in which they were
 * delivered. The helpers give each entry its starting index as its path, so the paths read back
 * after sorting show where everything went, even among equal names. The comparator is also tested
 * directly, since it has to agree with the sort and call neither of two tied entries smaller.
 */
#include "src/storage/listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellora::backend {
namespace {

struct Item {
  std::string name;
  bool dir;
};

// The index goes into the path because names cannot tell tied entries apart by position.
std::vector<Entry> entries(const std::vector<Item>& items) {
  std::vector<Entry> out;
  for (std::size_t i = 0; i < items.size(); ++i)
    out.push_back({items[i].name, "/" + std::to_string(i), items[i].dir, i, std::nullopt});
  return out;
}

std::vector<std::string> paths(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path);
  return out;
}

// Each case: members as delivered, and the order of their indices after sorting.
TEST(Listing, Order) {
  // In the first case the folders alpha and Zeta give /3 and /1. A.txt and a.txt then tie and stay
  // as /2 and /4, and b.txt comes last as /0. The underscore case depends on lower-casing: byte 5F
  // lies after the capital A (41) but before the small a (61).
  struct Case {
    const char* what;
    std::vector<Item> items;
    std::vector<std::string> want;
  } cases[] = {
      {"folders first, ties keep the delivered order",
       {{"b.txt", false}, {"Zeta", true}, {"A.txt", false}, {"alpha", true}, {"a.txt", false}},
       {"/3", "/1", "/2", "/4", "/0"}},
      {"prefix first", {{"a.txt", false}, {"a", false}}, {"/1", "/0"}},
      {"bytes: - before . before _",
       {{"a_b", false}, {"a.b", false}, {"a-b", false}},
       {"/2", "/1", "/0"}},
      {"underscore before letters after lower-casing",
       {{"Ax", false}, {"_x", false}},
       {"/1", "/0"}},
      {"digits are characters", {{"a9", false}, {"a10", false}}, {"/1", "/0"}},
      {"non-ASCII after ASCII",
       {{"\xC3\x89"
         "clair",
         false},
        {"zebra", false}},
       {"/1", "/0"}},
      {"full lower-casing: Ä folds to ä",
       {{"\xC3\x84"
         "b",
         false},
        {"\xC3\xA4"
         "a",
         false}},
       {"/1", "/0"}},
      {"README and readme tie",
       {{"readme", false}, {"README", false}, {"Readme", false}},
       {"/0", "/1", "/2"}},
      {"İ lowers to i + U+0307: after i and ij",
       {{"\xC4\xB0", false}, {"ij", false}, {"i", false}},
       {"/2", "/1", "/0"}},
      {"Greek capital sigma folds like small sigma",
       {{"\xCF\x83"
         "b",
         false},
        {"\xCE\xA3"
         "a",
         false}},
       {"/1", "/0"}},
      {"empty", {}, {}},
  };
  // For each neighbouring pair the later entry must not sort before the earlier one. This holds
  // for ties too, because equal entries compare false both ways.
  for (const auto& c : cases) {
    auto list = entries(c.items);
    sort_entries(list);
    EXPECT_EQ(paths(list), c.want) << c.what;
    // The comparator agrees with the sort.
    for (std::size_t i = 1; i < list.size(); ++i)
      EXPECT_FALSE(compare_entries(list[i], list[i - 1])) << c.what;
  }
}

TEST(Listing, StableForManyTies) {
  // Long lists too (past any small-list special case) keep ties in order.
  std::vector<Item> items;
  // Every third entry is a folder, which gives 67 folders and 133 files. Both groups mix the two
  // spellings, so a sort that looked at case would break up the index order.
  for (int i = 0; i < 200; ++i) items.push_back({i % 2 ? "Same" : "same", i % 3 == 0});
  auto list = entries(items);
  sort_entries(list);
  std::vector<int> dirs, files;
  // The number after the slash is the starting index, so a rising sequence within a group means
  // that no tie was swapped.
  for (const auto& e : list) (e.is_dir ? dirs : files).push_back(std::stoi(e.path.substr(1)));
  ASSERT_EQ(dirs.size() + files.size(), 200u);
  EXPECT_TRUE(std::is_sorted(dirs.begin(), dirs.end()));
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end()));
  // Rising indices in each group do not show that the groups are apart, so the two ends are
  // checked as well.
  EXPECT_TRUE(list.front().is_dir);
  EXPECT_FALSE(list.back().is_dir);
}

TEST(Listing, PermissionsPlayNoPart) {
  // The folder has the later name, so only its kind can put it first. The two files differ in case
  // and permissions alone and must tie.
  Entry dir{"z", "/z", true, 0, {}, "drwxr-xr-x"};
  Entry file{"a", "/a", false, 0, {}, "-rw-r--r--"};
  Entry upper{"A", "/A", false, 0, {}, {}};
  EXPECT_TRUE(compare_entries(dir, file));
  EXPECT_FALSE(compare_entries(file, dir));
  EXPECT_FALSE(compare_entries(file, upper));
  EXPECT_FALSE(compare_entries(upper, file));

  std::vector<Entry> list{file, upper, dir};
  // The folder moves from last to first, while the tied files stay in the order given.
  sort_entries(list);
  EXPECT_EQ(list[0].path, "/z");
  EXPECT_EQ(list[1].path, "/a");
  EXPECT_EQ(list[2].path, "/A");
}

}  // namespace
}  // namespace vellora::backend
