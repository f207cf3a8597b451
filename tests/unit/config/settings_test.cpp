/*
 * Tests how the memory limit is read, changed, shared and reported. Loading is lenient: values
 * outside 128 to 4096 are pulled to the nearest bound and unreadable files give 512, whereas
 * setting refuses such input with an error. A successful set writes the file in the data
 * directory, then updates the live limit and a copy in the group folder. The live limit belongs to
 * the process and outlives a test's temporary home, so tests that depend on it set it first and
 * put it back afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "src/appgroup/folder.h"
#include "src/appgroup/memory_limit.h"
#include "src/mount/finder.h"
#include "src/config/settings.h"
#include "support/temp_env.h"

namespace vellora::settings {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUnreadable = "vellora settings: settings.json unreadable, using defaults: ";
constexpr const char* kRangeError = "The memory limit must be between 128 and 4096 MB.";

// Spelled out here and not taken from appgroup::group_dir(), so that the tests can check that
// function against an independent value.
fs::path group_dir_of(const test::IsolatedHome& home) {
  return home.dir.path() / "Library" / "Group Containers" / "K3M9QX7T2R.net.vellora";
}

// Lays the live limit back to a known value (it is process-wide) and drops the
// copy that this writes.
void reset_live_limit(const test::IsolatedHome& home, std::uint32_t value = appgroup::kDefaultMemoryMb) {
  // Needs the temporary home to be alive, because the copy goes to a folder below the current
  // HOME.
  apply_and_share(value);
  fs::remove(group_dir_of(home) / "settings.json");
}

TEST(Finder, GroupFolderFollowsHome) {
  test::IsolatedHome home;
  EXPECT_EQ(appgroup::group_dir(), group_dir_of(home));
  EXPECT_EQ(appgroup::quit_marker_path(), group_dir_of(home) / "quit");
  test::TempDir other;
  // The second path must follow the new HOME at once, which shows that the folder is worked out on
  // each call and not remembered.
  test::ScopedEnv env("HOME", other.path().string());
  EXPECT_EQ(appgroup::quit_marker_path(),
            other.path() / "Library" / "Group Containers" / "K3M9QX7T2R.net.vellora" / "quit");
}

TEST(Finder, GroupFolderIsMadePrivate) {
  test::IsolatedHome home;
  ASSERT_TRUE(appgroup::ensure_group_dir().has_value());
  EXPECT_EQ(test::file_mode(group_dir_of(home)), 0700u);
  // A folder that already exists is tightened as well, from 0755 back to 0700, not just one that
  // was newly made.
  ASSERT_EQ(::chmod(group_dir_of(home).c_str(), 0755), 0);
  ASSERT_TRUE(appgroup::ensure_group_dir().has_value());
  EXPECT_EQ(test::file_mode(group_dir_of(home)), 0700u);
}

TEST(Settings, FileTextIsPrettyWithoutFinalNewline) {
  EXPECT_EQ(to_json(512), "{\n  \"memory_limit_mb\": 512\n}");
  // 2 characters for the brace and newline, 24 for the indented member and 2 for the end give 28,
  // which leaves no room for a final newline.
  EXPECT_EQ(to_json(512).size(), 28u);
  EXPECT_EQ(to_json(4096), "{\n  \"memory_limit_mb\": 4096\n}");
}

// Clamping applies only to numbers that parse as u32: 100 and 0 become 128, and 99999 becomes
// 4096. The value -5 is not raised to 128, because the reader refuses it and the default of 512 is
// used. A refused text is logged, while a missing file and one that is not UTF-8 give the default
// silently.
TEST(Settings, Load) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    std::uint32_t limit;
    bool logged;
  } cases[] = {
      {"missing file", std::nullopt, 512, false},
      {"in range", R"({"memory_limit_mb": 1024})", 1024, false},
      {"below the range", R"({"memory_limit_mb": 100})", 128, false},
      {"above the range", R"({"memory_limit_mb": 99999})", 4096, false},
      {"zero", R"({"memory_limit_mb": 0})", 128, false},
      {"empty object", "{}", 512, false},
      {"unknown key kept", R"({"memory_limit_mb": 700, "theme": "dark"})", 700, false},
      {"whitespace around", " \n{ \"memory_limit_mb\" : 300 }\n\t", 300, false},
      {"our own file form", "{\n  \"memory_limit_mb\": 2048\n}", 2048, false},
      {"array form", "[640]", 640, false},
      {"empty file", "", 512, true},
      {"negative", R"({"memory_limit_mb": -5})", 512, true},
      {"fraction", R"({"memory_limit_mb": 512.0})", 512, true},
      {"string", R"({"memory_limit_mb": "512"})", 512, true},
      {"beyond 32 bits", R"({"memory_limit_mb": 4294967296})", 512, true},
      {"duplicate key", R"({"memory_limit_mb": 256, "memory_limit_mb": 300})", 512, true},
      {"trailing text", R"({"memory_limit_mb": 256} x)", 512, true},
      {"not utf-8", "{\"memory_limit_mb\": 256, \"x\": \"\xff\"}", 512, false},
  };
  for (const auto& c : cases) {
    test::IsolatedHome home;
    fs::create_directories(home.data_dir());
    if (c.file) test::write_file(home.data_dir() / "settings.json", *c.file);
    testing::internal::CaptureStderr();
    const std::uint32_t got = load(home.data_dir());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.limit) << c.name;
    if (c.logged) {
      // Searching backwards from position 0 can match only at the start, so this tests for the
      // prefix.
      EXPECT_EQ(err.rfind(kUnreadable, 0), 0u) << c.name << ": " << err;
      // The extra 1 stands for the newline; anything beyond it is the reader's error text.
      EXPECT_GT(err.size(), std::string(kUnreadable).size() + 1) << c.name << ": no error text";
      // The first newline must be the last character, so the log entry is a single line.
      EXPECT_EQ(err.find('\n'), err.size() - 1) << c.name << ": one line: " << err;
    } else {
      EXPECT_EQ(err, "") << c.name;
    }
    // A bad file is not repaired.
    if (c.file) EXPECT_EQ(test::read_file(home.data_dir() / "settings.json"), *c.file) << c.name;
    else EXPECT_FALSE(fs::exists(home.data_dir() / "settings.json")) << c.name;
  }
}

// A path that cannot be read as a file gives the default without a log line, unlike a file whose
// text is refused.
TEST(Settings, AFolderInPlaceOfTheFileIsTheDefault) {
  test::IsolatedHome home;
  fs::create_directories(home.data_dir() / "settings.json");
  testing::internal::CaptureStderr();
  EXPECT_EQ(load(home.data_dir()), 512u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Settings, GetSettingsReadsTheFileNotTheLiveValue) {
  test::IsolatedHome home;
  // 2000 differs from the default and from both file values, so an answer taken from the live
  // limit would show.
  reset_live_limit(home, 2000);
  EXPECT_EQ(get_settings(), R"({"memory_limit_mb":512})");
  test::write_file(home.data_dir() / "settings.json", R"({"memory_limit_mb": 100})");
  EXPECT_EQ(get_settings(), R"({"memory_limit_mb":128})");
  EXPECT_EQ(live_limit_mb(), 2000u);
  reset_live_limit(home);
}

TEST(Settings, SetSettingsWritesBothFilesAndTheLiveLimit) {
  // 128 and 4096 are the bounds themselves and must be accepted.
  for (std::uint32_t value : {1024u, 128u, 4096u}) {
    test::IsolatedHome home;
    reset_live_limit(home);
    const std::string arg = "{\"memory_limit_mb\":" + std::to_string(value) + "}";
    auto answer = set_settings(arg);
    ASSERT_TRUE(answer.has_value()) << value << ": " << answer.error();
    EXPECT_EQ(*answer, arg);
    const std::string want = to_json(value);
    EXPECT_EQ(test::read_file(home.data_dir() / "settings.json"), want);
    EXPECT_EQ(test::read_file(group_dir_of(home) / "settings.json"), want);
    EXPECT_EQ(test::file_mode(group_dir_of(home) / "settings.json"), 0600u);
    EXPECT_EQ(test::file_mode(group_dir_of(home)), 0700u);
    EXPECT_EQ(live_limit_mb(), value);
    EXPECT_EQ(get_settings(), arg);
    const std::string usage = memory_usage();
    // Only the end of the answer is compared, since the app_mb figure in front of it changes from
    // run to run.
    const std::string tail = ",\"limit_mb\":" + std::to_string(value) + "}";
    ASSERT_GE(usage.size(), tail.size());
    EXPECT_EQ(usage.substr(usage.size() - tail.size()), tail) << usage;
    reset_live_limit(home);
  }
}

// A missing key means the default and not "leave as it is": the live limit goes from 1000 to 512,
// and the file is written accordingly.
TEST(Settings, SetSettingsWithoutTheKeyStoresTheDefault) {
  test::IsolatedHome home;
  reset_live_limit(home, 1000);
  auto answer = set_settings("{}");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, R"({"memory_limit_mb":512})");
  EXPECT_EQ(test::read_file(home.data_dir() / "settings.json"), to_json(512));
  EXPECT_EQ(live_limit_mb(), 512u);
}

// The value 100, which load() would raise to 128, is refused here, so a caller learns that its
// number was not taken. The check comes before the first write, which is why neither file nor the
// live limit may change.
TEST(Settings, SetSettingsRefusalsChangeNothing) {
  struct Case {
    const char* arg;
    std::optional<std::string> error;  // none: the reader's own text, not empty
  } cases[] = {
      {R"({"memory_limit_mb":127})", kRangeError},
      {R"({"memory_limit_mb":4097})", kRangeError},
      {R"({"memory_limit_mb":100})", kRangeError},
      {R"({"memory_limit_mb":0})", kRangeError},
      {R"({"memory_limit_mb":-5})", std::nullopt},
      {R"({"memory_limit_mb":"1024"})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    test::IsolatedHome home;
    // 777 for the live limit and 300 in the file are unlike each other and the default, so an
    // unwanted change to either is visible. This call also removes the shared copy that the check
    // below expects to be absent.
    reset_live_limit(home, 777);
    fs::create_directories(home.data_dir());
    test::write_file(home.data_dir() / "settings.json", to_json(300));
    auto answer = set_settings(c.arg);
    ASSERT_FALSE(answer.has_value()) << c.arg;
    if (c.error) EXPECT_EQ(answer.error(), *c.error) << c.arg;
    else EXPECT_FALSE(answer.error().empty()) << c.arg;
    EXPECT_EQ(test::read_file(home.data_dir() / "settings.json"), to_json(300)) << c.arg;
    EXPECT_FALSE(fs::exists(group_dir_of(home) / "settings.json")) << c.arg;
    EXPECT_EQ(live_limit_mb(), 777u) << c.arg;
    reset_live_limit(home);
  }
}

// The user's own file is written first. If that fails, the live limit and the shared copy must
// stay as they were, or the app would run with a limit that is gone after a restart.
TEST(Settings, AFailedWriteIsAnsweredAndChangesNothing) {
  test::IsolatedHome home;
  reset_live_limit(home, 777);
  // The rename over a folder fails.
  fs::create_directories(home.data_dir() / "settings.json");
  auto answer = set_settings(R"({"memory_limit_mb":1024})");
  ASSERT_FALSE(answer.has_value());
  EXPECT_NE(answer.error().find("settings.json"), std::string::npos) << answer.error();
  EXPECT_EQ(live_limit_mb(), 777u);
  EXPECT_FALSE(fs::exists(group_dir_of(home) / "settings.json"));
  reset_live_limit(home);
}

TEST(Settings, AFailedShareIsLoggedAndTheLimitStays) {
  test::IsolatedHome home;
  // A plain file where the group folder's parent should be.
  fs::create_directories(home.dir.path() / "Library");
  test::write_file(home.dir.path() / "Library" / "Group Containers", "x");
  testing::internal::CaptureStderr();
  // Sharing comes second to the limit itself: 900 takes effect although the copy cannot be
  // written, and the failure goes to stderr because the call returns nothing.
  apply_and_share(900);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(live_limit_mb(), 900u);
  const std::string prefix = "vellora settings: could not share them with the Finder extension: ";
  EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
  EXPECT_GT(err.size(), prefix.size() + 1);
  EXPECT_EQ(err.back(), '\n');
  // The blocking file has to go before the reset, which needs to create the group folder in its
  // place.
  fs::remove(home.dir.path() / "Library" / "Group Containers");
  reset_live_limit(home);
}

TEST(Settings, ApplyAndShareWritesTheCopy) {
  test::IsolatedHome home;
  testing::internal::CaptureStderr();
  apply_and_share(2048);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(live_limit_mb(), 2048u);
  EXPECT_EQ(test::read_file(group_dir_of(home) / "settings.json"), to_json(2048));
  // The data directory's file is the user's and is not touched.
  EXPECT_FALSE(fs::exists(home.data_dir() / "settings.json"));
  reset_live_limit(home);
}

// One mebibyte is 1048576 bytes, so 524288 is exactly half and rounds up to 1, while 1572863 is
// one byte short of 1.5 and stays at 1. The last row guards against overflow: adding the half to
// UINT64_MAX before shifting would wrap round to 524287 and give 0.
TEST(Settings, FootprintRoundsToTheNearestMebibyteHalvesUp) {
  struct Case {
    std::uint64_t bytes, mb;
  } cases[] = {
      {0, 0},
      {524287, 0},
      {524288, 1},
      {1048576, 1},
      {1572863, 1},
      {1572864, 2},
      {512ull << 20, 512},
      {UINT64_MAX, (UINT64_MAX >> 20) + 1},
  };
  for (const auto& c : cases) EXPECT_EQ(footprint_mb(c.bytes), c.mb) << c.bytes;
}

// A footprint that is not known is written as null, not as 0, which would read as a measurement.
// The live call must be able to measure the test process itself, so null is not accepted there.
TEST(Settings, MemoryUsageAnswer) {
  EXPECT_EQ(memory_usage_text(std::nullopt, 512), R"({"app_mb":null,"limit_mb":512})");
  EXPECT_EQ(memory_usage_text(524288, 1024), R"({"app_mb":1,"limit_mb":1024})");
  const std::string live = memory_usage();
  EXPECT_EQ(live.rfind("{\"app_mb\":", 0), 0u) << live;
  EXPECT_EQ(live.find("null"), std::string::npos) << live;
}

}  // namespace
}  // namespace vellora::settings
