/*
 * Tables for the path and chunk helpers, mostly their edges: empty input, slashes only, a zero
 * chunk size and sizes near 2^64. The generated ids are random, so their test checks shape and
 * uniqueness instead of fixed values.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "src/storage/paths.h"

namespace vellora::backend {
namespace {

TEST(BackendPaths, StripLeadingSlashes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""}, {"///", ""}, {"//a//b/", "a//b/"}, {"a/", "a/"}, {"/x", "x"}, {"abc", "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_leading_slashes(c.in), c.out) << c.in;
}

// Equal addresses prove that nothing was copied, so the input must outlive the result.
TEST(BackendPaths, StripLeadingSlashesIsAViewOfTheInput) {
  std::string in = "//key";
  std::string_view out = strip_leading_slashes(in);
  EXPECT_EQ(out.data(), in.data() + 2);
}

// Slashes are trimmed only at the outer ends and at the joint: "a//" and "//b" give "/a/b", while
// "b//c" and dot segments stay as they are.
TEST(BackendPaths, JoinPath) {
  struct Case {
    std::string base, path, out;
  } cases[] = {
      {"", "", "/"},
      {"/", "///", "/"},
      {"Docs", "", "/Docs"},
      {"", "/x/y/", "/x/y"},
      {"/Docs/", "/a.txt", "/Docs/a.txt"},
      {"a//", "//b", "/a/b"},
      {"a", "b//c", "/a/b//c"},
      {"a/./b", "../c", "/a/./b/../c"},
      {"//", "x", "/x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(join_path(c.base, c.path), c.out) << "base=" << c.base << " path=" << c.path;
}

// Size 0 still gives one piece, of length 0, so an empty file has something to send. Chunk size 0
// acts as 1, which keeps the plan finite.
TEST(BackendPaths, ChunkPlan) {
  struct Case {
    std::uint64_t size, chunk;
    std::vector<Piece> plan;
  } cases[] = {
      {0, 0, {{0, 0}}},
      {0, 5, {{0, 0}}},
      {3, 10, {{0, 3}}},
      {8, 4, {{0, 4}, {4, 4}}},
      {10, 4, {{0, 4}, {4, 4}, {8, 2}}},
      {3, 0, {{0, 1}, {1, 1}, {2, 1}}},
      {1, 1, {{0, 1}}},
      {5, 5, {{0, 5}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chunk_plan(c.size, c.chunk), c.plan) << "size=" << c.size << " chunk=" << c.chunk;
  }
}

TEST(BackendPaths, ChunkPlanAtTheTopOfTheRange) {
  // Offsets near 2^64 must not wrap around.
  const std::uint64_t size = UINT64_MAX;
  // The second piece starts at 2^63 and holds 2^63 - 1 bytes; adding a full chunk to that offset
  // would wrap to 0.
  const std::uint64_t chunk = UINT64_MAX / 2 + 1;  // 2^63
  std::vector<Piece> want{{0, chunk}, {chunk, UINT64_MAX - chunk}};
  EXPECT_EQ(chunk_plan(size, chunk), want);
  EXPECT_EQ(chunk_plan(size, UINT64_MAX), (std::vector<Piece>{{0, UINT64_MAX}}));
}

TEST(BackendPaths, NewIdIsFreshVersion4Hex) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = new_id();
    ASSERT_EQ(id.size(), 32u);
    for (char c : id) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    // In a UUID written without dashes, the thirteenth digit is the version.
    EXPECT_EQ(id[12], '4');
    EXPECT_TRUE(seen.insert(id).second);
  }
}

}  // namespace
}  // namespace vellora::backend
