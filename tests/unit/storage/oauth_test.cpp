// The pure parts of the OAuth code: the PKCE challenge, the consent URL, the
// callback's query pairs and answer page, token JSON and the validity rule.
#include <gtest/gtest.h>

#include "src/storage/api_bases.h"
#include "src/storage/oauth/oauth.h"
#include "src/storage/oauth/refresh.h"
#include "src/storage/oauth/signin.h"

namespace vellora::oauth {
namespace {

// Pins what the OAuth code sends and how it reads what comes back, with no browser or provider
// involved. The tests follow a sign-in: challenge, consent address, callback query, answer page,
// token JSON, then the rules for using and refreshing the token. Strings are compared whole, so a
// changed parameter order or escape fails. Clients made for the same connection id share one
// refresh lock but not their token.
TEST(OAuthPkce, ChallengeOfTheRfc7636Example) {
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),  // RFC 7636 appendix B
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  for (int i = 0; i < 50; ++i) {
    const std::string v = random_string();
    // 32 bytes in unpadded base64url take 43 characters (256 bits at 6 per character, rounded up).
    // That is also the shortest verifier RFC 7636 allows, and the length of every S256 challenge.
    ASSERT_EQ(v.size(), 43u);
    EXPECT_EQ(v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(pkce_challenge(v).size(), 43u);
  }
  EXPECT_NE(random_string(), random_string());
}

TEST(OAuthConsent, UrlsAreByteExact) {
  struct Case {
    const OAuthProvider* provider;
    std::string url;
  };
  // The part the four addresses share. A space is written as %20, not "+".
  const std::string tail =
      "?client_id=c%20id&redirect_uri=http%3A%2F%2F127.0.0.1%3A4711%2Fcallback&response_type=code&scope=";
  // Google and Dropbox ask for offline access with a query parameter of their own, OneDrive with
  // the offline_access scope, and Box with neither. The "-" and "_" of the state stay unescaped.
  const std::vector<Case> cases{
      {&kGoogleDrive, "https://accounts.google.com/o/oauth2/v2/auth" + tail +
                          "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive&state=st-_1&code_challenge=ch"
                          "&code_challenge_method=S256&access_type=offline&prompt=consent"},
      {&kDropbox, "https://www.dropbox.com/oauth2/authorize" + tail +
                      "files.content.read%20files.content.write&state=st-_1&code_challenge=ch"
                      "&code_challenge_method=S256&token_access_type=offline"},
      {&kOnedrive, "https://login.microsoftonline.com/consumers/oauth2/v2.0/authorize" + tail +
                       "Files.ReadWrite%20offline_access&state=st-_1&code_challenge=ch&code_challenge_method=S256"},
      {&kBox, "https://account.box.com/api/oauth2/authorize" + tail +
                  "file_downloads%20item_upload&state=st-_1&code_challenge=ch&code_challenge_method=S256"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(consent_url(*c.provider, "c id", "http://127.0.0.1:4711/callback", "st-_1", "ch"), c.url);
  // In force until the end of the test, so it must come after the table with the real hosts. The
  // provider constants follow it because they look up their base at the time of the call.
  backend::ScopedApiBases fake(backend::all_at("http://127.0.0.1:9"));
  EXPECT_EQ(kGoogleDrive.token_url(), "http://127.0.0.1:9/token");
  EXPECT_TRUE(consent_url(kBox, "c", "r", "s", "x").starts_with("http://127.0.0.1:9/api/oauth2/authorize?"));
}

TEST(OAuthCallback, QueryPairsDecode) {
  struct Case {
    std::string query;
    QueryPairs pairs;
  };
  // "+" becomes a space, while %2B gives a literal plus. An escape cut off at the end stays as
  // typed; one with non-hex digits becomes a NUL byte. Only values are decoded, so the key k%41
  // keeps its escape. A part without "=" is dropped, yet an empty key or value is kept. Bytes that
  // are not UTF-8 turn into U+FFFD, and duplicates stay in order.
  const std::vector<Case> cases{
      {"", {}},
      {"code=abc&state=xyz", {{"code", "abc"}, {"state", "xyz"}}},
      {"v=a%2Bb+c", {{"v", "a+b c"}}},
      {"v=ab%4", {{"v", "ab%4"}}},
      {"v=%", {{"v", "%"}}},
      {"v=%zz1", {{"v", std::string(1, '\0') + "1"}}},
      {"bare&k=&=v&k%41=x", {{"k", ""}, {"", "v"}, {"k%41", "x"}}},
      {"v=%ff", {{"v", "\xEF\xBF\xBD"}}},
      {"state=a&state=b", {{"state", "a"}, {"state", "b"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_callback_request(c.query), c.pairs) << c.query;
  // The first of several equal keys wins, and keys are case-sensitive.
  EXPECT_EQ(query_param({{"state", "a"}, {"state", "b"}}, "state"), "a");
  EXPECT_EQ(query_param({{"State", "a"}}, "state"), std::nullopt);
}

TEST(OAuthCallback, PagesEscapeTheMessage) {
  // All five special characters become entities, each once: the "&" of "&lt;" is not escaped
  // again.
  EXPECT_EQ(html_page("a<b>&\"c'd"),
            "<!doctype html><html><head><meta charset=\"utf-8\"><title>Vellora</title></head><body "
            "style=\"font-family:system-ui,sans-serif;display:grid;place-items:center;height:100vh;margin:0\">"
            "<div style=\"text-align:center;max-width:32em\"><h2>Vellora</h2><p>a&lt;b&gt;&amp;&quot;c&#39;d"
            "</p></div></body></html>");
  const std::string r = html_response("404 Not Found", "x");
  // The length is that of the finished page, after escaping, not of the message.
  EXPECT_TRUE(r.starts_with("HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                            std::to_string(html_page("x").size()) +
                            "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n<!doctype"));
}

TEST(OAuthToken, JsonReadsAndWrites) {
  struct Case {
    std::string text;
    std::optional<Token> token;  // none: a parse failure
    std::string error;
  };
  Token full{"a", "r", 3600, "s", 7};
  // Only access_token is required. Unknown keys such as token_type are ignored, null equals a
  // missing field, and a missing obtained_at reads as 0. The failing rows carry "secret" in their
  // token values so that the search below means something.
  const std::vector<Case> cases{
      {R"({"access_token":"a","refresh_token":"r","expires_in":3600,"scope":"s","obtained_at":7,"token_type":"Bearer"})",
       full, ""},
      {R"({"access_token":"a","refresh_token":null})", Token{"a", {}, {}, {}, 0}, ""},
      {R"({"access_token":"secret-a","expires_in":"3600"})", {}, "invalid type: string \"3600\", expected u64"},
      {R"({"access_token":"a","expires_in":-5})", {}, "invalid value: integer `-5`, expected u64"},
      {R"({"refresh_token":"secret-r"})", {}, "missing field `access_token`"},
      {R"({"access_token":"secret-a", oops})", {}, "key must be a string"},
      {R"(["secret"])", {}, "invalid type: sequence, expected struct Token"},
  };
  for (const auto& c : cases) {
    auto t = read_token(c.text);
    if (c.token) {
      ASSERT_TRUE(t) << c.text << ": " << t.error();
      EXPECT_EQ(*t, *c.token);
    } else {
      ASSERT_FALSE(t) << c.text;
      EXPECT_EQ(t.error(), c.error);
      // Parse errors may reach a log or the screen, so they must not quote token values.
      EXPECT_EQ(t.error().find("secret"), std::string::npos);
    }
  }
  // Absent fields are written as null, not left out, and token_type is not kept.
  EXPECT_EQ(token_json(full), R"({"access_token":"a","refresh_token":"r","expires_in":3600,"scope":"s","obtained_at":7})");
  EXPECT_EQ(token_json(Token{"a", {}, {}, {}, 0}),
            R"({"access_token":"a","refresh_token":null,"expires_in":null,"scope":null,"obtained_at":0})");
  // The stored secret: token JSON, else a bare access token.
  EXPECT_EQ(parse_token(" bare \n"), (Token{"bare", {}, {}, {}, 0}));
  // Valid JSON whose access token is blank does not count as token JSON, so the whole text is
  // taken as a bare token.
  EXPECT_EQ(parse_token(R"({"access_token":"  "})"), (Token{R"({"access_token":"  "})", {}, {}, {}, 0}));
  EXPECT_EQ(parse_token(""), Token{});
}

TEST(OAuthToken, ValidityRule) {
  struct Case {
    std::string what;
    Token token;
    std::uint64_t now;
    bool usable;
  };
  // A token is usable while more than 60 s remain. Obtained at 1000 for 3600 s it ends at 4600: at
  // 4539 there are 61 s left, at 4540 only 60. The values are unsigned, so 5 - 60 or 10 - 5000
  // would wrap; those rows expect "not usable" and "usable". With obtained_at 0 the lifetime
  // counts from the epoch and is long over.
  const std::vector<Case> cases{
      {"no lifetime", {"a", {}, {}, {}, 0}, 1'000'000, true},
      {"blank access token", {" \t", {}, {}, {}, 0}, 0, false},
      {"fresh", {"a", {}, 3600, {}, 1000}, 1000, true},
      {"61 s before the end", {"a", {}, 3600, {}, 1000}, 1000 + 3539, true},
      {"60 s before the end", {"a", {}, 3600, {}, 1000}, 1000 + 3540, false},
      {"lifetime of 60", {"a", {}, 60, {}, 1000}, 1000, false},
      {"lifetime below 60", {"a", {}, 5, {}, 1000}, 1000, false},
      {"clock before obtained_at", {"a", {}, 3600, {}, 5000}, 10, true},
      {"no obtained_at", {"a", {}, 3600, {}, 0}, 1'700'000'000, false},
  };
  for (const auto& c : cases) EXPECT_EQ(usable(c.token, c.now), c.usable) << c.what;
}

TEST(OAuthToken, RefusalsOfTheTokenEndpoint) {
  struct Case {
    Error error;
    bool refusal;
  };
  // A refusal means the grant itself was turned down. A 400 counts even when its body names no
  // OAuth error; a 401 counts with invalid_grant or a blank body, but not with invalid_client.
  // Server errors and failed requests say nothing about the grant.
  const std::vector<Case> cases{
      {Error::api("Box", 400, "anything"), true},
      {Error::api("Box", 401, "{\"error\":\"invalid_grant\"}"), true},
      {Error::api("Box", 401, " \n"), true},
      {Error::api("Box", 401, "{\"error\":\"invalid_client\"}"), false},
      {Error::api("Box", 500, ""), false},
      {Error::http("Box token request: refused"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_refusal(c.error), c.refusal) << c.error.fmt();
}

TEST(OAuthClientLocks, OneRefreshLockPerConnectionId) {
  auto a = OAuthClient::create(kBox, "x", "", "", "");
  auto b = OAuthClient::create(kBox, "x", "", "", "");
  auto c = OAuthClient::create(kBox, "y", "", "", "");
  // A shared lock lets two clients of one connection take turns refreshing; another id gets its
  // own lock, so it does not wait.
  EXPECT_EQ(a.refresh_lock, b.refresh_lock);
  EXPECT_NE(a.refresh_lock, c.refresh_lock);
  EXPECT_NE(a.token, b.token);
  // The client was created with empty strings after its id, so there is neither a token to return
  // nor one to refresh with.
  auto r = access_token(a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(),
            "Box: the stored token has expired and no refresh token is available \u2014 click Connect to "
            "authorize again");
}

}  // namespace
}  // namespace vellora::oauth
