// The account commands through the dispatcher against the fake sync server:
// sign-up and confirmation, sign-in and sign-out, reset and recovery,
// password change, deletion and the device list.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/base/base64.h"
#include "src/config/secrets.h"
#include "src/sync/account.h"
#include "src/sync/account_settings.h"
#include "src/sync/crypto.h"
#include "src/sync/keys.h"
#include "src/sync/recovery_key.h"
#include "src/sync/sign_in.h"
#include "src/sync/sync_client.h"
#include "support/command_calls.h"
#include "support/ports.h"
#include "support/sync_peer.h"
#include "support/temp_env.h"

namespace vellora::commands {
namespace {

using nlohmann::json;

// The full text is compared, not just the code, so a change of wording in the program must be made
// here too. Both the password commands and the device commands are expected to answer with it once
// the server refuses the session.
constexpr std::string_view kSignedOut =
    "This Mac was signed out of your Vellora account. Sign in again to keep syncing; your "
    "connections are still saved here.";

// One server lives for the whole suite, while the members below are built anew for each test.
// Accounts made on the server therefore outlast the test that made them, and a new test must pick
// an address no other test registers, or its counts of sessions and its sign-up will meet
// leftovers.
class AccountCommands : public ::testing::Test {
 protected:
  // ASSERT_TRUE returns from this function alone, which must therefore return void. The pointer is
  // set before the start is tried, so a non-null peer_ does not by itself prove that the server
  // came up.
  static void SetUpTestSuite() {
    peer_ = new test::SyncPeer;
    auto up = peer_->start();
    ASSERT_TRUE(up) << up.error();
  }
  // The pointer goes back to null so that a repeated run in the same process builds a new server
  // instead of using the deleted one.
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  // The pending sign-up and the last error are process-wide state, not members of the fixture, so
  // building a new fixture does not reset them. Without these two calls a key left by one test
  // could confirm an account in the next.
  void SetUp() override {
    ASSERT_NE(peer_, nullptr);
    sync::clear_pending();  // a fresh run of the application
    sync::set_last_error(std::nullopt);
  }

  // One call through the dispatcher, its task run at once.
  static calls::Reply call(const std::string& name, const json& args = json::object()) {
    return calls::call_registered(name, args.dump());
  }
  // The answer of a call that must succeed.
  static json ok(const std::string& name, const json& args = json::object()) {
    // EXPECT is used since ASSERT cannot stand in a function that returns a value. A failed call
    // is recorded here and gives null, the same value as a successful call that answers null, so
    // comparing with json() still catches a failure through this line. Calling value() on that
    // null throws, which ends the test.
    auto r = call(name, args);
    EXPECT_TRUE(r.called && r.ok) << name << ": " << r.json;
    return r.ok ? json::parse(r.json) : json();
  }
  // The SyncError record of a call that must fail with one.
  static json refused(const std::string& name, const json& args = json::object()) {
    // The mirror of ok(): an unexpected success is recorded and gives null. The error is parsed as
    // JSON, so this suits commands that fail with an object; a dispatcher sentence parses to a
    // plain string, on which expect_error would throw.
    auto r = call(name, args);
    EXPECT_TRUE(r.called && !r.ok) << name << ": " << r.json;
    return r.ok ? json() : json::parse(r.json);
  }
  // A missing field reads as an empty text and shows up as a mismatch, with the whole record
  // printed.
  static void expect_error(const json& got, std::string_view code, std::string_view message) {
    EXPECT_EQ(got.value("code", ""), code) << got.dump();
    EXPECT_EQ(got.value("message", ""), message) << got.dump();
  }

  // Talks to the fake's own control routes rather than to the API under test, so it needs no
  // session and leaves the saved sign-in alone.
  static json test_get(const std::string& route) {
    auto [status, body] = peer_->test_call("GET", route);
    EXPECT_EQ(status, 200) << route << ": " << body;
    return status == 200 ? json::parse(body) : json();
  }
  // Sets a canned answer for the API path named in the object's "path" field. If the fake refuses
  // it, the assertion leaves this helper only; the test goes on and fails later at the unscripted
  // answer.
  static void script(const json& answer) {
    auto [status, body] = peer_->test_call("POST", "script", answer.dump());
    ASSERT_EQ(status, 200) << body;
  }
  // The address goes into the query as it is, without escaping, so use plain lower-case addresses
  // without characters such as "+" or "&". An address with no mail gives an empty code.
  static std::string mail_code(const std::string& email) {
    return test_get("mail?email=" + email).value("code", "");
  }
  // The sessions the fake holds for an address.
  static std::vector<std::string> sessions(const std::string& email) {
    std::vector<std::string> out;
    // The state needs a name: items() refers into it, and a temporary used directly in the loop
    // header would be gone before the first round. Addresses are matched exactly, so pass the
    // lower-case form the server stores.
    const json state = test_get("state");
    for (auto& [token, s] : state["tokens"].items())
      if (s["email"] == email) out.push_back(token);
    return out;
  }
  // Signs up and confirms in this run; the recovery key.
  static std::string sign_up(const std::string& email, const std::string& password) {
    // Leaves this run signed in as the new account, with the pending slot empty and one entry in
    // sync_.sent. Tests that count later sync requests clear that list first.
    const std::string key = ok("account_register", {{"email", email}, {"password", password}})
                                .value("recovery_key", "");
    // The password is deliberately unrelated: the key kept by the registration just above opens
    // the account. With clear_pending() in between, this call would fail.
    ok("account_verify", {{"email", email}, {"code", mail_code(email)}, {"password", "anything"}});
    return key;
  }
  // A status request with the given token: the status the server answers.
  static int status_with(const std::string& token) {
    // Zero stands for no answer at all, which no HTTP status can be, so a dead connection is not
    // mistaken for a refused token. A session that has ended shows as 401.
    auto r = sync::request("GET", "devices", token, nullptr);
    return r ? r->status : 0;
  }
  // Reads the store again on each call, so a test sees what a command has just written or removed.
  // It is empty when signed out, hence the checks before some of the dereferences.
  static std::optional<sync::Account> saved() { return sync::load_account(); }

  static test::SyncPeer* peer_;
  test::IsolatedHome home_;
  // Members are constructed before SetUp() runs, so its null check comes too late to protect this
  // line; the conditional does that. The variable must be set before a command runs, as the
  // commands take the server's address from it.
  test::ScopedEnv url_{"VELLORA_SYNC_URL", peer_ ? peer_->base_url() : std::string()};
  test::ScopedEnv device_{"VELLORA_DEVICE_NAME", "Desk Mac"};
  calls::SyncRecorder sync_;
};

// Null until SetUpTestSuite() runs, which is what SetUp() and the initializer of url_ test for.
test::SyncPeer* AccountCommands::peer_ = nullptr;

TEST_F(AccountCommands, SignUpAndConfirmInOneRun) {
  // The spaces and capitals must be gone by the time the server stores the address: the outbox is
  // asked for the lower-case form below, and the confirmation spells it in yet another way.
  auto key = ok("account_register", {{"email", "  New.User@Example.COM "}, {"password", "ten chars!"}})
                 .value("recovery_key", "");
  // 52 characters in groups of 4 make 13 groups, and the 12 hyphens between them bring the text to
  // 64.
  EXPECT_EQ(key.size(), 64u);
  EXPECT_TRUE(sync::parse_recovery_key(key));
  EXPECT_TRUE(sync_.sent.empty());  // sign-up alone is no sign-in
  // The code from the outbox; any password, since the slot has the key.
  const std::string code = mail_code("new.user@example.com");
  // The code is typed with a gap, "123456" as "123 456", and must still be accepted as six digits.
  auto status = ok("account_verify", {{"email", "NEW.user@example.com"},
                                      {"code", code.substr(0, 3) + " " + code.substr(3)},
                                      {"password", "not the one"}});
  EXPECT_EQ(status, json::parse(R"({"signed_in":true,"email":"new.user@example.com",)"
                                R"("last_sync":null,"last_error":null,"device_name":"Desk Mac"})"));
  // One sync was asked for, by the confirmation; the registration had added nothing.
  EXPECT_EQ(sync_.sent, std::vector<int>{0});
  EXPECT_EQ(ok("account_status"), status);
  ASSERT_TRUE(saved());
  EXPECT_EQ(saved()->vault_version, 0u);
  EXPECT_FALSE(sync::pending_key("new.user@example.com"));  // emptied by the confirmation
}

TEST_F(AccountCommands, ConfirmAfterARestartNeedsThePassword) {
  // The order matters. The round with the right password leaves a saved sign-in, and the round
  // with the wrong one then proves that a failed confirmation does not overwrite it.
  for (bool right : {true, false}) {
    const std::string email = right ? "restart-right@example.com" : "restart-wrong@example.com";
    ok("account_register", {{"email", email}, {"password", "the password"}});
    sync::clear_pending();  // the application quit in between
    auto r = call("account_verify", {{"email", email},
                                     {"code", mail_code(email)},
                                     {"password", right ? "the password" : "another password"}});
    if (right) {
      ASSERT_TRUE(r.ok) << r.json;
      EXPECT_EQ(saved()->email, email);
      EXPECT_EQ(sessions(email).size(), 1u);
    } else {
      ASSERT_FALSE(r.ok);
      expect_error(json::parse(r.json), "bad_credentials",
                   "Your account is ready, but that password doesn't match it. Sign in with your "
                   "email and password.");
      EXPECT_TRUE(sessions(email).empty());  // the new token was signed out again
      EXPECT_EQ(saved()->email, "restart-right@example.com");  // the earlier sign-in stays
    }
  }
  // Both rounds together asked for one sync, so the failed confirmation added none.
  EXPECT_EQ(sync_.sent, std::vector<int>{0});
}

TEST_F(AccountCommands, ConfirmAnswersAFailedPreloginAsItself) {
  // A server that cannot answer the prelogin says nothing about the password:
  // the user must not be sent towards a reset.
  struct Case {
    json answer;
    std::string code;
  };
  const Case cases[] = {
      {{{"status", 503}, {"body", R"({"message":"Down for maintenance."})"}}, "server"},
      {{{"status", 429}, {"headers", {{"Retry-After", "30"}}}}, "rate_limited"},
      {{{"drop", true}}, "offline"},
  };
  int n = 0;
  // The running number gives each case its own address, since a confirmed account stays on the
  // shared server.
  for (const auto& c : cases) {
    const std::string email = "prelogin-" + std::to_string(n++) + "@example.com";
    ok("account_register", {{"email", email}, {"password", "the password"}});
    // Without this the kept key would confirm the account and the password would not be needed, so
    // the scripted prelogin failure would not be what decides the answer.
    sync::clear_pending();
    json answer = c.answer;
    answer["path"] = "api/v1/prelogin";
    script(answer);
    auto got = refused("account_verify",
                       {{"email", email}, {"code", mail_code(email)}, {"password", "the password"}});
    EXPECT_EQ(got.value("code", ""), c.code) << got.dump();
    // The code was accepted and so the account is confirmed, but the session opened for it must
    // not be left behind on the server when the later step fails.
    EXPECT_TRUE(sessions(email).empty()) << email;
    // The account is confirmed: signing in works.
    ok("account_login", {{"email", email}, {"password", "the password"}});
  }
}

// The slot for a pending sign-up holds one address. Registering the second pushes out the first,
// which then behaves as after a restart, while confirming the first must not touch the second's
// key.
TEST_F(AccountCommands, ASecondSignUpReplacesThePendingOne) {
  ok("account_register", {{"email", "first@example.com"}, {"password", "first password"}});
  ok("account_register", {{"email", "second@example.com"}, {"password", "second password"}});
  // The first no longer has its key here: the password decides.
  auto first = refused("account_verify", {{"email", "first@example.com"},
                                          {"code", mail_code("first@example.com")},
                                          {"password", "wrong password"}});
  EXPECT_EQ(first.value("code", ""), "bad_credentials");
  EXPECT_TRUE(sync::pending_key("second@example.com"));  // left alone by the other address
  ok("account_verify", {{"email", "second@example.com"},
                        {"code", mail_code("second@example.com")},
                        {"password", "whatever"}});
  EXPECT_EQ(saved()->email, "second@example.com");
}

TEST_F(AccountCommands, ResendMailsANewCode) {
  ok("account_register", {{"email", "resend@example.com"}, {"password", "the password"}});
  const std::string before = mail_code("resend@example.com");
  std::string after = before;
  // A fresh code may by chance equal the old one; ask until it differs.
  for (int i = 0; i < 5 && after == before; ++i) {
    EXPECT_EQ(ok("account_resend", {{"email", " Resend@Example.com"}}), json());
    after = mail_code("resend@example.com");
  }
  ASSERT_NE(after, before);
  // The refused code must leave the pending key in place. The confirmation below again gives "x"
  // as password, which is not the account's, and succeeds only because the key is still there.
  auto stale = refused("account_verify",
                       {{"email", "resend@example.com"}, {"code", before}, {"password", "x"}});
  expect_error(stale, "bad_code",
               "That code is wrong or has expired. Check the email or send a new code.");
  ok("account_verify", {{"email", "resend@example.com"}, {"code", after}, {"password", "x"}});
}

TEST_F(AccountCommands, InputChecksComeFirstAndInOrder) {
  // Nothing listens here: a request would answer "offline".
  test::ScopedEnv dead{"VELLORA_SYNC_URL",
                       "http://127.0.0.1:" + std::to_string(test::pick_free_port()) + "/"};
  const std::string email_text = "Enter a valid email address.";
  const std::string code_text = "Enter the 6-digit code from the email.";
  const std::string short_text = "Use a password with at least 10 characters.";
  const std::string key_text =
      "That isn't a recovery key. It has 52 letters and digits in groups of 4.";
  // A well-formed key, so that adding one character (53) or dropping the first (51) makes the
  // length the fault under test.
  const std::string good_key =
      sync::recovery_key_text(sync::crypto::random_key());
  struct Case {
    std::string command;
    json args;
    std::string message;
  };
  // Many rows are wrong in several ways, and the message tells which check ran first: the address,
  // then the code, then the new password's length, then the recovery key. "me@x" with "short" must
  // complain about the address. The limits are tried from just outside: nine characters for a
  // password, 101 for a device id.
  const Case cases[] = {
      {"account_register", {{"email", "me@x"}, {"password", "short"}}, email_text},
      {"account_register", {{"email", "me@x.org"}, {"password", "123456789"}}, short_text},
      {"account_verify", {{"email", "@x.org"}, {"code", "1"}, {"password", ""}}, email_text},
      {"account_verify", {{"email", "me@x.org"}, {"code", "12345"}, {"password", ""}}, code_text},
      {"account_verify", {{"email", "me@x.org"}, {"code", "1234567"}, {"password", ""}}, code_text},
      {"account_resend", {{"email", "me at x.org"}}, email_text},
      {"account_login", {{"email", "me@.org"}, {"password", ""}}, email_text},
      {"account_login", {{"email", "me@x.org"}, {"password", ""}}, "Enter your password."},
      {"account_reset", {{"email", ""}}, email_text},
      {"account_reset_finish", {{"email", "x"}, {"code", "1"}, {"newPassword", "s"}}, email_text},
      {"account_reset_finish", {{"email", "me@x.org"}, {"code", "1"}, {"newPassword", "s"}},
       code_text},
      {"account_reset_finish", {{"email", "me@x.org"}, {"code", "123456"}, {"newPassword", "s"}},
       short_text},
      {"account_recover", {{"email", "x"}, {"recoveryKey", "U"}, {"newPassword", "s"}},
       email_text},
      {"account_recover", {{"email", "me@x.org"}, {"recoveryKey", "U"}, {"newPassword", "s"}},
       short_text},
      {"account_recover",
       {{"email", "me@x.org"}, {"recoveryKey", good_key + "U"}, {"newPassword", "long enough"}},
       key_text},
      {"account_recover",
       {{"email", "me@x.org"}, {"recoveryKey", good_key.substr(1)}, {"newPassword", "long enough"}},
       key_text},
      // Also before "not signed in".
      {"account_change_password", {{"current", ""}, {"new", "123456789"}}, short_text},
      {"account_revoke_device", {{"id", ""}}, "Unknown device."},
      {"account_revoke_device", {{"id", std::string(101, 'a')}}, "Unknown device."},
      {"account_revoke_device", {{"id", "a/b"}}, "Unknown device."},
      {"account_revoke_device", {{"id", "a b"}}, "Unknown device."},
  };
  for (const auto& c : cases) {
    auto got = refused(c.command, c.args);
    // The whole object is compared, so an added field fails here too.
    EXPECT_EQ(got, json({{"code", "invalid"}, {"message", c.message}})) << c.command << " "
                                                                       << c.args.dump();
  }
  // Signed out: these answer so without a request.
  const std::pair<std::string, json> need_sign_in[] = {
      {"account_change_password", {{"current", ""}, {"new", "1234567890"}}},
      {"account_delete", {{"password", "x"}}},
      {"account_devices", json::object()},
      {"account_revoke_device", {{"id", std::string(100, 'a')}}},
  };
  for (const auto& [command, args] : need_sign_in)
    expect_error(refused(command, args), "not_signed_in", "Sign in to sync your connections.");
  // Sign-out with nothing saved sends nothing and answers null.
  EXPECT_EQ(ok("account_logout"), json());
}

TEST_F(AccountCommands, ArgumentsAreTheDispatchersToCheck) {
  // Missing or non-text: the dispatcher's plain sentence, not a SyncError.
  auto missing = call("account_login", {{"email", "me@x.org"}});
  ASSERT_FALSE(missing.ok);
  // The reply is a JSON string, quotes included, so the expected sentence is passed through dump()
  // before the comparison.
  EXPECT_EQ(missing.json,
            json("invalid args `password` for command `account_login`: command account_login "
                 "missing required key password")
                .dump());
  auto number = call("account_recover", {{"email", "me@x.org"}, {"recoveryKey", 5}, {"newPassword", "x"}});
  ASSERT_FALSE(number.ok);
  EXPECT_TRUE(json::parse(number.json).is_string()) << number.json;
  EXPECT_NE(number.json.find("invalid args `recoveryKey` for command `account_recover`"),
            std::string::npos)
      << number.json;
}

TEST_F(AccountCommands, SignIn) {
  sign_up("login@example.com", "right password");
  // sign_up() left one entry; clearing it lets the test show that the failed sign-in adds none and
  // the good one exactly one.
  sync_.sent.clear();
  ok("account_logout");
  EXPECT_FALSE(saved());
  // Six characters, fewer than a new password needs, yet the answer is the server's refusal and
  // not a complaint about length: sign-in applies no minimum.
  expect_error(refused("account_login", {{"email", "login@example.com"}, {"password", "wrong!"}}),
               "bad_credentials", "Wrong email or password.");
  EXPECT_TRUE(sync_.sent.empty());
  auto status = ok("account_login", {{"email", "LOGIN@example.com "}, {"password", "right password"}});
  EXPECT_EQ(status.value("email", ""), "login@example.com");
  EXPECT_EQ(sync_.sent, std::vector<int>{0});
}

TEST_F(AccountCommands, SignInAcceptsAOneCharacterPassword) {
  // An account whose password is "x" (the server, not this Mac, set the rules).
  const std::string salt(16, 's');
  // Derives what registration would: the auth part proves the password to the server, and the kek
  // part seals the vault key. The salt and parameters put in the body must be the ones used here,
  // or sign-in derives other keys.
  auto keys = sync::derive_keys("x", salt, sync::Kdf{});
  ASSERT_TRUE(keys);
  const sync::Key32 vault = sync::crypto::random_key();
  // The account is planted through the control route because account_register would refuse a
  // password this short. The recovery copy is sealed with the vault key itself and merely fills
  // the field, as this test does not recover.
  json body = {{"email", "short@example.com"},
               {"auth_key", base64::encode(keys->auth.view())},
               {"kdf", sync::Kdf{}.serialize()},
               {"salt", base64::encode(salt)},
               {"wrapped_vault_key", base64::encode(sync::crypto::encrypt(keys->kek, vault.view()))},
               {"recovery_auth", sync::recovery_auth_key(vault)},
               {"recovery_wrapped_vault_key", base64::encode(sync::crypto::encrypt(vault, vault.view()))}};
  ASSERT_EQ(peer_->test_call("POST", "account", body.dump()).first, 200);
  ok("account_login", {{"email", "short@example.com"}, {"password", "x"}});
  // Equality with the planted key shows that the sign-in really unwrapped it, not just that the
  // server accepted the password.
  auto key = sync::vault_key(*saved());
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, vault);
}

TEST_F(AccountCommands, AVaultKeyThatDoesNotOpenKeepsTheEarlierSignIn) {
  sign_up("earlier@example.com", "earlier password");
  const std::string earlier_token = saved()->token;
  // The right password, but the wrapped vault key is sealed under another key.
  const std::string salt(16, 't');
  auto keys = sync::derive_keys("the password", salt, sync::Kdf{});
  ASSERT_TRUE(keys);
  const sync::Key32 other = sync::crypto::random_key();
  // The auth key is the right one, so the server opens a session. The vault key is sealed with
  // itself instead of the kek, so the failure comes afterwards on this side, when a token already
  // exists and has to be given back.
  json body = {{"email", "locked@example.com"},
               {"auth_key", base64::encode(keys->auth.view())},
               {"kdf", sync::Kdf{}.serialize()},
               {"salt", base64::encode(salt)},
               {"wrapped_vault_key", base64::encode(sync::crypto::encrypt(other, other.view()))},
               {"recovery_auth", sync::recovery_auth_key(other)},
               {"recovery_wrapped_vault_key", base64::encode(sync::crypto::encrypt(other, other.view()))}};
  ASSERT_EQ(peer_->test_call("POST", "account", body.dump()).first, 200);
  sync_.sent.clear();
  expect_error(refused("account_login", {{"email", "locked@example.com"}, {"password", "the password"}}),
               "crypto", "Your synced data can't be unlocked with this password.");
  EXPECT_TRUE(sessions("locked@example.com").empty());  // "logout" was sent with the new token
  EXPECT_EQ(saved()->token, earlier_token);
  EXPECT_TRUE(sync_.sent.empty());
}

TEST_F(AccountCommands, SignOutForgetsTheSignInAlsoOffline) {
  sign_up("offline-out@example.com", "the password");
  // Set on purpose, so that the null checked below proves the sign-out cleared it.
  sync::set_last_error("earlier failure");
  {
    test::ScopedEnv dead{"VELLORA_SYNC_URL",
                         "http://127.0.0.1:" + std::to_string(test::pick_free_port()) + "/"};
    EXPECT_EQ(ok("account_logout"), json());
  }
  EXPECT_FALSE(saved());
  auto status = ok("account_status");
  EXPECT_EQ(status["signed_in"], false);
  EXPECT_TRUE(status["last_error"].is_null());
  EXPECT_EQ(sessions("offline-out@example.com").size(), 1u);  // the server never heard
  // Online, the server ends the session too.
  ok("account_login", {{"email", "offline-out@example.com"}, {"password", "the password"}});
  ok("account_logout");
  // The offline sign-out left one session on the server, the new sign-in made two, and this
  // sign-out ended its own, which leaves the one.
  EXPECT_EQ(sessions("offline-out@example.com").size(), 1u);
}

TEST_F(AccountCommands, ResetStartsOverAndTheRecoveryKeyRecovers) {
  sign_up("reset@example.com", "old password");
  const std::string this_token_before = saved()->token;
  ok("account_logout");
  ok("account_login", {{"email", "reset@example.com"}, {"password", "old password"}});
  const std::string other_token = saved()->token;  // stands for the other machine's session
  ASSERT_NE(other_token, this_token_before);
  // The old vault on the server.
  {
    const sync::Key32 old_key = *sync::vault_key(*saved());
    // Base version 0 means a first upload. The vault has to exist before the reset, or the 204
    // checked later would prove nothing.
    json put = {{"base_version", 0},
                {"blob", base64::encode(sync::crypto::encrypt(old_key, std::string("{}")))}};
    auto r = sync::request("PUT", "vault", other_token, &put);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
  }

  EXPECT_EQ(ok("account_reset", {{"email", "Reset@example.com"}}), json());
  const std::string code = mail_code("reset@example.com");
  // The wrong code is picked to differ from the real one even if that happens to be "000000". The
  // real code is used next, so one wrong try must not spend it.
  expect_error(refused("account_reset_finish", {{"email", "reset@example.com"},
                                                {"code", code == "000000" ? "111111" : "000000"},
                                                {"newPassword", "new password 1"}}),
               "bad_code", "That code is wrong or has expired. Check the email or send a new code.");
  sync_.sent.clear();
  const std::string key = ok("account_reset_finish", {{"email", "reset@example.com"},
                                                      {"code", code},
                                                      {"newPassword", "new password 1"}})
                              .value("recovery_key", "");
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(sync_.sent, std::vector<int>{0});
  ASSERT_TRUE(saved());
  EXPECT_EQ(saved()->vault_version, 0u);
  const sync::Key32 reset_key = *sync::vault_key(*saved());
  // Every earlier session is gone, and so is the vault under the old key: the
  // next exchange starts from nothing and uploads.
  EXPECT_EQ(status_with(other_token), 401);
  auto vault = sync::request("GET", "vault", saved()->token, nullptr);
  ASSERT_TRUE(vault);
  EXPECT_EQ(vault->status, 204);

  // The new recovery key, typed in lower case without hyphens, "O" for "0".
  std::string typed;
  // Turns the 64 characters into the 52 a user might type. The parser has to accept lower case,
  // missing hyphens and the letter for the zero, all in one text.
  for (char c : key)
    if (c != '-') typed += c == '0' ? 'o' : static_cast<char>(std::tolower(c));
  // The vault key written in the form of a recovery key passes the format check but is not the
  // account's recovery key, so the refusal is about the match and not the shape.
  expect_error(refused("account_recover", {{"email", "reset@example.com"},
                                           {"recoveryKey", sync::recovery_key_text(reset_key)},
                                           {"newPassword", "new password 2"}}),
               "bad_credentials", "That email and recovery key don't match.");
  sync_.sent.clear();
  auto status = ok("account_recover", {{"email", "reset@example.com"},
                                       {"recoveryKey", typed},
                                       {"newPassword", "new password 2"}});
  EXPECT_EQ(status.value("email", ""), "reset@example.com");
  EXPECT_EQ(sync_.sent, std::vector<int>{0});
  // Unlike the reset, which made a new vault key, recovery keeps the old one, so data already
  // encrypted on the server can still be read.
  EXPECT_EQ(*sync::vault_key(*saved()), reset_key);  // the vault key stays
  // The new password signs in and opens the same key.
  ok("account_logout");
  expect_error(refused("account_login", {{"email", "reset@example.com"}, {"password", "new password 1"}}),
               "bad_credentials", "Wrong email or password.");
  ok("account_login", {{"email", "reset@example.com"}, {"password", "new password 2"}});
  EXPECT_EQ(*sync::vault_key(*saved()), reset_key);
}

TEST_F(AccountCommands, RecoveryAnswers) {
  sign_up("recover@example.com", "the password");
  const auto before = saved()->token;
  struct Case {
    json start;   // the scripted "recover/start" answer, or null
    json finish;  // the scripted "recover/finish" answer, or null
    std::string code;
    std::string message;
  };
  // The second row is a valid answer whose wrapped key does not open with the typed recovery key;
  // the user sees the same sentence as for a 401. A reply without the wrapped key is the server's
  // fault, and a 400 passes on the server's own message.
  const Case cases[] = {
      {{{"status", 401}}, nullptr, "bad_credentials", "That email and recovery key don't match."},
      {{{"status", 200},
        {"body", json({{"reset_token", "r"},
                       {"recovery_wrapped_vault_key",
                        base64::encode(sync::crypto::encrypt(sync::crypto::random_key(),
                                                             std::string(32, 'k')))}})
                     .dump()}},
       nullptr, "bad_credentials", "That email and recovery key don't match."},
      {{{"status", 200}, {"body", R"({"reset_token":"r"})"}}, nullptr, "server",
       "The Vellora server sent an answer this version doesn't understand."},
      {{{"status", 400}, {"body", R"({"message":"Slow down."})"}}, nullptr, "server", "Slow down."},
  };
  for (const auto& c : cases) {
    json start = c.start;
    start["path"] = "api/v1/recover/start";
    script(start);
    // The random key is well formed, so the command gets past its input check and reaches the
    // scripted answer.
    auto got = refused("account_recover", {{"email", "recover@example.com"},
                                           {"recoveryKey", sync::recovery_key_text(sync::crypto::random_key())},
                                           {"newPassword", "new password"}});
    expect_error(got, c.code, c.message);
    EXPECT_EQ(saved()->token, before);
  }
}

TEST_F(AccountCommands, RecoveryThatTakesTooLongAndItsVersion) {
  const std::string key = sign_up("slow@example.com", "the password");
  // The start step runs for real with the true key and only the finish is scripted. A 401 there
  // means that the reset token is no longer good, so it must read as "expired" and not as a wrong
  // recovery key.
  script({{"path", "api/v1/recover/finish"}, {"status", 401}});
  expect_error(refused("account_recover", {{"email", "slow@example.com"},
                                           {"recoveryKey", key},
                                           {"newPassword", "new password"}}),
               "expired", "The reset took too long. Start again.");
  script({{"path", "api/v1/recover/finish"}, {"status", 200}, {"body", R"({"token":"t7","vault_version":7})"}});
  ok("account_recover", {{"email", "slow@example.com"}, {"recoveryKey", key}, {"newPassword", "new password"}});
  // Token and version must be taken from the finish answer. The 7 shows that the version is not
  // simply set to 0, as it is after a sign-up or a reset.
  EXPECT_EQ(saved()->token, "t7");
  EXPECT_EQ(saved()->vault_version, 7u);
}

TEST_F(AccountCommands, ChangePassword) {
  sign_up("change@example.com", "old password");
  // The raw stored text, not the parsed account, so that the later comparison notices a rewrite of
  // any part of it, the token included.
  const std::string record = *config::secret_get(sync::kAccountSecret).value();
  expect_error(refused("account_change_password", {{"current", "not it"}, {"new", "new password"}}),
               "bad_credentials", "That password is wrong.");
  EXPECT_EQ(ok("account_change_password", {{"current", "old password"}, {"new", "new password"}}),
            json());
  EXPECT_EQ(*config::secret_get(sync::kAccountSecret).value(), record);  // unchanged here
  const auto vault = *sync::vault_key(*saved());
  ok("account_logout");
  expect_error(refused("account_login", {{"email", "change@example.com"}, {"password", "old password"}}),
               "bad_credentials", "Wrong email or password.");
  ok("account_login", {{"email", "change@example.com"}, {"password", "new password"}});
  EXPECT_EQ(*sync::vault_key(*saved()), vault);  // the same vault key, wrapped anew
}

TEST_F(AccountCommands, PasswordRejectedReadsTheErrorText) {
  const sync::Key32 key = sync::crypto::random_key();
  struct Case {
    std::string body;
    bool signed_out;
  };
  // Four exact, lower-case words mean that the session is dead. A different case, a number, an
  // empty body or an array counts as a wrong password, which keeps the sign-in instead of throwing
  // it away on an unclear answer.
  const Case cases[] = {
      {R"({"error":"invalid_token"})", true},  {R"({"error":"token"})", true},
      {R"({"error":"unauthenticated"})", true}, {R"({"error":"unauthorized"})", true},
      {R"({"error":"wrong_password"})", false}, {R"({"error":"Unauthorized"})", false},
      {R"({"error":"TOKEN"})", false},          {R"({"error":401})", false},
      {"", false},                              {"[]", false},
  };
  for (const auto& c : cases) {
    for (std::string path : {"password", "account"}) {
      // Written again in each round, since a signed-out case removes the record and the next
      // command would then stop at "not_signed_in".
      ASSERT_TRUE(sync::save_account("rejected@example.com", "tok", key, 0));
      script({{"path", "api/v1/" + path}, {"status", 401}, {"body", c.body}});
      auto got = path == "password"
                     ? refused("account_change_password", {{"current", "c"}, {"new", "new password"}})
                     : refused("account_delete", {{"password", "p"}});
      if (c.signed_out)
        expect_error(got, "signed_out", kSignedOut);
      else
        expect_error(got, "bad_credentials", "That password is wrong.");
      EXPECT_EQ(saved().has_value(), !c.signed_out) << path << " " << c.body;
    }
  }
  // A newer sign-in is kept when the old session is refused.
  ASSERT_TRUE(sync::save_account("rejected@example.com", "newer", key, 0));
  // The qualified name is needed: in this namespace plain json is the nlohmann type, while
  // password_rejected() takes a value from the program's own parser.
  auto answer = ::vellora::json::parse(R"({"error":"invalid_token"})");
  ASSERT_TRUE(answer);
  // The second argument is the token the refused request had used. It differs from the saved
  // "newer", so the error is still "signed_out" but the record stays, as a late answer must not
  // undo a fresh sign-in.
  EXPECT_EQ(sync::password_rejected(*answer, "older").code, "signed_out");
  EXPECT_EQ(saved()->token, "newer");
}

TEST_F(AccountCommands, DeleteTheAccount) {
  sign_up("delete@example.com", "the password");
  expect_error(refused("account_delete", {{"password", "wrong password"}}), "bad_credentials",
               "That password is wrong.");
  EXPECT_TRUE(saved());
  sync::set_last_error("earlier failure");
  EXPECT_EQ(ok("account_delete", {{"password", "the password"}}), json());
  EXPECT_FALSE(saved());
  auto status = ok("account_status");
  EXPECT_EQ(status["signed_in"], false);
  EXPECT_TRUE(status["last_error"].is_null());
  // A deleted account gets the same sentence as a wrong password.
  expect_error(refused("account_login", {{"email", "delete@example.com"}, {"password", "the password"}}),
               "bad_credentials", "Wrong email or password.");
}

TEST_F(AccountCommands, DevicesAndRevoking) {
  sign_up("devices@example.com", "the password");
  const std::string mine = saved()->token;
  // A second machine signs in; this Mac then signs in again as itself.
  ok("account_login", {{"email", "devices@example.com"}, {"password", "the password"}});
  const std::string second = saved()->token;
  // Puts the first token back with the same vault key. Both sessions now live on the server and
  // this machine is the first of them, so the list has one current entry and one to revoke.
  ASSERT_TRUE(sync::save_account("devices@example.com", mine, *sync::vault_key(*saved()), 0));

  auto list = ok("account_devices");
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 2u);
  std::string other_id;
  int current = 0;
  for (const auto& d : list) {
    std::vector<std::string> keys;
    for (auto& [k, v] : d.items()) keys.push_back(k);
    EXPECT_EQ(keys.size(), 5u) << d.dump();
    EXPECT_EQ(d["name"], "Desk Mac");
    EXPECT_TRUE(d["created_at"].is_string());
    EXPECT_TRUE(d["last_seen_at"].is_null());  // the fake does not say
    if (d["current"] == true)
      ++current;
    else
      other_id = d["id"];
  }
  EXPECT_EQ(current, 1);
  // The answer keeps its key order.
  EXPECT_EQ(call("account_devices").json.rfind(R"([{"id":)", 0), 0u);

  EXPECT_EQ(ok("account_revoke_device", {{"id", other_id}}), json());
  EXPECT_EQ(status_with(second), 401);
  // The device is already gone, so the wished state holds and repeating the call does no harm.
  EXPECT_EQ(ok("account_revoke_device", {{"id", other_id}}), json());  // 404 is success
  EXPECT_EQ(ok("account_devices").size(), 1u);
  EXPECT_TRUE(saved());  // nothing changes here

  // A bare array is a list too; a refused session signs this Mac out.
  script({{"path", "api/v1/devices"}, {"status", 200}, {"body", R"([{"id":42,"current":true}])"}});
  EXPECT_EQ(call("account_devices").json,
            R"([{"id":"42","name":"Mac","created_at":null,"last_seen_at":null,"current":true}])");
  script({{"path", "api/v1/devices/abc"}, {"status", 500}});
  expect_error(refused("account_revoke_device", {{"id", "abc"}}), "server",
               "The Vellora server had a problem (error 500). Try again later.");
  script({{"path", "api/v1/devices"}, {"status", 401}});
  expect_error(refused("account_devices"), "signed_out", kSignedOut);
  EXPECT_FALSE(saved());
  // The refusal above removed the sign-in, so one is needed before the next command can reach the
  // server. The random key will do, as revoking opens no vault.
  ASSERT_TRUE(sync::save_account("devices@example.com", mine, sync::crypto::random_key(), 0));
  script({{"path", "api/v1/devices/abc"}, {"status", 401}});
  expect_error(refused("account_revoke_device", {{"id", "abc"}}), "signed_out", kSignedOut);
  EXPECT_FALSE(saved());
}

}  // namespace
}  // namespace vellora::commands
