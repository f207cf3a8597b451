// The local side of tree downloads: the safe-name rule, numbered names and
// the exclusive creation of free names, without a peer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "src/storage/mega/mega.h"
#include "src/storage/paths.h"
#include "src/storage/tree_download.h"
#include "support/temp_env.h"

namespace vellora::backend {
namespace {

namespace fs = std::filesystem;

TEST(TreeDownloadNames, SafeNames) {
  const struct {
    std::string name;
    bool safe;
  } cases[] = {
      {"a.txt", true}, {".profile", true}, {"...", true},  {"a b", true},
      {"", false},     {".", false},       {"..", false},  {"a/b", false},
      {"/", false},    {"a\\b", false},    {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(mega::valid_name(c.name), c.safe) << c.name;
}

TEST(TreeDownloadNames, NumberedNamesSplitAtTheLastDotUnlessItLeads) {
  const struct {
    const char* name;
    std::uint64_t n;
    const char* want;
  } cases[] = {
      {"report.pdf", 2, "report 2.pdf"},
      {"photo.2024.jpg", 2, "photo.2024 2.jpg"},
      {"notes", 3, "notes 3"},
      {".profile", 2, ".profile 2"},
      {"archive.", 2, "archive 2."},
      {"a.tar.gz", 10, "a.tar 10.gz"},
  };
  for (const auto& c : cases) EXPECT_EQ(numbered_name(c.name, c.n), c.want) << c.name;
}

TEST(TreeDownloadNames, CreateFreeTakesTheNextNumberAndNeverFollowsALink) {
  test::TempDir dir;
  const std::string d = dir.path().string();
  auto first = create_free(d, "a.txt", false);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, d + "/a.txt");
  // A folder, and a dangling link pointing out of the folder, count as taken.
  fs::create_directory(dir.path() / "a 2.txt");
  fs::create_symlink(dir.path() / "outside", dir.path() / "a 3.txt");
  auto next = create_free(d, "a.txt", false);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(*next, d + "/a 4.txt");
  EXPECT_FALSE(fs::exists(dir.path() / "outside"));
  EXPECT_TRUE(fs::is_regular_file(*next));

  auto folder = create_free(d, "a.txt", true);
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, d + "/a 5.txt");
  EXPECT_TRUE(fs::is_directory(*folder));

  // Failures other than "taken" are the system's text.
  auto missing = create_free(d + "/nowhere", "x", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(TreeDownloadNames, AnExistingPlaceFailsBeforeAnythingIsAsked) {
  test::TempDir dir;
  fs::create_directory(dir.path() / "photos");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "link");
  // A client that cannot reach anything: the place is refused first.
  const Backend unused = webdav::make_client("http://127.0.0.1:9/", "", "");
  for (const char* name : {"photos", "link"}) {
    for (bool is_dir : {false, true}) {
      auto done = download_tree(unused, "/x", (dir.path() / name).string(), is_dir);
      ASSERT_FALSE(done) << name;
      EXPECT_EQ(done.error(), "File exists (os error 17)") << name;
    }
  }
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "photos"));
}

}  // namespace
}  // namespace vellora::backend
