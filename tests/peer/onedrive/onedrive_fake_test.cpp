// The OneDrive provider through the storage client against the Graph fake:
// round trips around the one-request limit, paging by next links, the
// pre-authorised upload and download host that must never see the token, the
// cancelled session of an unfinished or failed upload, folders and errors.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "src/config/config.h"
#include "src/config/secrets.h"
#include "src/storage/api_bases.h"
#include "src/storage/backend.h"
#include "src/storage/oauth/oauth.h"
#include "src/storage/oauth/refresh.h"
#include "support/big_file.h"
#include "support/fake_body_checks.h"
#include "support/making_only_checks.h"
#include "support/minted_token.h"
#include "support/onedrive_peer.h"
#include "support/pattern.h"
#include "support/temp_env.h"

namespace vellora {
namespace {

using test::pattern;

// Keeps the order of the entries, so comparing the result with a list of names checks the sorting
// as well as the content.
std::vector<std::string> names(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// GoogleTest builds a new fixture for each test, so each one talks to its own fake. Tests drive
// the provider through the backend functions, then ask the fake over its control channel what it
// saw: requests by kind, sessions, stored items.
class OnedriveFake : public ::testing::Test {
 protected:
  // The fake is started before its bases are read and put in place of the real ones. A failed
  // start is a fatal failure, so GoogleTest skips the test body.
  void SetUp() override {
    auto up = graph_.start();
    ASSERT_TRUE(up) << up.error();
    bases_.emplace(graph_.bases());
    oauth::set_sync_seam({});
  }
  // The seam is emptied before and after each test, so nothing set there carries over to the next
  // one.
  void TearDown() override { oauth::set_sync_seam({}); }

  // A failed control call is recorded without stopping the test, since a fatal assertion can't be
  // used in a function that returns a value. The empty string it then gives makes control_json
  // throw in the parser.
  std::string control(const std::string& op) {
    auto r = graph_.control(op);
    EXPECT_TRUE(r) << op << ": " << r.error();
    return r.value_or("");
  }
  nlohmann::json control_json(const std::string& op) { return nlohmann::json::parse(control(op)); }
  nlohmann::json counts() { return control_json("counts"); }

  // The bucket serves as the start folder. The same minted token is stored as the secret under the
  // connection's id and handed to build_backend, so both begin with a token the fake issued.
  Backend backend(const std::string& bucket = "/", const std::string& id = "conn-1") {
    const oauth::Token t = test::minted_token(nlohmann::json::parse(control("mint")));
    EXPECT_TRUE(config::secret_set(id, oauth::token_json(t)));
    Connection c;
    c.id = id;
    c.name = "My OneDrive";
    c.type = ConnType::Onedrive;
    c.bucket = bucket;
    c.fields["client_id"] = "cid";
    c.fields["client_secret"] = "csecret";
    return backend::build_backend(c, oauth::token_json(t));
  }

  // Members are destroyed in reverse order: the replaced API bases go first, then the fake they
  // point to, and the temporary home last.
  test::IsolatedHome home_;
  test::OnedrivePeer graph_;
  std::optional<backend::ScopedApiBases> bases_;
};

TEST_F(OnedriveFake, RoundTripsAroundTheSingleRequestLimit) {
  Backend b = backend();
  ASSERT_TRUE(backend::mkdir(b, "/docs"));
  struct Case {
    std::size_t size;
    const char* kind;  // the fake's count of the upload's way in
  };
  // 4,194,304 bytes (4 MiB) is the largest upload sent in one request, and one byte more needs a
  // session. 10,485,761 is one byte over a 10 MiB piece, so that session takes two pieces.
  for (const Case c : {Case{0, "simple_put"}, Case{4'194'304, "simple_put"}, Case{4'194'305, "sessions"},
                       Case{10'485'761, "sessions"}}) {
    SCOPED_TRACE(c.size);
    const std::string data = pattern(c.size);
    const std::string name = "/docs/f" + std::to_string(c.size);
    // The counts add up over the whole test, so each case compares with its own starting value.
    auto before = counts();
    test::write_file(home_.dir / "in", data);
    auto up = backend::upload(b, name, (home_.dir / "in").string());
    ASSERT_TRUE(up) << up.error().fmt();
    EXPECT_EQ(counts().value(c.kind, 0), before.value(c.kind, 0) + 1);
    auto down = backend::download(b, name, (home_.dir / "out").string());
    ASSERT_TRUE(down) << down.error().fmt();
    EXPECT_EQ(test::read_file(home_.dir / "out"), data);
    auto read = backend::read_bytes(b, name);
    ASSERT_TRUE(read) << read.error().fmt();
    EXPECT_EQ(*read, data);
    // Replacing an existing file.
    const std::string other = pattern(c.size + 3).substr(3);
    // The new content is as long as the old one, so only comparing the bytes can show that it was
    // replaced.
    test::write_file(home_.dir / "in", other);
    ASSERT_TRUE(backend::upload(b, name, (home_.dir / "in").string()));
    EXPECT_EQ(backend::read_bytes(b, name).value_or("?"), other);
    ASSERT_TRUE(backend::write_bytes(b, name + ".w", data));
    EXPECT_EQ(backend::read_bytes(b, name + ".w").value_or("?"), data);
  }
  // The upload URLs and the download host never saw the bearer token.
  EXPECT_EQ(counts().value("auth_on_content", 0), 0);
  auto listed = backend::list(b, "/docs");
  ASSERT_TRUE(listed) << listed.error().fmt();
  // Names sort as text, not by number: f10485761 comes before f4194304 because "1" is less than
  // "4".
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"f0", "f0.w", "f10485761", "f10485761.w", "f4194304",
                                                      "f4194304.w", "f4194305", "f4194305.w"}));
  auto big = std::find_if(listed->begin(), listed->end(), [](auto& e) { return e.name == "f4194305"; });
  EXPECT_EQ(big->size, 4'194'305u);
  EXPECT_EQ(big->path, "/docs/f4194305");
  EXPECT_FALSE(big->is_dir);
  EXPECT_TRUE(big->modified.has_value());
  // The read cap holds for a redirected download too.
  auto capped = backend::read_bytes(b, "/docs/f4194305", 1000);
  // Going over the cap is an error; the caller doesn't get the first 1000 bytes as if they were
  // the file.
  ASSERT_FALSE(capped);
}

// An upload that must only make its file asks for the conflict rule "fail":
// over a file there (one request, or an upload session) it is refused with
// kind Exists and that file stays; a free name is made.
TEST_F(OnedriveFake, AMakingOnlyUploadNeverReplacesAFileThere) {
  Backend b = backend();
  EXPECT_TRUE(backend::refuses_existing(b));
  // Five bytes go up in one request and 4,194,305 through a session, so both ways in are tried.
  test::expect_making_only(b, home_.dir / "in", {std::size_t{5}, std::size_t{4'194'305}});
}

TEST_F(OnedriveFake, ListsAcrossNextLinksAndTheRoot) {
  Backend b = backend();
  // Planted names are numbered from zero, so 450 files end at n00449. With the folder that makes
  // 451 entries.
  control("plant?path=/many/n&count=450");
  control("plant?path=/many/sub&folder=1");
  const int lists_before = counts().value("list", 0);
  auto listed = backend::list(b, "/many");
  ASSERT_TRUE(listed) << listed.error().fmt();
  ASSERT_EQ(listed->size(), 451u);
  EXPECT_EQ(counts().value("list", 0) - lists_before, 3);  // 200 + 200 + 51
  EXPECT_EQ(listed->front().path, "/many/sub");  // folders first
  EXPECT_TRUE(listed->front().is_dir);
  EXPECT_EQ(listed->front().size, 0u);
  EXPECT_EQ(listed->back().path, "/many/n00449");
  auto top = backend::list(b, "/");
  ASSERT_TRUE(top) << top.error().fmt();
  EXPECT_EQ(names(*top), std::vector<std::string>{"many"});
  EXPECT_EQ(top->front().path, "/many");
}

TEST_F(OnedriveFake, ANextLinkOffTheGraphHostIsNotFollowed) {
  Backend b = backend();
  // With 200 entries to a page, 201 is the smallest count that needs a next link.
  control("plant?path=/many/n&count=201");
  // The next page's link names the pre-authorised port: the token must not go there.
  control("set?next_port=" + std::to_string(graph_.content_port()));
  auto listed = backend::list(b, "/many");
  // The whole listing fails, so the first 200 entries aren't mistaken for the full folder.
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().fmt(), "parse error: OneDrive: a next-page link off the Graph host");
  EXPECT_EQ(counts().value("auth_on_content", 0), 0);
}

TEST_F(OnedriveFake, StreamsOneGibibyteWithinBoundedMemory) {
  Backend b = backend();
  constexpr std::uint64_t kSize = 1ull << 30;
  const auto in = home_.dir / "big.in", out = home_.dir / "big.out";
  ASSERT_TRUE(test::make_sparse_file(in, kSize));
  // Peak memory never goes down, so one reading before and one after cover both the upload and the
  // download.
  const long before = test::peak_rss_kib();
  auto up = backend::upload(b, "/big", in.string());
  ASSERT_TRUE(up) << up.error().fmt();
  auto down = backend::download(b, "/big", out.string());
  ASSERT_TRUE(down) << down.error().fmt();
  const long growth = test::peak_rss_kib() - before;
  EXPECT_EQ(std::filesystem::file_size(out), kSize);
  EXPECT_EQ(test::marks_of(out, kSize), "first|middle|last|");
  // The bound is 64 MiB, a sixteenth of the file, so holding the whole file in memory in either
  // direction would break it.
  EXPECT_LT(growth, 64 * 1024) << "peak RSS grew by " << growth << " KiB";
  EXPECT_EQ(control_json("sessions")[0]["pieces"], 103);  // 102 pieces of 10 MiB and the rest
}

TEST_F(OnedriveFake, StartFolderAndEncodedNames) {
  // The query is percent-encoded and stands for "/Docs/a b/é #%.txt". Sent raw in a URL, "#" would
  // end the path and "%" would start an escape.
  control("plant?path=/Docs/a%20b/%C3%A9%20%23%25.txt&size=3");
  // The start folder is given without a leading slash and with a trailing one, and must still
  // resolve to /Docs.
  Backend b = backend("Docs/");
  auto listed = backend::list(b, "/a b");
  ASSERT_TRUE(listed) << listed.error().fmt();
  EXPECT_EQ(names(*listed), std::vector<std::string>{"\xc3\xa9 #%.txt"});
  EXPECT_EQ(backend::read_bytes(b, "/a b/\xc3\xa9 #%.txt").value_or("?"), "xxx");
  ASSERT_TRUE(backend::mkdir(b, "/new"));
  ASSERT_TRUE(backend::write_bytes(b, "/new/\xf0\x9f\x98\x80", "smile"));
  auto items = control_json("items");
  // The fake's own list shows the full path, which proves that the new folder went under the start
  // folder and not the root.
  EXPECT_TRUE(items.contains("/Docs/new/\xf0\x9f\x98\x80"));
}

TEST_F(OnedriveFake, ALastPieceAnswered202FailsAndCancels) {
  Backend b = backend();
  // This size fits in one piece, so the first piece is also the last. 202 is a success code that
  // leaves the upload unfinished, so it must be reported as an error here.
  control("set?last202=1");
  test::write_file(home_.dir / "in", pattern(4'194'305));
  auto up = backend::upload(b, "/unfinished", (home_.dir / "in").string());
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().form, Error::Form::Api);
  EXPECT_EQ(up.error().status, 202);
  EXPECT_EQ(counts().value("cancelled", 0), 1);
  EXPECT_FALSE(control_json("items").contains("/unfinished"));
}

TEST_F(OnedriveFake, AFailedPieceCancelsTheSession) {
  Backend b = backend();
  control("set?fail_piece=2");
  // One byte over 10 MiB gives two pieces; the second, a single byte, is the one refused.
  test::write_file(home_.dir / "in", pattern(10'485'761));
  auto up = backend::upload(b, "/lost", (home_.dir / "in").string());
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().form, Error::Form::Api);
  EXPECT_EQ(up.error().status, 500);
  EXPECT_EQ(counts().value("cancelled", 0), 1);
  auto sessions = control_json("sessions");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["pieces"], 2);
  // An ordinary upload asks to replace what is there, unlike the making-only upload, which asks to
  // fail.
  EXPECT_EQ(sessions[0]["behavior"], "replace");
  EXPECT_FALSE(control_json("items").contains("/lost"));
}

TEST_F(OnedriveFake, FoldersConflictsDeletesAndCopy) {
  Backend b = backend();
  ASSERT_TRUE(backend::mkdir(b, "/dir"));
  ASSERT_TRUE(backend::mkdir(b, "/dir/inner"));
  auto again = backend::mkdir(b, "/dir");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().status, 409);
  EXPECT_EQ(again.error().kind, Error::Kind::Exists);
  ASSERT_TRUE(backend::write_bytes(b, "/dir/one", "1"));
  ASSERT_TRUE(backend::copy(b, "/dir/one", "/two"));
  EXPECT_EQ(backend::read_bytes(b, "/two").value_or("?"), "1");
  // The flag tells a folder from a file. This folder still holds a file and a subfolder, and the
  // empty root listing below shows they went with it.
  ASSERT_TRUE(backend::remove(b, "/dir", true));
  ASSERT_TRUE(backend::remove(b, "/two", false));
  EXPECT_TRUE(backend::list(b, "/").value().empty());
  auto missing = backend::read_bytes(b, "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(missing.error().kind, Error::Kind::NotFound);
  EXPECT_FALSE(backend::remove(b, "/nope", false));
  // The start folder itself can't be deleted.
  EXPECT_FALSE(backend::remove(b, "/", true));
}

TEST_F(OnedriveFake, AnExpiredTokenIsRefreshedOnce) {
  Backend b = backend();
  ASSERT_TRUE(backend::write_bytes(b, "/a", "1"));
  control("expire");
  auto listed = backend::list(b, "/");
  ASSERT_TRUE(listed) << listed.error().fmt();
  EXPECT_EQ(control_json("stats").value("refresh_token", 0), 1);
  // A single 401 beside a single refresh means that the repeated request was accepted with the new
  // token.
  EXPECT_EQ(counts().value("401", 0), 1);
}


// Downloads hand bytes on as they arrive, ask for a range alone and fail
// when the body is cut short.
TEST_F(OnedriveFake, DownloadsStreamTakeRangesAndFailShort) {
  Backend b = backend();
  const std::string content = test::pattern(3u << 20, 5);
  test::write_file(home_.dir / "in", content);
  ASSERT_TRUE(backend::upload(b, "/s.bin", (home_.dir / "in").string()));
  // The helper reads the fake's record of bodies through this callback; an empty query asks for it
  // without parameters.
  test::check_fake_downloads(b, "/s.bin", content, home_.dir.path(), [&](const std::string& q) {
    return nlohmann::json::parse(control(q.empty() ? "bodies" : "bodies?" + q));
  });
}

}  // namespace
}  // namespace vellora
