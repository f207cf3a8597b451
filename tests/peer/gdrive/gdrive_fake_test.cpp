// The Google Drive provider through the storage client against the fake:
// round trips around the one-request limit, a streamed 1 GiB file, query
// escaping, paging and its guard, names that cannot be paths, trash, copy and
// the walk's not-found sentence.
#include <algorithm>

#include "peer/gdrive/google_fixture.h"
#include "support/big_file.h"
#include "support/fake_body_checks.h"
#include "support/pattern.h"

namespace vellora {
namespace {

using test::GoogleFake;

using test::pattern;

// Keeps the order of the listing, so a comparison with a fixed vector checks the order of the
// entries as well as their names.
std::vector<std::string> names(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

using GdriveFake = GoogleFake;

// The limit is 5 MiB: 5 * 1024 * 1024 = 5'242'880 bytes still go up as one multipart request, one
// byte more makes the upload resumable. The empty file takes the multipart way too.
TEST_F(GdriveFake, RoundTripsAroundTheSingleRequestLimit) {
  Backend b = stored_backend();
  ASSERT_TRUE(backend::mkdir(b, "/docs"));
  struct Case {
    std::size_t size;
    const char* upload_kind;  // the fake's count name of the new-file upload
  };
  for (const Case c : {Case{0, "upload-multipart"}, Case{5'242'880, "upload-multipart"},
                       Case{5'242'881, "upload-resumable"}}) {
    SCOPED_TRACE(c.size);
    const std::string data = pattern(c.size);
    const std::string name = "/docs/f" + std::to_string(c.size);
    // The fake's counts add up over the whole test, so each upload is judged by the difference
    // from this snapshot. A kind that was not counted yet has no key and reads as 0.
    auto before = counts();
    // Upload from a file, then download and read it back.
    test::write_file(home_.dir / "in", data);
    ASSERT_TRUE(backend::upload(b, name, (home_.dir / "in").string()));
    EXPECT_EQ(counts().value(c.upload_kind, 0), before.value(c.upload_kind, 0) + 1);
    ASSERT_TRUE(backend::download(b, name, (home_.dir / "out").string()));
    EXPECT_EQ(test::read_file(home_.dir / "out"), data);
    auto read = backend::read_bytes(b, name);
    ASSERT_TRUE(read) << read.error().fmt();
    EXPECT_EQ(*read, data);
    // Replacing keeps the one item (no second file of that name).
    const std::string other = pattern(c.size + 3).substr(3);
    // The new content has the same length as the old but starts three bytes further into the
    // pattern, so a replacement that kept the old bytes can't pass on its size alone. For size 0
    // both are empty.
    test::write_file(home_.dir / "in", other);
    ASSERT_TRUE(backend::upload(b, name, (home_.dir / "in").string()));
    EXPECT_EQ(backend::read_bytes(b, name).value(), other);
    // Whole-file writes: new and replacing.
    ASSERT_TRUE(backend::write_bytes(b, name + ".w", data));
    ASSERT_TRUE(backend::write_bytes(b, name + ".w", other));
    EXPECT_EQ(backend::read_bytes(b, name + ".w").value(), other);
  }
  // Three sizes with two names each give six entries, although each name was written twice: a
  // replacement that made a new item would show here as a repeated name. The expected order is by
  // name.
  auto listed = backend::list(b, "/docs");
  ASSERT_TRUE(listed) << listed.error().fmt();
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"f0", "f0.w", "f5242880", "f5242880.w",
                                                      "f5242881", "f5242881.w"}));
  auto big = std::find_if(listed->begin(), listed->end(), [](auto& e) { return e.name == "f5242881"; });
  EXPECT_EQ(big->size, 5'242'881u);
  EXPECT_EQ(big->path, "/docs/f5242881");
  EXPECT_TRUE(big->modified.has_value());
}

TEST_F(GdriveFake, StreamsOneGibibyteWithinBoundedMemory) {
  Backend b = stored_backend();
  constexpr std::uint64_t kSize = 1ull << 30;
  const auto in = home_.dir / "big.in", out = home_.dir / "big.out";
  ASSERT_TRUE(test::make_sparse_file(in, kSize));
  // The peak is a high-water mark that never falls, so the difference is only what the two
  // transfers added to the highest use so far.
  const long before = test::peak_rss_kib();
  ASSERT_TRUE(backend::upload(b, "/big", in.string()));
  ASSERT_TRUE(backend::download(b, "/big", out.string()));
  const long growth = test::peak_rss_kib() - before;
  EXPECT_EQ(std::filesystem::file_size(out), kSize);
  // The marks at the start, middle and end stand for the content, which spares a comparison of the
  // whole gigabyte.
  EXPECT_EQ(test::marks_of(out, kSize), "first|middle|last|");
  // 64 * 1024 KiB are 64 MiB, a sixteenth of the file: holding the whole body in memory in either
  // direction would go far past it.
  EXPECT_LT(growth, 64 * 1024) << "peak RSS grew by " << growth << " KiB";
}

TEST_F(GdriveFake, NamesWithQuotesAndBackslashesResolve) {
  Backend b = stored_backend();
  // Quotes and backslashes have a meaning inside a Drive query string, "%25" would change if it
  // were decoded once too often, and the last name is UTF-8 beyond ASCII. Each serves as folder
  // and as file, so it is looked up both on the way and at the end of a path.
  for (std::string name : {"it's", "a\\b", "it\\'s", "x y+z%25", "\xc3\xa9t\xc3\xa9"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(backend::mkdir(b, "/" + name));
    ASSERT_TRUE(backend::write_bytes(b, "/" + name + "/" + name, "content of " + name));
    EXPECT_EQ(backend::read_bytes(b, "/" + name + "/" + name).value_or("?"), "content of " + name);
    auto inner = backend::list(b, "/" + name);
    ASSERT_TRUE(inner) << inner.error().fmt();
    EXPECT_EQ(names(*inner), std::vector<std::string>{name});
  }
}

TEST_F(GdriveFake, ListsAcrossPagesAndStopsAtARepeatedPageToken) {
  Backend b = stored_backend();
  ASSERT_TRUE(backend::mkdir(b, "/many"));
  auto folder = gdrive::resolve_id(std::get<GoogleDriveBackend>(b), "/many");
  ASSERT_TRUE(folder);
  control("plant?name=n&parent=" + *folder + "&count=1500");
  // Read after resolve_id, whose own walk would otherwise be counted with the listing's requests.
  const int lists_before = counts().value("list", 0);
  auto listed = backend::list(b, "/many");
  ASSERT_TRUE(listed) << listed.error().fmt();
  ASSERT_EQ(listed->size(), 1500u);
  EXPECT_EQ(listed->front().name, "n00000");
  EXPECT_EQ(listed->back().path, "/many/n01499");
  EXPECT_EQ(counts().value("list", 0) - lists_before, 1 /*walk*/ + 2 /*pages*/);

  // From here the fake hands out a page token again. A loop that only waits for the last page
  // would never end, so the listing has to fail as a whole instead of answering the entries it has
  // so far.
  control("repeat_pages?on=1");
  control("plant?name=m&parent=" + *folder + "&count=1500");
  auto looping = backend::list(b, "/many");
  ASSERT_FALSE(looping);
  EXPECT_EQ(looping.error().fmt(),
            "Google Drive: the listing gave a page token it had given before; stopped");
}

TEST_F(GdriveFake, NamesThatCannotBePathsAreLeftOut) {
  Backend b = stored_backend();
  ASSERT_TRUE(backend::mkdir(b, "/a"));
  ASSERT_TRUE(backend::write_bytes(b, "/a/b", "the real b"));
  // A file named "a/b" at the top would be listed as /a/b, whose walk reaches
  // the other item.
  for (const char* odd : {"a%2Fb", "..", ".", "x%2F"}) control(std::string("plant?name=") + odd);
  // The control call takes its names URL-encoded, so "a%2Fb" plants "a/b" and "x%2F" plants "x/".
  // No parent is given and the items land at the top, where only the folder "a" may be listed.
  auto top = backend::list(b, "/");
  ASSERT_TRUE(top) << top.error().fmt();
  EXPECT_EQ(names(*top), std::vector<std::string>{"a"});
  EXPECT_EQ(backend::read_bytes(b, "/a/b").value(), "the real b");
}

TEST_F(GdriveFake, DeleteMovesToTrashAndCopyDuplicates) {
  Backend b = stored_backend();
  ASSERT_TRUE(backend::mkdir(b, "/dir"));
  ASSERT_TRUE(backend::write_bytes(b, "/dir/one", "1"));
  ASSERT_TRUE(backend::copy(b, "/dir/one", "/two"));
  EXPECT_EQ(backend::read_bytes(b, "/two").value(), "1");
  // The flag is true for the folder, which still holds a file, and false for the single file.
  ASSERT_TRUE(backend::remove(b, "/dir", true));
  ASSERT_TRUE(backend::remove(b, "/two", false));
  EXPECT_TRUE(backend::list(b, "/").value().empty());
  auto items = control_json("items");
  int trashed = 0;
  // Each flag adds 0 or 1. The two are the folder and the copy; the file inside the folder adds
  // nothing, since trashing its parent does not mark it.
  for (const auto& i : items) trashed += i["trashed"].get<bool>();
  EXPECT_EQ(trashed, 2);  // kept in the trash, not deleted
  // The root is refused even with the recursive flag.
  EXPECT_FALSE(backend::remove(b, "/", true));
}

TEST_F(GdriveFake, MissingNamesGiveTheWalksNotFoundSentence) {
  Backend b = stored_backend();
  ASSERT_TRUE(backend::mkdir(b, "/dir"));
  // The sentence names the parent by its id and not by its path, so the expected text needs the id
  // the fake gave. The top folder appears as 'root'.
  auto id = gdrive::resolve_id(std::get<GoogleDriveBackend>(b), "/dir").value();
  struct Case {
    std::string what;
    Result<void> result;
    std::string sentence;
  };
  auto read = backend::read_bytes(b, "/dir/nope");
  // The calls run while this table is built; the loop below only compares. The read's value type
  // is dropped to fit the column, and a read that wrongly succeeds becomes a success that the loop
  // rejects. The write names the missing folder 'gone', not the file: parents are not created on
  // the way.
  const std::vector<Case> cases{
      {"read", read ? Result<void>{} : std::unexpected(read.error()),
       "Google Drive API error (status 404): could not find 'nope' under '" + id + "'"},
      {"write into a missing folder", backend::write_bytes(b, "/gone/x", "1"),
       "Google Drive API error (status 404): could not find 'gone' under 'root'"},
      {"delete", backend::remove(b, "/nope", false),
       "Google Drive API error (status 404): could not find 'nope' under 'root'"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.what;
    EXPECT_EQ(c.result.error().fmt(), c.sentence) << c.what;
    EXPECT_EQ(c.result.error().kind, Error::Kind::NotFound) << c.what;
  }
}


// Downloads hand bytes on as they arrive, ask for a range alone and fail
// when the body is cut short.
TEST_F(GdriveFake, DownloadsStreamTakeRangesAndFailShort) {
  Backend b = stored_backend();
  const std::string content = test::pattern(3u << 20, 5);
  test::write_file(home_.dir / "in", content);
  ASSERT_TRUE(backend::upload(b, "/s.bin", (home_.dir / "in").string()));
  // The shared checks ask for the fake's record of bodies through this function. An empty query
  // must leave out the "?" as well.
  test::check_fake_downloads(b, "/s.bin", content, home_.dir.path(), [&](const std::string& q) {
    return nlohmann::json::parse(control(q.empty() ? "bodies" : "bodies?" + q));
  });
}

}  // namespace
}  // namespace vellora
