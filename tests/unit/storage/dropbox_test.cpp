// The pure parts of the Dropbox provider: the header form of its JSON
// arguments, its paths, the reading of a listing page and the error kinds of
// its 409 answers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/storage/dropbox/dropbox.h"

namespace vellora {
namespace {

using Json = nlohmann::json;

// Checks the Dropbox helpers on literal input, from building a request to reading its answer.
// Arguments become header text and a start folder plus a path becomes Dropbox's path; listing
// answers become entries, and failed answers become error kinds. The listing and error tests
// include damaged input, because both readers have to give a usable result for it instead of
// throwing. No test shares state with another.
TEST(DropboxArgs, HeaderFormIsAsciiWithSortedKeys) {
  struct Case {
    Json value;
    std::string header;
  };
  const std::vector<Case> cases{
      {Json{{"path", "/caf\xc3\xa9"}}, R"({"path":"/caf\u00e9"})"},
      {Json{{"path", "/\xf0\x9f\x98\x80.txt"}}, R"({"path":"/\ud83d\ude00.txt"})"},
      {Json{{"path", "/say \"hi\"\\"}}, R"({"path":"/say \"hi\"\\"})"},
      {Json{{"path", "/a"}, {"mode", "overwrite"}, {"mute", true}},
       R"({"mode":"overwrite","mute":true,"path":"/a"})"},
      {Json{{"cursor", {{"session_id", "s"}, {"offset", 67108864}}}, {"close", false}},
       R"({"close":false,"cursor":{"offset":67108864,"session_id":"s"}})"},
      // DEL is no visible character and could not stand in a header as it is.
      {Json{{"path", "/\xe2\x82\xac\x7f"}}, R"({"path":"/\u20ac\u007f"})"},
      {Json{{"path", "/bad\xff"}}, R"({"path":"/bad\ufffd"})"},
  };
  for (const auto& c : cases) {
    const std::string got = dropbox::api_arg_json(c.value);
    EXPECT_EQ(got, c.header);
    // Where char is signed, a byte such as 0xc3 is negative and would pass the comparison without
    // the cast.
    for (char ch : got) EXPECT_LT(static_cast<unsigned char>(ch), 0x80) << got;
  }
}

TEST(DropboxPaths, StartFolderAndRoot) {
  struct Case {
    std::string start, path, item, folder;
  };
  // The two helpers differ only at the root, which is "/" as an item but an empty string as a
  // folder argument. With the start folder /Photos, "/" means that folder for both.
  const std::vector<Case> cases{
      {"/", "/", "/", ""},
      {"/", "", "/", ""},
      {"/", "/2024", "/2024", "/2024"},
      {"/", "a/b/", "/a/b", "/a/b"},
      {"/Photos", "/", "/Photos", "/Photos"},
      {"/Photos", "/2024", "/Photos/2024", "/Photos/2024"},
      {"/Photos", "2024/x.jpg", "/Photos/2024/x.jpg", "/Photos/2024/x.jpg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dropbox::item_path(c.start, c.path), c.item) << c.start << " " << c.path;
    EXPECT_EQ(dropbox::folder_arg(c.start, c.path), c.folder) << c.start << " " << c.path;
  }
}

TEST(DropboxListing, ReadsOnePage) {
  // Five of the nine entries survive. The ones with an empty, missing or non-string name and the
  // one that is no object are dropped, and the rest keep their order.
  const Json answer = Json::parse(R"({
    "entries": [
      {".tag": "file", "name": "a.txt", "size": 12, "client_modified": "2024-05-01T10:00:00Z"},
      {".tag": "folder", "name": "Docs", "size": 99},
      {".tag": "file", "name": "", "size": 1},
      {".tag": "file", "size": 1},
      {".tag": "file", "name": 7},
      "not an object",
      {".tag": "file", "name": "neg", "size": -4},
      {".tag": "file", "name": "text", "size": "12"},
      {".tag": "deleted", "name": "gone"}
    ],
    "has_more": true, "cursor": "c1"})");
  auto page = dropbox::read_page(answer, "/in/");
  // Stops the test before the indexing below could run past the end.
  ASSERT_EQ(page.entries.size(), 5u);
  EXPECT_EQ(page.entries[0], (Entry{"a.txt", "/in/a.txt", false, 12, "2024-05-01T10:00:00Z", {}}));
  // The size of 99 sent for the folder is ignored.
  EXPECT_EQ(page.entries[1], (Entry{"Docs", "/in/Docs", true, 0, {}, {}}));
  // A negative size or one sent as text counts as 0, and the entry is still listed.
  EXPECT_EQ(page.entries[2].size, 0u);
  EXPECT_EQ(page.entries[3].size, 0u);
  // A "deleted" entry is listed like the others. Its path is the given prefix plus the name, so
  // the prefix has to end with a slash.
  EXPECT_EQ(page.entries[4].path, "/in/gone");
  EXPECT_TRUE(page.has_more);
  EXPECT_EQ(page.cursor, "c1");

  // Only a JSON true sets has_more; the text "yes" does not. A missing cursor stays empty.
  auto top = dropbox::read_page(Json::parse(R"({"entries":[{".tag":"file","name":"x"}],"has_more":"yes"})"), "/");
  ASSERT_EQ(top.entries.size(), 1u);
  EXPECT_EQ(top.entries[0].path, "/x");
  EXPECT_FALSE(top.has_more);
  EXPECT_FALSE(top.cursor);
  EXPECT_TRUE(dropbox::read_page(Json::array(), "/").entries.empty());
}

TEST(DropboxErrors, KindsOfConflictSummaries) {
  struct Case {
    std::uint16_t status;
    std::string body;
    Error::Kind kind;
  };
  // The kind comes from the summary's words, not its first segment: "path/" alone leads to
  // NotFound, Exists, Invalid or Forbidden. The row that breaks off inside the JSON shows that a
  // body which no longer parses must still be understood.
  const std::vector<Case> cases{
      {409, R"({"error_summary": "path/not_found/..", "error": {".tag": "path"}})", Error::Kind::NotFound},
      {409, R"({"error_summary": "path_lookup/not_found/.", "error": {}})", Error::Kind::NotFound},
      {409, R"({"error_summary": "path/conflict/folder/..", "error": {}})", Error::Kind::Exists},
      {409, R"({"error_summary": "incorrect_offset/..", "error": {}})", Error::Kind::Conflict},
      {409, R"({"error_summary": "path/not_found/)", Error::Kind::NotFound},  // cut at 400 characters
      {409, R"({"error_summary": "path/malformed_path/..", "error": {}})", Error::Kind::Invalid},
      {409, R"({"error_summary": "path/disallowed_name/.", "error": {}})", Error::Kind::Invalid},
      {409, R"({"error_summary": "path/no_write_permission/..", "error": {}})", Error::Kind::Forbidden},
      // A 400 is a request Dropbox cannot take as it is.
      {400, "path/not_found", Error::Kind::Invalid},
      {404, "", Error::Kind::NotFound},
  };
  for (const auto& c : cases) {
    // The error is first made from the status and body, then given its finer kind. Only the kind
    // may change; the text stays the whole body for the message.
    auto e = dropbox::with_kind_of_summary(Error::api("Dropbox", c.status, c.body));
    EXPECT_EQ(e.kind, c.kind) << c.body;
    EXPECT_EQ(e.text, c.body);
  }
}

}  // namespace
}  // namespace vellora
