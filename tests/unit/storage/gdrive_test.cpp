// The pure parts of the Drive provider and the shared multipart framing and
// page guard.
#include <gtest/gtest.h>

#include "src/storage/gdrive/gdrive.h"
#include "src/storage/multipart.h"
#include "src/storage/paging.h"

namespace vellora {
namespace {

// Backslashes have to be doubled before quotes are escaped. The input \' must become \\\' : the
// backslash turns into two, and the quote then gets one of its own. In the opposite order the
// backslash added for the quote would be doubled as well, leaving the quote bare.
TEST(GdriveQuery, EscapesBackslashBeforeQuote) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"plain", "plain"}, {"it's", "it\\'s"}, {"a\\b", "a\\\\b"}, {"\\'", "\\\\\\'"}, {"", ""}};
  for (const auto& [in, out] : cases) EXPECT_EQ(gdrive::escape_query(in), out) << in;
}

TEST(GdrivePaths, SplitParent) {
  // Slashes at both ends are dropped before the cut at the last remaining slash, so //a//b// is
  // cut as a//b and gives the parent a/ and the name b; inner doubles are not merged. A parent has
  // no leading slash, except that the top is written as / itself, also for an empty path.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases{
      {"/a/b/c", "a/b", "c"}, {"a/b/c/", "a/b", "c"}, {"/c", "/", "c"}, {"c", "/", "c"},
      {"/", "/", ""},         {"", "/", ""},          {"//a//b//", "a/", "b"},
  };
  for (const auto& [path, parent, name] : cases)
    EXPECT_EQ(gdrive::split_parent(path), std::make_pair(parent, name)) << path;
}

TEST(GdrivePaths, ListableNames) {
  // Only the exact names . and .. are refused, so three dots or a leading dot pass. A slash
  // anywhere is refused, while a backslash is an ordinary character.
  for (std::string ok : {"a", "...", ".a", "a b", "\\"}) EXPECT_TRUE(backend::listable_name(ok)) << ok;
  for (std::string bad : {"", ".", "..", "a/b", "/", "a/"}) EXPECT_FALSE(backend::listable_name(bad)) << bad;
}

TEST(GdriveUpload, SessionUrlsStayOnTheUploadHost) {
  const std::string base = "https://www.googleapis.com/upload/drive/v3";
  struct Case {
    std::string location;
    bool ok;
  };
  // Scheme and host must match the base, with letter case in the host ignored. The path is not
  // compared: /upload lies outside the base path and still passes. The host is matched whole, so a
  // longer name that merely begins with it fails, as does a relative location. A raw tab in the
  // query passes, but bytes outside ASCII do not.
  const std::vector<Case> cases{
      {"https://www.googleapis.com/upload/drive/v3/files?uploadType=resumable&upload_id=x", true},
      {"https://WWW.googleapis.com/upload?x=\t1", true},
      {"https://evil.example/upload?upload_id=x", false},
      {"https://www.googleapis.com.evil.example/x", false},
      {"http://www.googleapis.com/upload", false},
      {"/upload/drive/v3/files", false},
      {"https://www.googleapis.com/\xc3\xa9", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(backend::acceptable_session_url(c.location, base), c.ok) << c.location;
}

TEST(Multipart, Framing) {
  // The file's bytes belong between head and tail. The head therefore ends with the blank line
  // that closes the file part's headers, and the tail starts with the line break that belongs to
  // the closing boundary.
  auto [head, tail] = backend::multipart_body("B", backend::TextPart{"H: 1\r\nI: 2", "meta"}, "F: 3");
  EXPECT_EQ(head, "--B\r\nH: 1\r\nI: 2\r\n\r\nmeta\r\n--B\r\nF: 3\r\n\r\n");
  EXPECT_EQ(tail, "\r\n--B--\r\n");
  auto [bare, bare_tail] = backend::multipart_body("B", std::nullopt, "F: 3");
  EXPECT_EQ(bare, "--B\r\nF: 3\r\n\r\n");
  EXPECT_EQ(bare_tail, "\r\n--B--\r\n");
  // The name goes into JSON here, not into a query, so the double quotes are escaped and the
  // apostrophe stays as it is.
  auto [drive_head, drive_tail] = gdrive::multipart_body("vellora-x", "it's \"q\"", "p1");
  EXPECT_EQ(drive_head,
            "--vellora-x\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n"
            "{\"name\":\"it's \\\"q\\\"\",\"parents\":[\"p1\"]}\r\n"
            "--vellora-x\r\nContent-Type: application/octet-stream\r\n\r\n");
  EXPECT_EQ(drive_tail, "\r\n--vellora-x--\r\n");
  EXPECT_EQ(gdrive::metadata_json("d", "root", true),
            "{\"mimeType\":\"application/vnd.google-apps.folder\",\"name\":\"d\",\"parents\":[\"root\"]}");
}

TEST(Paging, RepeatedTokensAndTheCapEndAListing) {
  backend::PageGuard guard("Box", 3);
  EXPECT_TRUE(guard.next("a"));
  auto again = guard.next("a");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().fmt(), "Box: the listing gave a page token it had given before; stopped");
  // The repeat is not the token just before it, so the guard has to remember earlier tokens too.
  // The cap of 10 is far off and cannot be what stops it.
  backend::PageGuard cycle("Box", 10);
  EXPECT_TRUE(cycle.next("a"));
  EXPECT_TRUE(cycle.next("b"));
  EXPECT_FALSE(cycle.next("a")) << "a cycle of two";
  backend::PageGuard capped("Box", 3);
  EXPECT_TRUE(capped.next("1"));
  EXPECT_TRUE(capped.next("2"));
  // The first page needs no token, so tokens 1 and 2 lead to pages 2 and 3, and a third token
  // would ask for page 4.
  auto over = capped.next("3");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().fmt(), "Box: the listing has more than 3 pages; stopped");
}

}  // namespace
}  // namespace vellora
