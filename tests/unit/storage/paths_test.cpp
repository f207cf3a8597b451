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

TEST(BackendPaths, StripLeadingSlashesIsAViewOfTheInput) {
  std::string in = "//key";
  std::string_view out = strip_leading_slashes(in);
  EXPECT_EQ(out.data(), in.data() + 2);
}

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
  const std::uint64_t chunk = UINT64_MAX / 2 + 1;  // 2^63
  std::vector<Piece> want{{0, chunk}, {chunk, UINT64_MAX - chunk}};
  EXPECT_EQ(chunk_plan(size, chunk), want);
  EXPECT_EQ(chunk_plan(size, UINT64_MAX), (std::vector<Piece>{{0, UINT64_MAX}}));
}

TEST(BackendPaths, PercentEncode) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b/c", "a%20b%2Fc"},
      {"100%", "100%25"},
      {"\xC3\xA9", "%C3%A9"},
      {"a+b=c&d?e#f", "a%2Bb%3Dc%26d%3Fe%23f"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
      {"/dir/", "%2Fdir%2F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
    EXPECT_EQ(percent_encode_path(c.in), c.out) << c.in;
  }
}

TEST(BackendPaths, PercentEncodePiecesKeepsEverySlash) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"a b/c", "a%20b/c"},
      {"/lead//double/", "/lead//double/"},
      {"\xC3\xA9/x+y", "%C3%A9/x%2By"},
      {"///", "///"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode_pieces(c.in), c.out) << c.in;
}

TEST(BackendPaths, PercentEncodeUsesUpperCaseHexOnly) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string out = percent_encode(all);
  std::size_t encoded = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] != '%') continue;
    ++encoded;
    ASSERT_LT(i + 2, out.size());
    for (char h : {out[i + 1], out[i + 2]})
      EXPECT_TRUE((h >= '0' && h <= '9') || (h >= 'A' && h <= 'F')) << out.substr(i, 3);
  }
  EXPECT_EQ(encoded, 256u - 66u);  // 66 unreserved bytes are kept
  EXPECT_EQ(out.size(), 66u + 3 * (256u - 66u));
}

TEST(BackendPaths, NewIdIsFreshVersion4Hex) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = new_id();
    ASSERT_EQ(id.size(), 32u);
    for (char c : id) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    EXPECT_EQ(id[12], '4');
    EXPECT_TRUE(seen.insert(id).second);
  }
}

}  // namespace
}  // namespace vellora::backend
