// drives.json: its exact bytes, what reads as a drive list, privacy of the
// app-group folder, and serialised changes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "src/appgroup/drives.h"
#include "src/appgroup/folder.h"
#include "src/mount/finder.h"
#include "support/temp_env.h"

namespace vellora::appgroup {
namespace {

namespace fs = std::filesystem;
using test::file_mode;
using test::read_file;
using test::write_file;

constexpr const char* kUrl1 = "http://127.0.0.1:50123/0123456789abcdef0123456789abcdef/";
constexpr const char* kUrl2 = "http://127.0.0.1:50999/fedcba9876543210fedcba9876543210/";

// Each test gets its own IsolatedHome, so drives_path() and group() point below a temporary home
// and no test sees another's drives.json. The group folder does not exist at the start: a test
// that plants a file by hand creates the folder first, while write_drives creates it itself.
class Drives : public ::testing::Test {
 protected:
  test::IsolatedHome home_;
  // Spelled out here instead of asking folder.h, so a changed folder name in the code under test
  // fails the path comparisons at the end.
  fs::path group() const {
    return home_.dir.path() / "Library" / "Group Containers" / "K3M9QX7T2R.net.vellora";
  }
};

TEST_F(Drives, RenderIsByteExact) {
  struct Case {
    const char* what;
    DriveMap drives;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"none", {}, "{}"},
      {"one",
       {{"c1", {"Work", kUrl1}}},
       "{\n"
       "  \"c1\": {\n"
       "    \"name\": \"Work\",\n"
       "    \"url\": \"http://127.0.0.1:50123/0123456789abcdef0123456789abcdef/\"\n"
       "  }\n"
       "}"},
      {"two, escaped and non-ASCII",
       {{"a\"id", {"Say \"hi\" \\ there", kUrl1}}, {"b", {"Müller Café ☁\t\x01", kUrl2}}},
       "{\n"
       "  \"a\\\"id\": {\n"
       "    \"name\": \"Say \\\"hi\\\" \\\\ there\",\n"
       "    \"url\": \"http://127.0.0.1:50123/0123456789abcdef0123456789abcdef/\"\n"
       "  },\n"
       "  \"b\": {\n"
       "    \"name\": \"Müller Café ☁\\t\\u0001\",\n"
       "    \"url\": \"http://127.0.0.1:50999/fedcba9876543210fedcba9876543210/\"\n"
       "  }\n"
       "}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_drives(c.drives), c.bytes) << c.what;
    // Parsing the expected bytes must give the map back, so nothing the escapes encode is lost.
    EXPECT_EQ(parse_drives(c.bytes), c.drives) << c.what;
  }
}

TEST_F(Drives, OneDriveFileHasSixLines) {
  ASSERT_TRUE(write_drives({{"c1", {"Work", kUrl1}}}));
  const std::string bytes = read_file(drives_path());
  // Six lines need only five newlines, because the closing brace ends the file without one.
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 5);
  EXPECT_NE(bytes.back(), '\n');
}

TEST_F(Drives, InvalidUtf8IsWrittenAsReplacement) {
  // One bad byte must not make the extension reject every drive.
  const std::string bytes = render_drives({{"c1", {"bad\xff", kUrl1}}});
  auto back = parse_drives(bytes);
  ASSERT_TRUE(back);
  // The byte 0xFF never occurs in valid UTF-8 and parse_drives refuses a text holding it, so
  // rendering has to put U+FFFD (EF BF BD) in its place.
  EXPECT_EQ(back->at("c1").name, "bad\xEF\xBF\xBD");
}

TEST_F(Drives, ParseAcceptsOnlyDriveLists) {
  struct Case {
    const char* text;
    std::optional<DriveMap> want;
  };
  const Drive d{"n", "u"};
  // Unknown members are skipped at any depth, even when they contain a "name" or "url" of their
  // own. A repeated drive id takes the later record ("old" gives way to "n"), but a repeated field
  // inside one drive refuses the text. One broken drive refuses the whole list: a valid "a" does
  // not survive a "b" without a url.
  const std::vector<Case> cases = {
      {"{}", DriveMap{}},
      {" \n\t{} \n", DriveMap{}},
      {R"({"a":{"name":"n","url":"u"}})", DriveMap{{"a", d}}},
      {R"({"a":{"url":"u","name":"n","x":[1,{"name":2}],"y":null,"z":{"url":false}}})",
       DriveMap{{"a", d}}},
      {R"({"a":{"name":"old","url":"u"},"a":{"name":"n","url":"u"}})", DriveMap{{"a", d}}},
      {"", std::nullopt},
      {"not json", std::nullopt},
      {"[]", std::nullopt},
      {"\"text\"", std::nullopt},
      {"{} {}", std::nullopt},
      {"{} x", std::nullopt},
      {R"({"a":"u"})", std::nullopt},
      {R"({"a":[]})", std::nullopt},
      {R"({"a":{"name":"n"}})", std::nullopt},
      {R"({"a":{"url":"u"}})", std::nullopt},
      {R"({"a":{"name":1,"url":"u"}})", std::nullopt},
      {R"({"a":{"name":"n","url":null}})", std::nullopt},
      {R"({"a":{"name":"n","url":{"x":1}}})", std::nullopt},
      {R"({"a":{"name":"n","url":"u","name":"m"}})", std::nullopt},
      {R"({"a":{"name":"n","url":"u"},"b":{"name":"n"}})", std::nullopt},
      {"{\"a\":{\"name\":\"\xff\",\"url\":\"u\"}}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_drives(c.text), c.want) << c.text;
}

TEST_F(Drives, UnreadableOrInvalidFileReadsAsEmpty) {
  // read_drives returns a plain map, so a failed read looks the same as an empty list; only
  // parse_drives tells the two apart, with nullopt.
  EXPECT_TRUE(read_drives().empty());  // missing, folder too

  ASSERT_TRUE(write_drives({{"c1", {"Work", kUrl1}}}));
  ASSERT_EQ(read_drives().size(), 1u);

  write_file(drives_path(), R"({"c1":{"name":"Work"}})");
  EXPECT_TRUE(read_drives().empty());

  // The file has to go first, since a directory cannot be created under a name a regular file
  // holds.
  fs::remove(drives_path());
  fs::create_directory(drives_path());  // exists, but cannot be read as a file
  EXPECT_TRUE(read_drives().empty());
}

TEST_F(Drives, InvalidFileIsReplacedByTheNextDrive) {
  fs::create_directories(group());
  write_file(drives_path(), "garbage");
  // The change starts from what read_drives makes of the garbage, an empty list, so the result
  // holds c2 alone.
  ASSERT_TRUE(put_drive("c2", {"Home", kUrl2}));
  EXPECT_EQ(read_drives(), (DriveMap{{"c2", {"Home", kUrl2}}}));
}

TEST_F(Drives, FolderAndFileArePrivate) {
  // An older folder with wider bits, and a stale temporary file, are narrowed.
  fs::create_directories(group());
  ::chmod(group().c_str(), 0755);
  // If a write reused this file with its mode unchanged, drives.json would end up 0644 and fail
  // the 0600 check below.
  write_file(group() / "drives.tmp", "stale");
  ::chmod((group() / "drives.tmp").c_str(), 0644);

  ASSERT_TRUE(put_drive("c1", {"Work", kUrl1}));
  EXPECT_EQ(file_mode(group()), 0700u);
  EXPECT_EQ(file_mode(drives_path()), 0600u);
  EXPECT_FALSE(fs::exists(group() / "drives.tmp"));
}

TEST_F(Drives, RemovingAnAbsentDriveDoesNotRewrite) {
  fs::create_directories(group());
  // Valid, but not in the form this module writes: a rewrite would show.
  const std::string odd = R"({"c1":{"name":"Work","url":"u1"}, "c2":{"name":"Home","url":"u2"}})";
  write_file(drives_path(), odd);
  remove_drive("nope");
  EXPECT_EQ(read_file(drives_path()), odd);

  // c1 is present, so this time the file is rewritten, and c2 comes out in the rendered form
  // instead of the odd spacing.
  remove_drive("c1");
  EXPECT_EQ(read_file(drives_path()), render_drives({{"c2", {"Home", "u2"}}}));
  // Removing the last drive leaves an empty object, not a missing file.
  remove_drive("c2");
  EXPECT_EQ(read_file(drives_path()), "{}");
}

TEST_F(Drives, MissingFileIsNotCreatedByRemove) {
  remove_drive("c1");
  EXPECT_FALSE(fs::exists(drives_path()));
}

TEST_F(Drives, ConcurrentChangesAreNotLost) {
  // Half the threads add drives, the other half remove drives that were there;
  // interleaved read-modify-writes would resurrect or lose entries.
  DriveMap start;
  for (int i = 0; i < 16; ++i) start["old" + std::to_string(i)] = {"Old", kUrl2};
  ASSERT_TRUE(write_drives(start));

  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    // The index is captured by value because the loop changes it while the threads run. A failed
    // ASSERT_TRUE returns from the lambda only, so the test still reaches the joins.
    threads.emplace_back([i] { ASSERT_TRUE(put_drive("new" + std::to_string(i), {"New", kUrl1})); });
    threads.emplace_back([i] { remove_drive("old" + std::to_string(i)); });
  }
  for (auto& t : threads) t.join();

  DriveMap want;
  for (int i = 0; i < 16; ++i) want["new" + std::to_string(i)] = {"New", kUrl1};
  // The whole map is compared: a lost put would show as a missing "new" entry, a lost removal as a
  // surviving "old" one.
  EXPECT_EQ(read_drives(), want);
}

TEST_F(Drives, WriteFailureIsTheSystemText) {
  // Only the parent is created, which leaves the group folder's own name free for the regular
  // file.
  fs::create_directories(group().parent_path());
  write_file(group(), "a file where the folder should be");
  auto put = put_drive("c1", {"Work", kUrl1});
  ASSERT_FALSE(put);
  // Using a regular file as a folder fails with ENOTDIR, and the error is that system text alone,
  // with no path or prefix added.
  EXPECT_EQ(put.error(), "Not a directory");
}

TEST_F(Drives, QuitMarkerLivesInTheGroupFolder) {
  EXPECT_EQ(appgroup::quit_marker_path(), group() / "quit");
  EXPECT_EQ(drives_path(), group() / "drives.json");
}

}  // namespace
}  // namespace vellora::appgroup
