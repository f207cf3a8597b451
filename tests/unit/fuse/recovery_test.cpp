// What the drive could not send lands in the recovery folder under the
// drive's name and the file's place, never over another file and never
// outside the folder, and stays put when it cannot be moved.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/fuse/recovery.h"
#include "support/temp_env.h"

namespace vellora::platform::fp::fuse {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
std::string text_of(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Recovery, KeptUnderTheDriveAndPlaceNeverOverAnotherFile) {
  test::TempDir dir;
  const fs::path root = dir.path() / "Recovered";
  struct Case {
    std::string drive, path, want;
  } cases[] = {
      {"Work", "a/b/report.txt", "Work/a/b/report.txt"},
      {"Work", "a/b/report.txt", "Work/a/b/report (2).txt"},
      {"Work", "a/b/report.txt", "Work/a/b/report (3).txt"},
      // A display name with a slash and pieces that would climb out stay inside.
      {"S3 / eu", "../../etc/passwd", "S3 - eu/_../_../etc/passwd"},
      {"Work", "", "Work/_"},
      // A display name longer than a folder name may be: cut between characters.
      {std::string(254, 'x') + "\u00e9yz", "a.txt", std::string(254, 'x') + "/a.txt"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path copy = dir.path() / ("copy" + std::to_string(++n));
    put(copy, "bytes " + std::to_string(n));
    auto kept = keep_recovered(root, copy, c.drive, c.path, "the folder is gone");
    ASSERT_TRUE(kept) << c.path;
    EXPECT_EQ(kept->saved, root / c.want);
    EXPECT_EQ(text_of(kept->saved), "bytes " + std::to_string(n));
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(kept->drive, c.drive);
    EXPECT_EQ(kept->path, c.path);
    EXPECT_EQ(kept->reason, "the folder is gone");
  }
}

TEST(Recovery, ACopyThatCannotBeKeptStaysWhereItWas) {
  test::TempDir dir;
  const fs::path copy = dir.path() / "copy";
  put(copy, "keep me");
  // The root's place is a file, so no folder can be made there.
  put(dir.path() / "blocked", "");
  auto kept = keep_recovered(dir.path() / "blocked", copy, "Work", "a.txt", "refused");
  ASSERT_FALSE(kept);
  EXPECT_EQ(text_of(copy), "keep me");
}

TEST(Recovery, TheListenerHearsOfEachKeptFileOnly) {
  test::TempDir dir;
  std::vector<RecoveredFile> heard;
  set_recovery_listener([&](const RecoveredFile& kept) { heard.push_back(kept); });
  put(dir.path() / "a", "a");
  put(dir.path() / "b", "b");
  put(dir.path() / "blocked", "");
  ASSERT_TRUE(keep_recovered(dir.path() / "R", dir.path() / "a", "Work", "x/a.txt", "refused"));
  ASSERT_FALSE(keep_recovered(dir.path() / "blocked", dir.path() / "b", "Work", "b.txt", "refused"));
  set_recovery_listener(nullptr);
  ASSERT_TRUE(keep_recovered(dir.path() / "R", dir.path() / "b", "Work", "b.txt", "refused"));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].drive, "Work");
  EXPECT_EQ(heard[0].path, "x/a.txt");
  EXPECT_EQ(heard[0].reason, "refused");
  EXPECT_EQ(heard[0].saved, dir.path() / "R" / "Work" / "x" / "a.txt");
}

}  // namespace
}  // namespace vellora::platform::fp::fuse
