// The name rule of dropped uploads.
#include <gtest/gtest.h>

#include "src/storage/tree_upload.h"

namespace vellora::backend {
namespace {

// A lone "/" acts like an empty folder, so "a.txt" gives "/a.txt" for both. Otherwise the folder
// is used as given: "/docs/" keeps its slash and yields "/docs//a", and "docs" gains no leading
// one.
TEST(TreeUploadNames, RemoteJoin) {
  const struct {
    const char* folder;
    const char* name;
    const char* remote;
  } cases[] = {
      {"", "a.txt", "/a.txt"},   {"/", "a.txt", "/a.txt"},       {"/docs", "a.txt", "/docs/a.txt"},
      {"/docs/", "a", "/docs//a"}, {"docs", "a", "docs/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(remote_join(c.folder, c.name), c.remote) << c.folder;
}

// The last real component counts, past trailing slashes and "." parts. A path ending in ".." or
// without a component has no name, and an invalid UTF-8 byte becomes U+FFFD.
TEST(TreeUploadNames, DroppedName) {
  const struct {
    const char* path;
    std::optional<std::string> name;
  } cases[] = {
      {"/home/u/Photos", "Photos"},  {"/home/u/Photos/", "Photos"}, {"/home/u/Photos/.", "Photos"},
      {"/home/u/./a.txt", "a.txt"},  {"rel/b", "b"},                 {".DS_Store", ".DS_Store"},
      {"", std::nullopt},            {"/", std::nullopt},            {".", std::nullopt},
      {"/a/..", std::nullopt},       {"/a/../", std::nullopt},       {"//", std::nullopt},
      {"/x/bad\xff", "bad\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(dropped_name(c.path), c.name) << c.path;
}

}  // namespace
}  // namespace vellora::backend
