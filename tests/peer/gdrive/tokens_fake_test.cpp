// Tokens against the fake authorization server: one refresh for many
// waiting threads, the forced refresh after a 401 with one resend, Backends
// of one connection that share a rotating refresh token through the store,
// the recovery of a refused refresh through the sync seam, and token
// answers that never reach an error text.
#include <atomic>
#include <thread>

#include "peer/gdrive/google_fixture.h"
#include "src/storage/oauth/request.h"

namespace vellora {
namespace {

using TokensFake = test::GoogleFake;

oauth::Token expired(oauth::Token t) {
  t.obtained_at = oauth::unix_now() - 7200;
  return t;
}

TEST_F(TokensFake, ManyThreadsWithAnExpiredTokenMakeOneTokenRequest) {
  Backend b = backend_with(expired(mint()));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, copy = backend::clone_backend(b)] { ok += backend::list(copy, "/").has_value(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(stats()["refresh_token"], 1);
  // The new token is stored and its connection told to the sync service.
  auto stored = config::secret_get("conn-1").value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(oauth::parse_token(*stored), std::get<GoogleDriveBackend>(b).client.cached());
}

TEST_F(TokensFake, A401ForcesOneRefreshAndOneResend) {
  // No lifetime: the client uses the token until the service refuses it.
  auto t = mint();
  t.expires_in.reset();
  Backend b = backend_with(t);
  control("expire");
  ASSERT_TRUE(backend::list(b, "/")) << "refreshed after the 401";
  EXPECT_EQ(stats()["refresh_token"], 1);
  EXPECT_EQ(counts()["401"], 1);

  // Tokens born dead: the resend is refused as well, and that answer stands.
  control("set?lifetime=0");
  control("expire");
  auto refused = backend::list(b, "/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 401);
  EXPECT_EQ(refused.error().kind, Error::Kind::Auth);
  EXPECT_EQ(counts()["401"], 3) << "two attempts, no third";
}

TEST_F(TokensFake, TwoBackendsShareARotatingRefreshTokenThroughTheStore) {
  control("set?rotate=1");
  auto t = expired(mint());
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

TEST_F(TokensFake, ARefusedRefreshRecoversThroughTheStoreAndTheSyncSeam) {
  struct Case {
    std::string name;
    bool account;
    // What the sync pass leaves in the store (from the token that was refused).
    std::function<std::optional<oauth::Token>(const oauth::Token& refused, oauth::Token fresh)> pass;
    bool pass_fails;
    bool succeeds;
    int token_requests;
    int passes;
  };
  using T = oauth::Token;
  const std::vector<Case> cases{
      {"no account", false, {}, false, false, 1, 0},
      {"the pass brings a usable token", true, [](const T&, T fresh) { return fresh; }, false, true, 1, 1},
      {"the pass brings the same refresh token", true, [](const T& r, T) { return r; }, false, false, 1, 1},
      {"the pass brings another refresh token", true,
       [](const T&, T fresh) { return expired(fresh); }, false, true, 2, 1},
      {"the pass fails", true, {}, true, false, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refused = expired(mint());
    const auto fresh = mint();
    ASSERT_TRUE(config::secret_set("conn-1", oauth::token_json(refused)));
    int passes = 0;
    oauth::SyncSeam seam;
    seam.has_account = [&] { return c.account; };
    seam.sync_pass = [&]() -> std::expected<void, std::string> {
      ++passes;
      if (c.pass_fails) return std::unexpected(std::string("server unreachable"));
      if (c.pass) (void)config::secret_set("conn-1", oauth::token_json(*c.pass(refused, fresh)));
      return {};
    };
    oauth::set_sync_seam(seam);
    Backend b = backend_with(refused);
    const int before = stats()["refresh_token"];
    control("set?fail_next=invalid_grant");
    auto listed = backend::list(b, "/");
    EXPECT_EQ(listed.has_value(), c.succeeds) << (listed ? "" : listed.error().fmt());
    if (!c.succeeds) {
      EXPECT_EQ(listed.error().fmt(),
                "Google Drive: the sign-in has expired or was revoked. Edit the connection and click "
                "Reconnect to sign in again.");
    }
    EXPECT_EQ(stats()["refresh_token"].get<int>() - before, c.token_requests);
    EXPECT_EQ(passes, c.passes);
  }
}

TEST_F(TokensFake, TokenAnswersNeverReachTheErrorText) {
  const auto t = expired(mint());
  for (const char* knob : {"expires_text", "empty_401"}) {
    SCOPED_TRACE(knob);
    Backend b = backend_with(t);
    control(std::string("set?fail_next=") + knob);
    auto r = backend::list(b, "/");
    ASSERT_FALSE(r);
    const std::string sentence = r.error().fmt();
    EXPECT_EQ(sentence.find("at-"), std::string::npos) << sentence;
    EXPECT_EQ(sentence.find("rt-"), std::string::npos) << sentence;
    if (std::string(knob) == "expires_text") {
      EXPECT_EQ(sentence,
                "Google Drive API error (status 200): bad token JSON: invalid type: string \"3600\", "
                "expected u64");
    }
  }
}

TEST_F(TokensFake, ARefreshMarksTheConnectionForSync) {
  Connection c = connection();
  ASSERT_TRUE(config::save_connection(c));
  int told = 0;
  oauth::SyncSeam seam;
  seam.connections_changed = [&] { ++told; };
  oauth::set_sync_seam(seam);
  Backend b = backend_with(expired(mint()));
  ASSERT_TRUE(backend::list(b, "/"));
  EXPECT_EQ(told, 1);
  auto list = config::load_connections().value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].secret_updated_at.empty());
}

}  // namespace
}  // namespace vellora
