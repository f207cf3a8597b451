// The Box provider through the storage client against the fake: round trips
// around the one-request limit and through upload sessions, a folder past one
// page, commits that are not ready yet, a failing part, walks, deletion and
// Backends of one connection sharing single-use refresh tokens.
#include "peer/box/box_fixture.h"
#include "src/storage/box/box.h"
#include "support/big_file.h"
#include "support/fake_body_checks.h"
#include "support/making_only_checks.h"
#include "support/pattern.h"
#include "support/sanitizer.h"

namespace vellora {
namespace {

using test::pattern;
using BoxFakeTest = test::BoxFake;

constexpr std::size_t kLimit = 52'428'800;

std::vector<std::string> names(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST_F(BoxFakeTest, RoundTripsAroundTheSingleRequestLimit) {
  Backend b = stored_backend();
  ASSERT_TRUE(backend::mkdir(b, "/docs"));
  struct Case {
    std::size_t size;
    int uploads, sessions;  // requests of each kind that one upload makes
  };
  for (const Case c : {Case{0, 1, 0}, Case{kLimit, 1, 0}, Case{kLimit + 1, 0, 1}}) {
    SCOPED_TRACE(c.size);
    const std::string data = pattern(c.size);
    const std::string name = "/docs/f" + std::to_string(c.size);
    auto before = counts();
    test::write_file(home_.dir / "in", data);
    auto up = backend::upload(b, name, (home_.dir / "in").string());
    ASSERT_TRUE(up) << up.error().fmt();
    auto after = counts();
    EXPECT_EQ(after.value("upload", 0) - before.value("upload", 0), c.uploads);
    EXPECT_EQ(after.value("session", 0) - before.value("session", 0), c.sessions);
    if (c.sessions) {
      EXPECT_EQ(after.value("part", 0) - before.value("part", 0), 7);
    }
    auto got = backend::download(b, name, (home_.dir / "out").string());
    ASSERT_TRUE(got) << got.error().fmt();
    EXPECT_EQ(test::read_file(home_.dir / "out"), data);
    auto read = backend::read_bytes(b, name);
    ASSERT_TRUE(read) << read.error().fmt();
    EXPECT_EQ(*read, data);
    // Uploading again makes a new version of the one file.
    const std::string other = pattern(c.size + 3).substr(3);
    test::write_file(home_.dir / "in", other);
    ASSERT_TRUE(backend::upload(b, name, (home_.dir / "in").string()));
    EXPECT_EQ(backend::read_bytes(b, name).value(), other);
  }
  // Whole-file writes go in one request, new and replacing.
  ASSERT_TRUE(backend::write_bytes(b, "/docs/w", "first"));
  ASSERT_TRUE(backend::write_bytes(b, "/docs/w", "second"));
  EXPECT_EQ(backend::read_bytes(b, "/docs/w").value(), "second");
  auto capped = backend::read_bytes(b, "/docs/w", 3);
  ASSERT_FALSE(capped);

  auto listed = backend::list(b, "/docs");
  ASSERT_TRUE(listed) << listed.error().fmt();
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"f0", "f52428800", "f52428801", "w"}));
  EXPECT_EQ((*listed)[2].size, kLimit + 1);
  EXPECT_EQ((*listed)[2].path, "/docs/f52428801");
  EXPECT_TRUE((*listed)[2].modified);
  auto root = backend::list(b, "/");
  ASSERT_TRUE(root);
  ASSERT_EQ(root->size(), 1u);
  EXPECT_TRUE((*root)[0].is_dir);
}

// An upload that must only make its file is a new file's upload (or upload
// session) into the folder, never a new version: Box refuses a taken name
// (409 item_name_in_use, kind Exists) and that file stays; a free name is made.
TEST_F(BoxFakeTest, AMakingOnlyUploadNeverReplacesAFileThere) {
  Backend b = stored_backend();
  EXPECT_TRUE(backend::refuses_existing(b));
  test::expect_making_only(b, home_.dir / "in", {std::size_t{5}, kLimit + 1});
}

TEST_F(BoxFakeTest, StreamsOneGibibyteThroughASessionWithinBoundedMemory) {
  Backend b = stored_backend();
  constexpr std::uint64_t kSize = 1ull << 30;
  const auto in = home_.dir / "big.in", out = home_.dir / "big.out";
  ASSERT_TRUE(test::make_sparse_file(in, kSize));
  const long before = test::peak_rss_kib();
  auto up = backend::upload(b, "/big", in.string());
  ASSERT_TRUE(up) << up.error().fmt();
  auto got = backend::download(b, "/big", out.string());
  ASSERT_TRUE(got) << got.error().fmt();
  const long growth = test::peak_rss_kib() - before;
  EXPECT_EQ(counts()["part"], 128);
  EXPECT_EQ(std::filesystem::file_size(out), kSize);
  EXPECT_EQ(test::marks_of(out, kSize), "first|middle|last|");
  // A sanitizer's quarantine and shadow memory make the bound meaningless.
  if (!test::kMemorySanitized) {
    EXPECT_LT(growth, 64 * 1024) << "peak RSS grew by " << growth << " KiB";
  }
}

TEST_F(BoxFakeTest, AFolderPastOnePageIsWalkedAndListedWhole) {
  Backend b = stored_backend();
  auto folder = control_json("plant?name=big&folder=1");
  control("plant?name=item&count=1001&size=7&parent=" + folder["id"].get<std::string>());
  auto listed = backend::list(b, "/big");
  ASSERT_TRUE(listed) << listed.error().fmt();
  ASSERT_EQ(listed->size(), 1001u);
  EXPECT_EQ(listed->back().name, "item01000");
  EXPECT_EQ(listed->back().size, 7u);
  EXPECT_EQ(listed->back().modified, "2024-05-06T07:08:09-07:00");
  auto id = boxprovider::resolve_id(std::get<BoxBackend>(b), "/big/item01000");
  ASSERT_TRUE(id) << id.error().fmt();
  // A write to the last name replaces it rather than creating a second one.
  ASSERT_TRUE(backend::write_bytes(b, "/big/item01000", "new"));
  EXPECT_EQ(backend::read_bytes(b, "/big/item01000").value(), "new");
  EXPECT_EQ(backend::list(b, "/big")->size(), 1001u);
}

TEST_F(BoxFakeTest, WalksMatchNamesExactly) {
  Backend b = stored_backend();
  ASSERT_TRUE(backend::write_bytes(b, "/Report.txt", "x"));
  const auto& box = std::get<BoxBackend>(b);
  EXPECT_EQ(boxprovider::resolve_id(box, "/").value(), "0");
  auto miss = backend::read_bytes(b, "/report.txt");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().form, Error::Form::Api);
  EXPECT_EQ(miss.error().status, 404);
  EXPECT_NE(miss.error().fmt().find("could not find 'report.txt' under '0'"), std::string::npos)
      << miss.error().fmt();
  auto deep = backend::write_bytes(b, "/no/such/file", "x");
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().fmt().find("could not find 'no' under '0'"), std::string::npos);
}

TEST_F(BoxFakeTest, FoldersAreMadeCopiedAndDeleted) {
  Backend b = stored_backend();
  ASSERT_TRUE(backend::mkdir(b, "/a"));
  ASSERT_TRUE(backend::mkdir(b, "/a/b"));
  auto again = backend::mkdir(b, "/a/b");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().status, 409);
  ASSERT_TRUE(backend::write_bytes(b, "/a/b/f", "data"));
  ASSERT_TRUE(backend::copy(b, "/a/b/f", "/a/g"));
  EXPECT_EQ(backend::read_bytes(b, "/a/g").value(), "data");
  // The caller's flag picks the endpoint: a folder deleted as a file is refused.
  ASSERT_FALSE(backend::remove(b, "/a/b", false));
  ASSERT_TRUE(backend::remove(b, "/a/g", false));
  ASSERT_TRUE(backend::remove(b, "/a", true));
  EXPECT_TRUE(backend::list(b, "/")->empty());
}

TEST_F(BoxFakeTest, ACommitAnswered202IsRetriedAfterItsWait) {
  Backend b = stored_backend();
  control("box?commit_202=2&retry_after=1");
  const std::string data = pattern(kLimit + 1);
  test::write_file(home_.dir / "in", data);
  auto up = backend::upload(b, "/big.bin", (home_.dir / "in").string());
  ASSERT_TRUE(up) << up.error().fmt();
  EXPECT_EQ(counts()["commit"], 3);
  EXPECT_EQ(backend::read_bytes(b, "/big.bin").value(), data);
}

TEST_F(BoxFakeTest, AFailingPartAbortsTheSession) {
  Backend b = stored_backend();
  control("box?fail_part=2");
  test::write_file(home_.dir / "in", pattern(kLimit + 1));
  auto up = backend::upload(b, "/big.bin", (home_.dir / "in").string());
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().status, 500);
  auto c = counts();
  EXPECT_EQ(c["part"], 2);
  EXPECT_EQ(c["abort"], 1);
  EXPECT_EQ(c.value("commit", 0), 0);
  EXPECT_TRUE(backend::list(b, "/")->empty());
}

TEST_F(BoxFakeTest, SessionEndpointsOffTheUploadHostAreRefused) {
  Backend b = stored_backend();
  control("box?foreign_endpoints=1");
  test::write_file(home_.dir / "in", pattern(kLimit + 1));
  auto up = backend::upload(b, "/big.bin", (home_.dir / "in").string());
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().form, Error::Form::Parse);
  EXPECT_EQ(up.error().text, "Box: no upload_part endpoint for the upload session");
  EXPECT_EQ(counts().value("part", 0), 0);
}

TEST_F(BoxFakeTest, TwoBackendsShareSingleUseRefreshTokensThroughTheStore) {
  auto t = mint();
  t.obtained_at = oauth::unix_now() - 7200;
  ASSERT_TRUE(config::secret_set("conn-1", oauth::token_json(t)));
  Backend drive = backend_with(t), window = backend_with(t);  // built separately
  ASSERT_TRUE(backend::list(drive, "/"));
  ASSERT_TRUE(backend::list(window, "/")) << "takes the stored token, spends no refresh token";
  EXPECT_EQ(stats()["refresh_token"], 1);

  control("expire");  // the service ends both access tokens
  ASSERT_TRUE(backend::list(drive, "/"));
  auto second = backend::list(window, "/");
  ASSERT_TRUE(second) << second.error().fmt();
  EXPECT_EQ(stats()["refresh_token"], 2);
  ASSERT_TRUE(backend::write_bytes(window, "/w", "x"));
  ASSERT_TRUE(backend::write_bytes(drive, "/d", "y"));
}


// Downloads hand bytes on as they arrive, ask for a range alone and fail
// when the body is cut short.
TEST_F(BoxFakeTest, DownloadsStreamTakeRangesAndFailShort) {
  Backend b = stored_backend();
  const std::string content = test::pattern(3u << 20, 5);
  test::write_file(home_.dir / "in", content);
  ASSERT_TRUE(backend::upload(b, "/s.bin", (home_.dir / "in").string()));
  test::check_fake_downloads(b, "/s.bin", content, home_.dir.path(), [&](const std::string& q) {
    return nlohmann::json::parse(control(q.empty() ? "bodies" : "bodies?" + q));
  });
}

}  // namespace
}  // namespace vellora
