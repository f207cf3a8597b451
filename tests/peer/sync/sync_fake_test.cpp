// The request layer, prelogin and the key formats against the fake sync
// server: transport failures, scripted answers, the 401 rule, and one account
// taken through registration, verification and the vault routes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/base/base64.h"
#include "src/http/http.h"
#include "src/sync/crypto.h"
#include "src/sync/keys.h"
#include "src/sync/recovery_key.h"
#include "src/sync/sync_client.h"
#include "support/ports.h"
#include "support/sync_account.h"
#include "support/sync_peer.h"
#include "support/temp_env.h"

namespace vellora::sync {
namespace {

using nlohmann::json;

// One fake server process is shared by the whole suite, while each test gets its own home and
// environment variables. Accounts registered on the server therefore outlive the test that made
// them, which is why each test that registers one uses its own address.
class SyncFake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = new test::SyncPeer;
    auto up = peer_->start(4096);
    ASSERT_TRUE(up) << up.error();
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  void SetUp() override { ASSERT_NE(peer_, nullptr); }

  // The next request to `route` gets this answer.
  void script(const json& answer) {
    // Talks to the fake directly, not through the client under test. The assertion returns only
    // from this helper, so a refused script marks the test as failed but does not stop it.
    auto [status, body] = peer_->test_call("POST", "script", answer.dump());
    ASSERT_EQ(status, 200) << body;
  }

  // A verified account with a session; its token.
  std::string make_account(const std::string& email) {
    // The vault key is random and not returned, so callers can use the session but cannot open
    // anything encrypted under that key. EXPECT is used because ASSERT needs a function returning
    // void.
    std::string token = test::make_sync_account(*peer_, email, crypto::random_key());
    EXPECT_FALSE(token.empty()) << email;
    return token;
  }

  static test::SyncPeer* peer_;
  test::IsolatedHome home_;
  // Initialized when the fixture is constructed, before SetUp checks the pointer, so a null peer
  // has to be handled here too. The URL is read once per test; a server restarted inside a test
  // must keep the same address.
  test::ScopedEnv url_{"VELLORA_SYNC_URL", peer_ ? peer_->base_url() : std::string()};
  test::ScopedEnv device_{"VELLORA_DEVICE_NAME", "Test Mac"};
};

test::SyncPeer* SyncFake::peer_ = nullptr;

TEST_F(SyncFake, NoAnswerIsOffline) {
  // Only the start and end of the text are pinned; whatever stands between them is left open.
  const std::string offline_text = offline().message;
  EXPECT_TRUE(offline_text.starts_with("Can't reach "));
  EXPECT_TRUE(offline_text.ends_with("; your connections are still saved on this Mac."));
  {
    const std::uint16_t closed = test::pick_free_port();
    // Overrides the fixture's URL for this block only. It must end before the prelogin calls
    // below, which have to reach the fake again.
    test::ScopedEnv url{"VELLORA_SYNC_URL", "http://127.0.0.1:" + std::to_string(closed) + "/"};
    auto r = request("GET", "vault", "t", nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), offline());
  }
  // A slow answer past the (shortened) whole-exchange limit (the fake stays
  // silent far longer than any load could delay the client), and a dropped one.
  auto limits = http::timeouts();
  // Starts from the current limits so that only the total changes. The shorter limit holds to the
  // end of the test, so the dropped request runs under it as well.
  limits.sync_total = std::chrono::milliseconds(1000);
  http::ScopedTimeouts shorter(limits);
  // If this answer did arrive in time, its empty object would give the "not understood" server
  // error, so comparing with offline() really proves that the limit cut the exchange off.
  script({{"path", "api/v1/prelogin"}, {"status", 200}, {"body", "{}"}, {"delay", 30}});
  auto slow = prelogin("a@example.com");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), offline());
  script({{"path", "api/v1/prelogin"}, {"drop", true}});
  auto dropped = prelogin("a@example.com");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), offline());
}

TEST_F(SyncFake, EmptyBodiesReachTheCallerAsNull) {
  const std::string token = make_account("empty@example.com");
  Account account;
  account.token = token;
  auto vault = authed_request(account, "GET", "vault", nullptr);
  ASSERT_TRUE(vault) << vault.error().message;
  EXPECT_EQ(vault->status, 204);
  EXPECT_TRUE(vault->body.is_null());
  // A 200 with no content must not be treated as a JSON parse failure: the caller gets the status
  // and a null body, just as with the 204 above.
  script({{"path", "api/v1/vault"}, {"status", 200}, {"body", ""}});
  auto empty = authed_request(account, "GET", "vault", nullptr);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_TRUE(empty->body.is_null());
}

TEST_F(SyncFake, RateLimitsAndServerMessages) {
  struct Case {
    json answer;
    std::uint64_t wait;
    std::string shown;
  };
  // The body's retry_after wins over the header: 90 beats 5, and 90 seconds is shown rounded up as
  // 2 minutes. A wait of 0 is kept in the error but shown as 1 second. A date in the header, or no
  // usable hint at all, falls back to 60.
  const Case cases[] = {
      {{{"status", 429}, {"body", R"({"retry_after":90})"}, {"headers", {{"Retry-After", "5"}}}},
       90, "2 minutes"},
      {{{"status", 429}, {"headers", {{"Retry-After", "120"}}}}, 120, "2 minutes"},
      {{{"status", 429}, {"headers", {{"Retry-After", "1"}}}}, 1, "1 second"},
      {{{"status", 429}, {"headers", {{"Retry-After", "0"}}}}, 0, "1 second"},
      {{{"status", 429}, {"headers", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}}}, 60,
       "1 minute"},
      {{{"status", 429}, {"body", "<html>slow down</html>"}}, 60, "1 minute"},
  };
  for (const auto& c : cases) {
    json answer = c.answer;
    answer["path"] = "api/v1/prelogin";
    script(answer);
    auto r = prelogin("a@example.com");
    ASSERT_FALSE(r) << answer.dump();
    EXPECT_EQ(r.error(), rate_limited(c.wait)) << answer.dump();
    // The literal text is checked as well, since comparing with rate_limited() alone would not
    // notice a change in its wording.
    EXPECT_EQ(r.error().message, "Too many attempts. Try again in " + c.shown + ".");
  }
  struct Failure {
    json answer;
    std::string message;
  };
  // A "message" string in the body is trimmed and shown as is. An "error" field, HTML or an empty
  // body gives the general text with the status number. The last row is a 200 that lacks what
  // prelogin needs, and it is reported under the same server code.
  const Failure failures[] = {
      {{{"status", 500}, {"body", R"({"message":"  maintenance  "})"}}, "maintenance"},
      {{{"status", 503}, {"body", R"({"error":"x"})"}},
       "The Vellora server had a problem (error 503). Try again later."},
      {{{"status", 502}, {"body", "<html><body>Bad gateway</body></html>"}},
       "The Vellora server had a problem (error 502). Try again later."},
      {{{"status", 500}}, "The Vellora server had a problem (error 500). Try again later."},
      {{{"status", 200}, {"body", "{}"}}, std::string(kNotUnderstood)},
  };
  for (const auto& f : failures) {
    json answer = f.answer;
    answer["path"] = "api/v1/prelogin";
    script(answer);
    auto r = prelogin("a@example.com");
    ASSERT_FALSE(r) << answer.dump();
    EXPECT_EQ(r.error(), error(code::server, f.message)) << answer.dump();
  }
}

TEST_F(SyncFake, UnauthorizedSignsOutOnlyThatSession) {
  // Another sign-in saved a newer token meanwhile: it stays.
  ASSERT_TRUE(save_account("me@example.com", "newer-token", Key32{}, 0));
  Account stale;
  // Same address as the saved account, so only the token tells the two sessions apart. Removing by
  // address would lose the newer sign-in.
  stale.email = "me@example.com";
  stale.token = "stale-token";
  auto r = authed_request(stale, "GET", "vault", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), error(code::signed_out, kSignedOutMessage));
  auto kept = load_account();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->token, "newer-token");
  // The saved session itself refused: removed.
  r = authed_request(*kept, "GET", "devices", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "signed_out");
  EXPECT_FALSE(load_account());
}

TEST_F(SyncFake, PreloginOfUnknownAddressesIsStable) {
  auto a = prelogin("nobody@example.com");
  auto b = prelogin("nobody@example.com");
  auto c = prelogin("other@example.com");
  ASSERT_TRUE(a && b && c);
  // An unknown address still gets a normal answer, with default parameters and a salt that is
  // repeatable per address.
  EXPECT_EQ(a->kdf, Kdf{});
  EXPECT_EQ(a->salt, b->salt);
  EXPECT_NE(a->salt, c->salt);
  make_account("known@example.com");
  auto known = prelogin("known@example.com");
  ASSERT_TRUE(known);
  EXPECT_EQ(known->salt, std::string(16, 's'));
}

TEST_F(SyncFake, AccountThroughRegistrationAndVault) {
  const std::string email = "new@example.com";
  auto fresh = new_password_keys("correct horse battery staple");
  ASSERT_TRUE(fresh);
  const Key32 vault = crypto::random_key();
  const Key32 recovery = crypto::random_key();
  // Built out of order: the wire carries the keys sorted, or the fake refuses.
  json body;
  // The vault key is wrapped twice, under the password's key here and under the recovery key
  // below. Sorting comes from nlohmann::json, which keeps object keys in a std::map; ordered_json
  // would send them in the order assigned.
  body["wrapped_vault_key"] = base64::encode(crypto::encrypt(fresh->keys.kek, vault.view()));
  body["salt"] = base64::encode(fresh->salt);
  body["recovery_wrapped_vault_key"] = base64::encode(crypto::encrypt(recovery, vault.view()));
  body["recovery_auth"] = recovery_auth_key(recovery);
  body["kdf"] = fresh->kdf.serialize();
  body["email"] = email;
  body["auth_key"] = base64::encode(fresh->keys.auth.view());
  auto registered = public_request("register", body);
  ASSERT_TRUE(registered);
  ASSERT_EQ(registered->status, 200);

  auto [mail_status, mail] = peer_->test_call("GET", "mail?email=new%40example.com");
  ASSERT_EQ(mail_status, 200) << mail;
  // A refused code comes back as a plain 401 answer, not as an error, and the mailed code must
  // still work afterwards.
  auto wrong = public_request("verify", {{"code", "nope"}, {"device_name", device_name()},
                                         {"email", email}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  auto verified = public_request("verify", {{"code", json::parse(mail)["code"]},
                                            {"device_name", device_name()},
                                            {"email", email}});
  ASSERT_TRUE(verified);
  ASSERT_EQ(verified->status, 200);
  auto token = answer_text(verified->body, "token");
  auto wrapped = answer_bytes(verified->body, "wrapped_vault_key");
  ASSERT_TRUE(token && wrapped);
  auto pre = prelogin(email);
  ASSERT_TRUE(pre);
  // Derives the keys again from the password and the server's salt and parameters instead of
  // reusing the fresh ones, as a second device would have to.
  auto keys = derive_keys("correct horse battery staple", pre->salt, pre->kdf);
  ASSERT_TRUE(keys);
  auto unwrapped = crypto::unwrap_key(keys->kek, *wrapped);
  ASSERT_TRUE(unwrapped);
  EXPECT_EQ(*unwrapped, vault);
  auto status = save_account(email, *token, *unwrapped, 0);
  ASSERT_TRUE(status);
  auto account = load_account();
  ASSERT_TRUE(account);
  EXPECT_EQ(vault_key(*account).value(), vault);

  // The vault: none yet, a first version, a stale base refused with the
  // current one, and a blob over the limit.
  auto none = authed_request(*account, "GET", "vault", nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 204);
  const std::string blob = base64::encode(crypto::encrypt(vault, "{}"));
  json put = {{"base_version", 0}, {"blob", blob}};
  auto first = authed_request(*account, "PUT", "vault", &put);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(answer_version(first->body).value(), 1u);
  // The same body again: its base is still 0 while the server is now at version 1, hence the
  // conflict.
  auto stale = authed_request(*account, "PUT", "vault", &put);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 409);
  EXPECT_EQ(answer_text(stale->body, "blob").value(), blob);
  // Base 1 is current, so only the size can cause the refusal: 4096 bytes become 5464 base64
  // characters.
  json big = {{"base_version", 1}, {"blob", base64::encode(std::string(4096, 'x'))}};
  auto too_big = authed_request(*account, "PUT", "vault", &big);
  ASSERT_TRUE(too_big);
  EXPECT_EQ(too_big->status, 413);

  // The state survives a restart.
  auto again = peer_->start();
  ASSERT_TRUE(again) << again.error();
  auto pulled = authed_request(*account, "GET", "vault", nullptr);
  ASSERT_TRUE(pulled) << pulled.error().message;
  ASSERT_EQ(pulled->status, 200);
  // Also shows that the oversized upload stored nothing, since its content would not decrypt under
  // the vault key.
  auto opened = crypto::decrypt(vault, answer_bytes(pulled->body, "blob").value());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->view(), "{}");
  auto unknown_device = authed_request(*account, "DELETE", "devices/nope", nullptr);
  ASSERT_TRUE(unknown_device);
  EXPECT_EQ(unknown_device->status, 404);
}

}  // namespace
}  // namespace vellora::sync
