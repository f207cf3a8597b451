// The app-group folder as the File Provider extension reads it: the drive of
// a domain, the quit marker and the memory limit, each read afresh, with the
// neutral answer (no drive, not quit, 512 MB) for anything unreadable.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "src/appgroup/drives.h"
#include "src/appgroup/folder.h"
#include "src/appgroup/memory_limit.h"
#include "support/temp_env.h"

namespace vellora::appgroup {
namespace {

namespace fs = std::filesystem;

class SharedFiles : public testing::Test {
 protected:
  test::IsolatedHome home_;

  void put(const std::string& name, const std::string& text) {
    fs::create_directories(group_dir());
    test::write_file(group_dir() / name, text);
  }
};

TEST_F(SharedFiles, DriveListDecodesWholeOrNotAtAll) {
  put("drives.json", R"({"c1": {"name": "Work", "url": "http://127.0.0.1:1/a/"},
                         "c2": {"name": "Home", "url": "http://127.0.0.1:2/b/", "x": 1}})");
  EXPECT_EQ(drive_info("c1"), (Drive{"Work", "http://127.0.0.1:1/a/"}));
  EXPECT_EQ(drive_info("c2"), (Drive{"Home", "http://127.0.0.1:2/b/"}));
  EXPECT_FALSE(drive_info("C1"));  // exact key
  EXPECT_FALSE(drive_info("c3"));

  for (const char* bad : {
           "", "[]", "\"c1\"", "{", R"({"c1": "x"})",
           R"({"c1": {"name": "Work", "url": "http://127.0.0.1:1/a/"}, "c2": {"name": "Home"}})",
           R"({"c1": {"name": "Work", "url": "http://127.0.0.1:1/a/"}, "c2": {"name": 5, "url": "u"}})",
           R"({"c1": {"name": "Work", "url": "http://127.0.0.1:1/a/"}} x)",
           // The application's reading refuses repeated fields, and so does the
           // extension's: it is the same reading.
           R"({"c1": {"name": "Work", "name": "W", "url": "http://127.0.0.1:1/a/"}})",
           R"({"c1": {"name": "Work", "url": "http://127.0.0.1:1/a/", "url": "http://127.0.0.1:9/"}})",
           // A later record for the same drive does not hide a broken earlier one.
           R"({"c1": {"name": "Work"}, "c1": {"name": "Work", "url": "http://127.0.0.1:1/a/"}})",
           R"({"c1": ["Work", "http://127.0.0.1:1/a/"]})"}) {
    put("drives.json", bad);
    EXPECT_FALSE(drive_info("c1")) << bad;
  }

  // Far larger than any drive list: not read at all.
  put("drives.json", R"({"c1": {"name": "Work", "url": "http://127.0.0.1:1/a/", "pad": ")" +
                         std::string(5 << 20, 'x') + "\"}}");
  EXPECT_FALSE(drive_info("c1"));
  EXPECT_TRUE(read_drives().empty());
}

TEST(SharedSettings, MemoryLimitIsAnIntegerClampedTo128Through4096) {
  const std::pair<const char*, int> cases[] = {
      {R"({"memory_limit_mb": 2048, "other": true})", 2048},
      {R"({"memory_limit_mb": 100})", 128},
      {R"({"memory_limit_mb": 128})", 128},
      {R"({"memory_limit_mb": 129})", 129},
      {R"({"memory_limit_mb": -5})", 128},
      {R"({"memory_limit_mb": 10000})", 4096},
      {R"({"memory_limit_mb": 18446744073709551615})", 512},
      {R"({"memory_limit_mb": 512.5})", 512},
      {R"({"memory_limit_mb": 1024.0})", 512},
      {R"({"memory_limit_mb": "1024"})", 512},
      {R"({"memory_limit_mb": null})", 512},
      {R"({"memory_limit_mb": 1024, "memory_limit_mb": 2048})", 512},
      {R"({})", 512},
      {R"([1024])", 512},
      {"not json", 512},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(memory_limit_from(text), want) << text;
}

TEST_F(SharedFiles, ReadFromTheGroupFolderUnderHome) {
  const fs::path dir = group_dir();
  EXPECT_EQ(dir, home_.dir.path() / "Library" / "Group Containers" / "K3M9QX7T2R.net.vellora");
  EXPECT_EQ(shared_settings_path(), dir / "settings.json");

  // Nothing there yet: the neutral answers.
  EXPECT_FALSE(quit_by_user());
  EXPECT_FALSE(drive_info("c1"));
  EXPECT_EQ(read_memory_limit_mb(), 512);

  put("drives.json", R"({"c1": {"name": "W", "url": "http://127.0.0.1:9/t/"}})");
  put("settings.json", R"({"memory_limit_mb": 1024})");
  EXPECT_EQ(drive_info("c1"), (Drive{"W", "http://127.0.0.1:9/t/"}));
  EXPECT_EQ(read_memory_limit_mb(), 1024);

  // The marker counts by its existence alone, also as an empty file or a folder.
  test::write_file(quit_marker_path(), "");
  EXPECT_TRUE(quit_by_user());
  fs::remove(quit_marker_path());
  fs::create_directory(quit_marker_path());
  EXPECT_TRUE(quit_by_user());
}

}  // namespace
}  // namespace vellora::appgroup
