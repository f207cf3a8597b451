// The Dropbox provider through the storage client against the fake: round
// trips around the one-request limit, through an upload session and of 1 GiB
// in bounded memory, paging with cursors and its guards, the root and a start
// folder, names outside ASCII, a token refused once, a failed append and the
// errors' kinds.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "src/config/secrets.h"
#include "src/storage/api_bases.h"
#include "src/storage/backend.h"
#include "src/storage/oauth/oauth.h"
#include "src/storage/oauth/refresh.h"
#include "support/big_file.h"
#include "support/dropbox_peer.h"
#include "support/fake_body_checks.h"
#include "support/minted_token.h"
#include "support/pattern.h"
#include "support/temp_env.h"

namespace vellora {
namespace {

using test::pattern;

// Keeps the order of the listing, so comparing with a vector of names checks the order as well.
std::vector<std::string> names(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// Each test gets its own home and its own fake. Tests act through the backend calls, then ask the
// fake over its control operations what requests it saw, so they check both the result and the way
// it was reached.
class DropboxFake : public ::testing::Test {
 protected:
  void SetUp() override {
    auto up = dropbox_.start();
    ASSERT_TRUE(up) << up.error();
    // The bases come from the started fake, which is why bases_ is an optional filled here and not
    // in the constructor.
    bases_.emplace(dropbox_.bases());
    oauth::set_sync_seam({});
  }
  void TearDown() override { oauth::set_sync_seam({}); }

  // A failed operation is recorded as a test failure but does not stop the test, because a
  // function that returns a value cannot use ASSERT.
  std::string control(const std::string& op) {
    auto r = dropbox_.control(op);
    EXPECT_TRUE(r) << op << ": " << r.error();
    return r.value_or("");
  }
  nlohmann::json control_json(const std::string& op) { return nlohmann::json::parse(control(op)); }
  nlohmann::json counts() { return control_json("counts"); }
  // A request the fake has not counted is missing from the object and reads as 0. Counts add up
  // over the whole test, so later checks include the earlier requests.
  int count(const std::string& name) { return counts().value(name, 0); }

  oauth::Token mint() { return test::minted_token(control_json("mint")); }

  // A Backend of a Dropbox connection whose token is also the stored secret.
  Backend backend_at(const std::string& bucket, std::optional<oauth::Token> token = std::nullopt) {
    Connection c;
    c.id = "conn-1";
    c.name = "My Dropbox";
    c.type = ConnType::Dropbox;
    c.bucket = bucket;
    c.fields["client_id"] = "cid";
    c.fields["client_secret"] = "csecret";
    // A caller passes its own token to change it first, as the 401 test does with the expiry. The
    // same token goes into the secret store under the connection's id and into the backend, so
    // both start out equal.
    auto t = token ? *token : mint();
    EXPECT_TRUE(config::secret_set(c.id, oauth::token_json(t)));
    return backend::build_backend(c, oauth::token_json(t));
  }

  // Uploads a sparse file of `size` bytes and checks it back by download.
  void round_trip_big(const Backend& b, const std::string& path, std::uint64_t size) {
    // A failed ASSERT in this helper ends only the helper; the calling test goes on to its own
    // checks.
    const auto in = home_.dir / "big.in", out = home_.dir / "big.out";
    ASSERT_TRUE(test::make_sparse_file(in, size));
    auto up = backend::upload(b, path, in.string());
    ASSERT_TRUE(up) << up.error().fmt();
    auto down = backend::download(b, path, out.string());
    ASSERT_TRUE(down) << down.error().fmt();
    EXPECT_EQ(std::filesystem::file_size(out), size);
    // The size and three marks stand in for a comparison of all bytes, so that the check needs no
    // copy of the file in memory.
    EXPECT_EQ(test::marks_of(out, size), "first|middle|last|");
    std::filesystem::remove(in);
    std::filesystem::remove(out);
  }

  test::IsolatedHome home_;
  test::DropboxPeer dropbox_;
  // Members are destroyed in reverse order: bases_ goes first, then the fake it was made from, and
  // the home last.
  std::optional<backend::ScopedApiBases> bases_;
};

TEST_F(DropboxFake, SmallRoundTripsAndWholeFileWrites) {
  Backend b = backend_at("");
  ASSERT_TRUE(backend::mkdir(b, "/docs"));
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{300'000}}) {
    SCOPED_TRACE(size);
    const std::string data = pattern(size);
    const std::string name = "/docs/f" + std::to_string(size);
    test::write_file(home_.dir / "in", data);
    ASSERT_TRUE(backend::upload(b, name, (home_.dir / "in").string()));
    ASSERT_TRUE(backend::download(b, name, (home_.dir / "out").string()));
    EXPECT_EQ(test::read_file(home_.dir / "out"), data);
    auto read = backend::read_bytes(b, name);
    ASSERT_TRUE(read) << read.error().fmt();
    EXPECT_EQ(*read, data);
    // Writes replace what is there under the same name.
    const std::string other = "other " + std::to_string(size);
    ASSERT_TRUE(backend::write_bytes(b, name, other));
    EXPECT_EQ(backend::read_bytes(b, name).value(), other);
  }
  // Three sizes, each with one upload and one write_bytes, make 6 single requests; none of them
  // opens a session.
  EXPECT_EQ(count("upload"), 6);
  EXPECT_EQ(count("start"), 0);
  auto listed = backend::list(b, "/docs");
  ASSERT_TRUE(listed) << listed.error().fmt();
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"f0", "f1", "f300000"}));
  EXPECT_EQ(listed->back().path, "/docs/f300000");
  // The listing shows the last write: "other 300000" is 12 bytes, no longer 300,000. That is still
  // above the cap of 4 used below, which gives an error and not the first 4 bytes.
  EXPECT_EQ(listed->back().size, std::string("other 300000").size());
  EXPECT_TRUE(listed->back().modified.has_value());
  // A capped read stops at the cap.
  auto capped = backend::read_bytes(b, "/docs/f300000", 4);
  ASSERT_FALSE(capped);
  EXPECT_NE(capped.error().text.find("above the 4 byte cap"), std::string::npos);
}

TEST_F(DropboxFake, OneRequestUpToTheLimitAndASessionBeyond) {
  Backend b = backend_at("");
  // 157,286,400 bytes are exactly 150 MiB, the largest size that still goes in one request; one
  // byte more needs a session.
  round_trip_big(b, "/exact", 157'286'400);
  EXPECT_EQ(count("upload"), 1);
  EXPECT_EQ(count("start"), 0);
  round_trip_big(b, "/over", 157'286'401);
  EXPECT_EQ(count("upload"), 1);
  EXPECT_EQ(count("start"), 1);
  // The counts fit pieces of 64 MiB: this size makes three, of which two go through append. 1 GiB
  // makes 16, of which the next test sees 15 appended.
  EXPECT_EQ(count("append"), 2);
  EXPECT_EQ(count("finish"), 1);
  auto listed = backend::list(b, "/");
  ASSERT_TRUE(listed) << listed.error().fmt();
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"exact", "over"}));
  EXPECT_EQ(listed->back().size, 157'286'401u);
}

TEST_F(DropboxFake, StreamsOneGibibyteWithinBoundedMemory) {
  Backend b = backend_at("");
  constexpr std::uint64_t kSize = 1ull << 30;
  // Peak memory never falls, so the difference shows only what the round trip added. The bound of
  // 65,536 KiB is a sixteenth of the file, which a transfer holding the whole file would exceed.
  const long before = test::peak_rss_kib();
  round_trip_big(b, "/big", kSize);
  const long growth = test::peak_rss_kib() - before;
  EXPECT_EQ(count("append"), 15);
  EXPECT_EQ(count("finish"), 1);
  EXPECT_LT(growth, 64 * 1024) << "peak RSS grew by " << growth << " KiB";
}

TEST_F(DropboxFake, AFailedAppendEndsTheUpload) {
  Backend b = backend_at("");
  control("knobs?fail_append=2");
  const auto in = home_.dir / "big.in";
  ASSERT_TRUE(test::make_sparse_file(in, 157'286'401));
  auto up = backend::upload(b, "/over", in.string());
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().form, Error::Form::Api);
  EXPECT_EQ(up.error().status, 500);
  // The error comes back to the caller with no further append and no finish. Without a finish no
  // file is made, so the root stays empty.
  EXPECT_EQ(count("append"), 2);
  EXPECT_EQ(count("finish"), 0);
  EXPECT_TRUE(backend::list(b, "/").value().empty());
}

TEST_F(DropboxFake, ListsTheRootAndAFolderOverTwoPages) {
  // A bucket of spaces alone counts as no start folder: the planted folder shows up below as /Many
  // at the root.
  Backend b = backend_at("  ");
  // The root is sent as "", which the fake (as the service) requires.
  auto empty = backend::list(b, "/");
  ASSERT_TRUE(empty) << empty.error().fmt();
  EXPECT_TRUE(empty->empty());
  // The fallback of 99 makes a failed probe fail the comparison, where 0 would hide it.
  EXPECT_EQ(backend::probe_root(b).value_or(99), 0u);

  // Planted as /Many but listed as /many: the lookup ignores case, and the entries' paths keep the
  // spelling that was asked for. The root listing gives the stored spelling.
  control("plant?path=/Many/n&count=1500");
  auto listed = backend::list(b, "/many");
  ASSERT_TRUE(listed) << listed.error().fmt();
  ASSERT_EQ(listed->size(), 1500u);
  EXPECT_EQ(listed->front().name, "n00000");
  EXPECT_EQ(listed->back().path, "/many/n01499");
  // One continue request for 1500 entries means two pages, so a single page holds fewer than 1500.
  EXPECT_EQ(count("list_folder/continue"), 1);
  auto top = backend::list(b, "/");
  ASSERT_TRUE(top) << top.error().fmt();
  ASSERT_EQ(names(*top), std::vector<std::string>{"Many"});
  EXPECT_TRUE(top->front().is_dir);
  EXPECT_EQ(top->front().path, "/Many");

  control("knobs?drop_cursor=1");
  auto no_cursor = backend::list(b, "/many");
  ASSERT_FALSE(no_cursor);
  EXPECT_EQ(no_cursor.error().fmt(), "Dropbox: the listing said it has more but gave no cursor; stopped");

  control("knobs?drop_cursor=0&repeat_cursor=1");
  // The folder now has 3000 entries, more than two pages can hold, so the listing has to follow a
  // second cursor and can meet one it already used. The first knob is put back to 0 so that only
  // the repeat is tested.
  control("plant?path=/Many/m&count=1500");
  auto looping = backend::list(b, "/many");
  ASSERT_FALSE(looping);
  EXPECT_EQ(looping.error().fmt(), "Dropbox: the listing gave a page token it had given before; stopped");
}

TEST_F(DropboxFake, TheStartFolderPrefixesEveryPath) {
  // Both spellings have to lead to the same folder, with or without the outer slashes.
  for (std::string bucket : {"Photos", "/Photos/"}) {
    SCOPED_TRACE(bucket);
    Backend b = backend_at(bucket);
    ASSERT_TRUE(backend::mkdir(b, "/2024"));
    ASSERT_TRUE(backend::write_bytes(b, "/2024/a.jpg", "jpeg"));
    auto listed = backend::list(b, "/2024");
    ASSERT_TRUE(listed) << listed.error().fmt();
    ASSERT_EQ(names(*listed), std::vector<std::string>{"a.jpg"});
    // The start folder is taken off again on the way back: the fake holds /Photos/2024/a.jpg, the
    // caller sees /2024/a.jpg.
    EXPECT_EQ(listed->front().path, "/2024/a.jpg");
    EXPECT_EQ(backend::probe_root(b).value_or(0), 1u);
    EXPECT_EQ(control_json("items"), (nlohmann::json{"/Photos", "/Photos/2024", "/Photos/2024/a.jpg"}));
    // Only /2024 goes; the second round then builds the same three items again, so the exact list
    // above holds for both.
    ASSERT_TRUE(backend::remove(b, "/2024", true));
  }
}

TEST_F(DropboxFake, NamesOutsideAsciiTravelInTheHeader) {
  Backend b = backend_at("");
  for (std::string name : {"caf\xc3\xa9", "smile \xf0\x9f\x98\x80", "say \"hi\""}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(backend::mkdir(b, "/" + name));
    const std::string file = "/" + name + "/" + name + ".txt";
    ASSERT_TRUE(backend::write_bytes(b, file, "content of " + name));
    EXPECT_EQ(backend::read_bytes(b, file).value_or("?"), "content of " + name);
    test::write_file(home_.dir / "in", "uploaded " + name);
    ASSERT_TRUE(backend::upload(b, file, (home_.dir / "in").string()));
    ASSERT_TRUE(backend::download(b, file, (home_.dir / "out").string()));
    EXPECT_EQ(test::read_file(home_.dir / "out"), "uploaded " + name);
    auto inner = backend::list(b, "/" + name);
    ASSERT_TRUE(inner) << inner.error().fmt();
    EXPECT_EQ(names(*inner), std::vector<std::string>{name + ".txt"});
  }
}

TEST_F(DropboxFake, A401ForcesOneRefreshAndOneResend) {
  auto t = mint();
  // Without an expiry the client has no reason to refresh ahead of time, so the refusal itself has
  // to set off the refresh.
  t.expires_in.reset();
  Backend b = backend_at("", t);
  ASSERT_TRUE(backend::write_bytes(b, "/a", "1"));
  control("expire");
  test::write_file(home_.dir / "in", "streamed again");
  auto up = backend::upload(b, "/a", (home_.dir / "in").string());
  ASSERT_TRUE(up) << up.error().fmt();
  EXPECT_EQ(count("401"), 1);
  EXPECT_EQ(control_json("stats")["refresh_token"], 1);
  // The whole text arrived, so the resend read the file from its start again and not from where
  // the refused request stopped.
  EXPECT_EQ(backend::read_bytes(b, "/a").value_or("?"), "streamed again");
}

// An upload that must only make its file adds it ("add", no renaming, a file
// of the same bytes a conflict too): over a file there, in one request or
// at a session's finish, it is refused with kind Exists and that file stays;
// a free name is made.
TEST_F(DropboxFake, AMakingOnlyUploadNeverReplacesAFileThere) {
  Backend b = backend_at("");
  EXPECT_TRUE(backend::refuses_existing(b));
  const auto in = home_.dir / "in";
  struct Case {
    const char* name;
    std::uint64_t size;  // 0: the same bytes as the file there
  } cases[] = {{"one request", 5}, {"the same bytes", 0}, {"a session", 157'286'401}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both names get the same number, as n goes up only after the second: /taken0 and /free0, then
    // /taken1 and /free1. Each case thus starts with paths no earlier case used.
    const std::string taken = "/taken" + std::to_string(n), free_name = "/free" + std::to_string(n++);
    ASSERT_TRUE(backend::write_bytes(b, taken, "theirs"));
    if (c.size == 0)
      test::write_file(in, "theirs");
    else
      ASSERT_TRUE(test::make_sparse_file(in, c.size));
    auto refused = backend::upload(b, taken, in.string(), {}, backend::Existing::refuse);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Error::Kind::Exists) << refused.error().fmt();
    EXPECT_EQ(backend::read_bytes(b, taken).value_or("?"), "theirs");
    auto made = backend::upload(b, free_name, in.string(), {}, backend::Existing::refuse);
    ASSERT_TRUE(made) << made.error().fmt();
    auto listed = backend::list(b, "/");
    ASSERT_TRUE(listed);
    // The root also holds the files of the earlier cases, so the new one is looked up by its path.
    // Its size has to be 5, 6 (the length of "theirs") or 157,286,401.
    auto it = std::find_if(listed->begin(), listed->end(), [&](const Entry& e) { return e.path == free_name; });
    ASSERT_NE(it, listed->end());
    EXPECT_EQ(it->size, std::filesystem::file_size(in));
  }
}

TEST_F(DropboxFake, MissingAndTakenPathsHaveTheirKinds) {
  Backend b = backend_at("");
  ASSERT_TRUE(backend::mkdir(b, "/dir"));
  ASSERT_TRUE(backend::write_bytes(b, "/dir/one", "1"));
  ASSERT_TRUE(backend::copy(b, "/dir/one", "/two"));
  EXPECT_EQ(backend::read_bytes(b, "/two").value_or("?"), "1");

  auto read = backend::read_bytes(b, "/nope");
  auto download = backend::download(b, "/nope", (home_.dir / "out").string());
  struct Case {
    std::string what;
    Result<void> result;
    Error::Kind kind;
  };
  // The delete and the mkdir run while this list is built, before any result is checked. The read
  // gives a value on success, so it is turned into a Result<void> to fit beside the others.
  const std::vector<Case> cases{
      {"read", read ? Result<void>{} : std::unexpected(read.error()), Error::Kind::NotFound},
      {"download", download, Error::Kind::NotFound},
      {"delete", backend::remove(b, "/nope", false), Error::Kind::NotFound},
      {"mkdir where a folder is", backend::mkdir(b, "/dir"), Error::Kind::Exists},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.what;
    // Dropbox answers 409 for missing and for taken paths alike, so the status cannot tell them
    // apart and the kind has to come from the error's body.
    EXPECT_EQ(c.result.error().status, 409) << c.what;
    EXPECT_EQ(c.result.error().kind, c.kind) << c.what;
  }
  // A failed download must not leave an empty or partial file at its target.
  EXPECT_FALSE(std::filesystem::exists(home_.dir / "out"));
  auto listing_a_file = backend::list(b, "/two");
  ASSERT_FALSE(listing_a_file);

  ASSERT_TRUE(backend::remove(b, "/dir", true));
  ASSERT_TRUE(backend::remove(b, "/two", false));
  EXPECT_TRUE(backend::list(b, "/").value().empty());
}


// Downloads hand bytes on as they arrive, ask for a range alone and fail
// when the body is cut short.
TEST_F(DropboxFake, DownloadsStreamTakeRangesAndFailShort) {
  Backend b = backend_at("");
  // 3 MiB (3,145,728 bytes) of patterned content, so that bytes from a wrong offset can be told
  // from the right ones.
  const std::string content = test::pattern(3u << 20, 5);
  test::write_file(home_.dir / "in", content);
  ASSERT_TRUE(backend::upload(b, "/s.bin", (home_.dir / "in").string()));
  // The shared checks talk to the fake through this function: an empty query asks for bodies
  // alone, any other is added after a question mark, and the answer is parsed as JSON.
  test::check_fake_downloads(b, "/s.bin", content, home_.dir.path(), [&](const std::string& q) {
    return nlohmann::json::parse(control(q.empty() ? "bodies" : "bodies?" + q));
  });
}

}  // namespace
}  // namespace vellora
