// The local side of tree downloads: the exclusive creation of free names and
// the refusal of an existing place, without a peer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "src/storage/free_names.h"
#include "src/storage/tree_download.h"
#include "support/temp_env.h"

namespace vellora::backend {
namespace {

namespace fs = std::filesystem;

TEST(FreeNames, TheNextNumberIsClaimedAndALinkIsNeverFollowed) {
  test::TempDir dir;
  const std::string d = dir.path().string();
  auto first = claim_free_name(d, "a.txt", false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, d + "/a.txt");
  // A folder, and a dangling link pointing out of the folder, count as taken.
  fs::create_directory(dir.path() / "a 2.txt");
  fs::create_symlink(dir.path() / "outside", dir.path() / "a 3.txt");
  auto next = claim_free_name(d, "a.txt", false);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->path, d + "/a 4.txt");
  EXPECT_FALSE(fs::exists(dir.path() / "outside"));
  EXPECT_TRUE(fs::is_regular_file(next->path));

  auto folder = claim_free_name(d, "a.txt", true);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->path, d + "/a 5.txt");
  EXPECT_TRUE(fs::is_directory(folder->path));

  // A claim goes on release; what replaced a claim stays.
  folder->release();
  EXPECT_FALSE(fs::exists(folder->path));
  test::write_file(dir.path() / "other", "someone else's");
  fs::rename(dir.path() / "other", next->path);
  next->release();
  EXPECT_EQ(test::read_file(next->path), "someone else's");

  // Another failure than "taken" ends the search at the path that failed.
  auto missing = claim_free_name(d + "/nowhere", "x", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().path, d + "/nowhere/x");
  EXPECT_EQ(missing.error().err, ENOENT);
}

// A finished file takes a name by a link: a taken name (a file, or a
// dangling link that points out of the folder) is passed over and left as
// it was; without numbering it is refused, and the file keeps its own name.
TEST(FreeNames, AFinishedFileTakesTheFirstFreeNameAndReplacesNothing) {
  test::TempDir dir;
  const std::string d = dir.path().string();
  auto finished = [&](const std::string& content) {
    const fs::path f = dir.path() / ".part";
    test::write_file(f, content);
    return f.string();
  };

  auto first = link_free_name(finished("one"), d, "a.txt", true);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, d + "/a.txt");
  EXPECT_EQ(test::read_file(*first), "one");
  EXPECT_FALSE(fs::exists(dir.path() / ".part"));

  fs::create_symlink(dir.path() / "outside", dir.path() / "a 2.txt");
  auto next = link_free_name(finished("two"), d, "a.txt", true);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, d + "/a 3.txt");
  EXPECT_EQ(test::read_file(*next), "two");
  EXPECT_EQ(test::read_file(dir.path() / "a.txt"), "one");
  EXPECT_FALSE(fs::exists(dir.path() / "outside"));

  const std::string part = finished("three");
  auto refused = link_free_name(part, d, "a.txt", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().err, EEXIST);
  EXPECT_EQ(refused.error().path, d + "/a.txt");
  EXPECT_EQ(test::read_file(dir.path() / "a.txt"), "one");
  EXPECT_EQ(test::read_file(part), "three");

  auto missing = link_free_name(part, d + "/nowhere", "x", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().err, ENOENT);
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
