// The item addresses, upload plan and folder body of the OneDrive provider.
#include <gtest/gtest.h>

#include "src/storage/api_bases.h"
#include "src/storage/onedrive/onedrive.h"

namespace vellora {
namespace {

// Checks, as plain strings, the addresses, byte ranges and folder body the provider uses with
// Graph. The address tests build on one root, and a separate test swaps the API base to show that
// the same functions follow it. For uploads, upload_pieces chooses the split and content_range
// words each piece, so the two are tested as a chain.
constexpr std::string_view kGraph = "https://graph.microsoft.com/v1.0";

TEST(OnedriveUrls, PathAndItemAddresses) {
  struct Case {
    std::string start, path, path_url, children;
  };
  const std::string root = std::string(kGraph) + "/me/drive/root";
  // The drive root is addressed without colons; any other path sits between ":/" and, when a
  // suffix follows, a closing ":". A colon inside a name must therefore be escaped as %3A, or it
  // would end the path early.
  const std::vector<Case> cases{
      {"/", "/", root, root + "/children"},
      {"/", "", root, root + "/children"},
      {"/Docs", "/", root + ":/Docs", root + ":/Docs:/children"},
      {"/Docs", "/a b", root + ":/Docs/a%20b", root + ":/Docs/a%20b:/children"},
      {"/", "/a b/", root + ":/a%20b", root + ":/a%20b:/children"},
      {"/", "/My Files/a.txt", root + ":/My%20Files/a.txt", root + ":/My%20Files/a.txt:/children"},
      {"/", "/\xc3\xa9/x#?%:", root + ":/%C3%A9/x%23%3F%25%3A", root + ":/%C3%A9/x%23%3F%25%3A:/children"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(onedrive::path_url(c.start, c.path), c.path_url) << c.start << " " << c.path;
    EXPECT_EQ(onedrive::item_url(c.start, c.path, "children"), c.children) << c.start << " " << c.path;
  }
  EXPECT_EQ(onedrive::item_url("/", "/a", "content"), root + ":/a:/content");
  EXPECT_EQ(onedrive::item_url("/", "/", "createUploadSession"), root + "/createUploadSession");
}

TEST(OnedriveUrls, FollowTheApiTable) {
  backend::ScopedApiBases bases(backend::all_at("http://127.0.0.1:1/v1.0"));
  EXPECT_EQ(onedrive::item_url("/Docs", "x", "content"), "http://127.0.0.1:1/v1.0/me/drive/root:/Docs/x:/content");
}

TEST(OnedriveUpload, PiecesAndRanges) {
  struct Case {
    std::uint64_t size;
    std::vector<std::string> ranges;  // empty: one request
  };
  // Up to 4 MiB (4194304 bytes) goes in one request, shown by an empty list; one byte more needs
  // ranges. Pieces are 10 MiB, which is 32 units of 320 KiB. Range ends are inclusive, hence
  // 10485759, and 25 MiB splits into 10, 10 and 5 MiB.
  const std::vector<Case> cases{
      {0, {}},
      {4'194'304, {}},
      {4'194'305, {"bytes 0-4194304/4194305"}},
      {10'485'760, {"bytes 0-10485759/10485760"}},
      {26'214'400,
       {"bytes 0-10485759/26214400", "bytes 10485760-20971519/26214400", "bytes 20971520-26214399/26214400"}},
  };
  for (const auto& c : cases) {
    auto pieces = onedrive::upload_pieces(c.size);
    std::vector<std::string> ranges;
    for (const auto& p : pieces) ranges.push_back(onedrive::content_range(p, c.size));
    EXPECT_EQ(ranges, c.ranges) << c.size;
    // Graph wants every piece but the last in whole units of 320 KiB.
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_EQ(pieces[i].length % 327'680, 0u) << c.size;
  }
}

TEST(OnedriveFolders, CompactSortedBody) {
  // "@" sorts before the letters, so the conflict rule comes first. Quotes are escaped, but UTF-8
  // passes through unchanged.
  EXPECT_EQ(onedrive::folder_json("a \"b\""),
            R"({"@microsoft.graph.conflictBehavior":"fail","folder":{},"name":"a \"b\""})");
  EXPECT_EQ(onedrive::folder_json("\xc3\xa9"), "{\"@microsoft.graph.conflictBehavior\":\"fail\",\"folder\":{},\"name\":\"\xc3\xa9\"}");
}

}  // namespace
}  // namespace vellora
