// A drive's folder around its mount: made ready (emptied of local files,
// which move to a free "(local files)" sibling) and removed when empty.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include "platform/drive_folder.h"
#include "support/temp_env.h"

namespace vellora::platform {
namespace {

namespace fs = std::filesystem;

// Runs prepare_drive_folder and release_drive_folder on real folders below a temporary root and
// compares the whole tree afterwards. Preparing answers with the sibling that took the local
// files, with nullopt when nothing had to move, or with an error. Releasing returns nothing the
// tests look at, so only the tree shows what it did. The last test repeats both calls on a live
// tmpfs mount, where neither may touch the contents.
TEST(DriveFolder, ReadyFoldersAreEmptyAndLocalFilesMoveToAFreeSibling) {
  // The last case shows the numbering: "(local files)" is taken although it is empty and "(local
  // files 2)" holds a file, so b.txt goes to "(local files 3)" and both older siblings stay as
  // they were.
  struct Case {
    const char* what;
    std::vector<std::string> before;  // below the parent; "x/" is a folder
    std::optional<std::string> moved_to;
    std::set<std::string> after;
  } cases[] = {
      {"missing", {}, std::nullopt, {"Vellora-Work/"}},
      {"empty", {"Vellora-Work/"}, std::nullopt, {"Vellora-Work/"}},
      {"a file saved while unmounted",
       {"Vellora-Work/", "Vellora-Work/a.txt"},
       "Vellora-Work (local files)",
       {"Vellora-Work/", "Vellora-Work (local files)/", "Vellora-Work (local files)/a.txt"}},
      {"a hidden file and a folder",
       {"Vellora-Work/", "Vellora-Work/.x", "Vellora-Work/sub/"},
       "Vellora-Work (local files)",
       {"Vellora-Work/", "Vellora-Work (local files)/", "Vellora-Work (local files)/.x",
        "Vellora-Work (local files)/sub/"}},
      {"the first names taken, an empty folder among them",
       {"Vellora-Work/", "Vellora-Work/b.txt", "Vellora-Work (local files)/",
        "Vellora-Work (local files 2)/", "Vellora-Work (local files 2)/old.txt"},
       "Vellora-Work (local files 3)",
       {"Vellora-Work/", "Vellora-Work (local files)/", "Vellora-Work (local files 2)/",
        "Vellora-Work (local files 2)/old.txt", "Vellora-Work (local files 3)/",
        "Vellora-Work (local files 3)/b.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new root for each case, so siblings left by one cannot shift the numbering in the next.
    test::TempDir root;
    for (const auto& p : c.before) {
      if (p.ends_with('/'))
        fs::create_directories(root / p);
      else
        test::write_file(root / p, p);
    }
    auto ready = prepare_drive_folder(root / "Vellora-Work");
    ASSERT_TRUE(ready) << ready.error();
    // The table holds a bare name while the answer is a full path, hence the join with root.
    EXPECT_EQ(*ready, c.moved_to ? std::optional(root / *c.moved_to) : std::nullopt);
    EXPECT_EQ(test::tree_of(root.path()), c.after);
    if (c.moved_to) {
      EXPECT_EQ(test::file_mode(root / "Vellora-Work") & 0777, 0700u);
    }
  }
}

TEST(DriveFolder, AFileInThePlaceOrAMissingParentIsAnError) {
  test::TempDir root;
  test::write_file(root / "Vellora-Work", "not a folder");
  auto ready = prepare_drive_folder(root / "Vellora-Work");
  ASSERT_FALSE(ready);
  EXPECT_NE(ready.error().find("Not a directory"), std::string::npos) << ready.error();
  EXPECT_EQ(test::read_file(root / "Vellora-Work"), "not a folder");

  // The parent is not created on the way: a missing one is an error and stays missing.
  EXPECT_FALSE(prepare_drive_folder(root / "missing" / "Vellora-Work"));
  EXPECT_FALSE(fs::exists(root / "missing"));
}

TEST(DriveFolder, OnlyAnEmptyUnmountedFolderIsReleased) {
  test::TempDir root;
  fs::create_directories(root / "empty");
  fs::create_directories(root / "kept");
  test::write_file(root / "kept" / "a.txt", "a");
  release_drive_folder(root / "empty");
  release_drive_folder(root / "kept");
  release_drive_folder(root / "missing");
  EXPECT_EQ(test::tree_of(root.path()), (std::set<std::string>{"kept/", "kept/a.txt"}));

  // A live mount is neither emptied nor removed.
  fs::create_directories(root / "mounted");
  // Mounting needs privileges the test run may lack; the checks above have run by then.
  if (::mount("vellora-test", (root / "mounted").c_str(), "tmpfs", 0, nullptr) != 0)
    GTEST_SKIP() << "no tmpfs mount here";
  test::write_file(root / "mounted" / "on-the-mount.txt", "x");
  // The result is only asserted after the unmount, since a failing ASSERT here would leave the
  // mount behind.
  auto ready = prepare_drive_folder(root / "mounted");
  release_drive_folder(root / "mounted");
  EXPECT_TRUE(fs::exists(root / "mounted" / "on-the-mount.txt"));
  ::umount2((root / "mounted").c_str(), MNT_DETACH);
  ASSERT_TRUE(ready) << ready.error();
  // The folder held a file, yet nothing was moved, because that file belongs to the mount.
  EXPECT_EQ(*ready, std::nullopt);
}

}  // namespace
}  // namespace vellora::platform
