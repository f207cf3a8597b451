// The request layer's pure rules: base URLs, waits, server messages, answer
// members, the saved vault key and the command error answer; and the key
// settings a prelogin answer may carry.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/sync/keys.h"
#include "src/sync/sync_client.h"

namespace vellora::sync {
namespace {

// The fatal ASSERT macros need a function returning void, so this records a failure with EXPECT
// and hands back a default Value.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value{};
}

TEST(SyncBaseUrl, OnlyTlsOrThisMachine) {
  const std::string builtin = base_url_for(nullptr);
  EXPECT_TRUE(builtin.starts_with("https://"));
  EXPECT_TRUE(builtin.ends_with("/api/v1/"));
  struct Case {
    const char* env;
    std::string want;  // empty: the built-in base
  };
  // An accepted base gets a final slash if it has none, so "/api" becomes "/api/" and "/x/" stays.
  // Text before an "@" is user information, which makes host.example the real host of those rows.
  // An empty port, a port above 65535 and invalid UTF-8 are refused as well.
  const Case cases[] = {
      {"http://localhost:8080/api", "http://localhost:8080/api/"},
      {"http://127.0.0.1:9/x/", "http://127.0.0.1:9/x/"},
      {"http://[::1]:8080", "http://[::1]:8080/"},
      {"http://localhost", "http://localhost/"},
      {"https://sync.example.com/api/v1/", "https://sync.example.com/api/v1/"},
      {"https://sync.example.com/api", "https://sync.example.com/api/"},
      // Hosts that only begin like this machine's.
      {"http://localhost.example.com/", ""},
      {"http://127.0.0.1.example.com/", ""},
      {"http://127.0.0.1@host.example/", ""},
      {"http://localhost:80@host.example/", ""},
      {"http://localhost\\@host.example/", ""},
      {"http://127.0.0.10/", ""},
      {"http://localhost:/", ""},
      {"http://localhost:99999/", ""},
      {"http://[::1]x/", ""},
      {"http://example.com/", ""},
      {"ftp://localhost/", ""},
      {"https://", ""},
      {"", ""},
      {"\xff\xfehttps://x", ""},
      {"https://x/\xff", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(base_url_for(c.env), c.want.empty() ? builtin : c.want) << c.env;
}

// Blanks around the number and a single "+" are allowed. An HTTP date, a fraction or a sign such
// as "-1" gives no wait.
TEST(SyncRetryAfter, SecondsOnly) {
  struct Case {
    std::string_view value;
    std::optional<std::uint64_t> want;
  };
  // 18446744073709551615 is the largest 64-bit value; one more is refused instead of wrapping or
  // being clamped.
  const Case cases[] = {
      {"120", 120},  {" 1\t", 1},    {"+7", 7},     {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"-1", std::nullopt},          {"", std::nullopt},    {"+", std::nullopt},
      {"1.5", std::nullopt},         {"1\x01", std::nullopt}, {"++1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_retry_after(c.value), c.want) << c.value;
}

TEST(SyncErrors, RateLimitWaits) {
  struct Case {
    std::uint64_t wait;
    std::string_view shown;
  };
  // From 60 seconds on, the wait is shown in minutes rounded up, so 61 and 90 both read "2
  // minutes". Below that it is shown in seconds, and 0 reads "1 second".
  const Case cases[] = {{90, "2 minutes"}, {120, "2 minutes"}, {60, "1 minute"},
                        {61, "2 minutes"}, {1, "1 second"},    {0, "1 second"},
                        {59, "59 seconds"}};
  for (const auto& c : cases) {
    const SyncError e = rate_limited(c.wait);
    EXPECT_EQ(e.code, "rate_limited");
    // Rounding touches only the message; retry_after keeps the exact seconds.
    EXPECT_EQ(e.retry_after, c.wait);
    EXPECT_EQ(e.message, "Too many attempts. Try again in " + std::string(c.shown) + ".");
  }
}

// The server's own message is shown, trimmed, when it is text and not blank. Otherwise the generic
// sentence names the status.
TEST(SyncErrors, ServerMessages) {
  const std::string generic502 = "The Vellora server had a problem (error 502). Try again later.";
  struct Case {
    std::string_view body;
    std::uint16_t status;
    std::string want;
  };
  const Case cases[] = {
      {R"({"message":"  maintenance \n"})", 500, "maintenance"},
      {R"({"message":"   "})", 502, generic502},
      {R"({"message":7})", 502, generic502},
      {R"(["message"])", 502, generic502},
      {"<html>bad gateway</html>", 502, generic502},
      {"", 502, generic502},
  };
  for (const auto& c : cases) {
    // A body that isn't JSON, such as an HTML error page, goes on as a default Value and so ends
    // in the generic message.
    auto v = json::parse(c.body);
    const SyncError e = server_error(v ? *v : json::Value{}, c.status);
    EXPECT_EQ(e.code, "server");
    EXPECT_EQ(e.message, c.want) << c.body;
  }
  // 300 characters, not bytes.
  std::string long_text;
  // Each character takes two bytes, so 310 make 620 bytes, and the cut at 300 characters leaves
  // 600 bytes.
  for (int i = 0; i < 310; ++i) long_text += "\xc3\xa9";
  const SyncError cut = server_error(parse("{\"message\":\"" + long_text + "\"}"), 500);
  EXPECT_EQ(cut.message, long_text.substr(0, 600));
}

TEST(SyncErrors, AnswerMembers) {
  const json::Value a = parse(R"({"t":"x","version":4,"b":"AAEC","neg":-1,"f":1.5,"pad":"AAE"})");
  EXPECT_EQ(answer_text(a, "t").value(), "x");
  EXPECT_EQ(answer_version(a).value(), 4u);
  // The length 3 is spelled out because the first byte is zero, which would end a C string at
  // once.
  EXPECT_EQ(answer_bytes(a, "b").value(), std::string("\0\1\2", 3));
  // A missing member and one of the wrong type give the same error, so callers need not tell them
  // apart.
  for (auto key : {"missing", "version", "neg"}) {
    auto e = answer_text(a, key);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), error(code::server, kNotUnderstood));
  }
  // "AAE" isn't a multiple of four characters long, so the missing padding refuses it.
  EXPECT_FALSE(answer_bytes(a, "pad"));
  EXPECT_FALSE(answer_bytes(a, "t"));
  EXPECT_FALSE(answer_version(parse(R"({"version":-1})")));
  // 1.0 is refused although its value is whole: a version must be written as a non-negative
  // integer.
  EXPECT_FALSE(answer_version(parse(R"({"version":1.0})")));
  EXPECT_FALSE(answer_version(json::Value{}));
}

TEST(SyncErrors, SavedVaultKey) {
  Account a;
  a.vault_key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  auto key = vault_key(a);
  ASSERT_TRUE(key);
  // Index 31 is the last byte of a 32-byte key, so this also shows that the decoded text reaches
  // the end.
  EXPECT_EQ(key->bytes[31], 31);
  // The length is checked after decoding, so valid base64 of 31 or 33 bytes fails just like text
  // that isn't base64. The fault lies in what this machine saved, hence a local error and not a
  // server one.
  for (std::string bad : {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==",      // 31 bytes
                          "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g",      // 33 bytes
                          "not base64!", ""}) {
    a.vault_key = bad;
    auto e = vault_key(a);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error(), error(code::local, kDamagedSignIn));
  }
}

// The reply has a "retry_after" member only when the error carries a wait, and quotes in a message
// are escaped.
TEST(SyncErrors, ErrorReply) {
  EXPECT_EQ(error_reply(rate_limited(90)),
            R"({"code":"rate_limited","message":"Too many attempts. Try again in 2 minutes.","retry_after":90})");
  EXPECT_EQ(error_reply(error(code::invalid, "a \"b\"")),
            R"({"code":"invalid","message":"a \"b\""})");
  EXPECT_EQ(local_error("disk full").message, "Vellora couldn't update this Mac: disk full");
}

TEST(SyncPrelogin, KeySettings) {
  const std::string salt16 = "\"AAECAwQFBgcICQoLDA0ODw==\"";
  // Both arguments are spliced in as raw JSON, which lets a row pass null, a number or a repeated
  // member. Salts therefore bring their own quotes.
  auto body = [&](std::string_view kdf, std::string salt) {
    return parse(std::string("{\"kdf\":") + std::string(kdf) + ",\"salt\":" + salt + "}");
  };
  const std::string std_kdf = R"({"alg":"argon2id","m":65536,"t":3,"p":1})";
  auto ok = check_prelogin(body(std_kdf, salt16));
  ASSERT_TRUE(ok);
  // The standard settings, m 65536, t 3 and p 1, equal a default Kdf.
  EXPECT_EQ(ok->kdf, Kdf{});
  EXPECT_EQ(ok->salt.size(), 16u);

  const std::string salt7 = "\"AAECAwQFBg==\"";
  // Both texts are 88 characters, or 22 groups of four holding up to 66 bytes. Two padding signs
  // leave 64 bytes and one leaves 65, either side of the longest salt accepted.
  const std::string salt64 = "\"" + std::string(86, 'A') + "==\"";
  const std::string salt65 = "\"" + std::string(87, 'A') + "=\"";
  // Each number is at its upper limit here; the table below refuses t 21 and p 17.
  auto max = check_prelogin(body(R"({"alg":"argon2id","m":2097152,"t":20,"p":16})", salt64));
  ASSERT_TRUE(max) << max.error().message;
  EXPECT_EQ(max->salt.size(), 64u);
  // An unknown member inside "kdf" is ignored.
  EXPECT_TRUE(check_prelogin(body(R"({"alg":"argon2id","m":65536,"t":3,"p":1,"x":[1]})", salt16)));

  struct Case {
    std::string kdf;
    std::string salt;
    std::string_view message;
  };
  // Two messages are kept apart. Well-formed settings outside the limits are refused, while a
  // wrong shape isn't understood: a missing, repeated, fractional or negative member, or one
  // beyond 32 bits such as 4294967296. So m 65535 is refused, but m -1 isn't understood.
  const Case cases[] = {
      {R"({"alg":"argon2id","m":65535,"t":3,"p":1})", salt16, kSettingsRefused},
      {R"({"alg":"argon2id","m":65536,"t":21,"p":1})", salt16, kSettingsRefused},
      {R"({"alg":"argon2id","m":65536,"t":3,"p":0})", salt16, kSettingsRefused},
      {R"({"alg":"argon2id","m":65536,"t":3,"p":17})", salt16, kSettingsRefused},
      {R"({"alg":"Argon2id","m":65536,"t":3,"p":1})", salt16, kSettingsRefused},
      {std_kdf, salt7, kSettingsRefused},
      {std_kdf, salt65, kSettingsRefused},
      {"null", salt16, kNotUnderstood},
      {R"({"alg":"argon2id","m":65536,"t":3})", salt16, kNotUnderstood},
      {R"({"alg":"argon2id","m":65536.5,"t":3,"p":1})", salt16, kNotUnderstood},
      {R"({"alg":"argon2id","m":65536,"m":65536,"t":3,"p":1})", salt16, kNotUnderstood},
      {R"({"alg":"argon2id","m":4294967296,"t":3,"p":1})", salt16, kNotUnderstood},
      {R"({"alg":"argon2id","m":-1,"t":3,"p":1})", salt16, kNotUnderstood},
      {std_kdf, "\"AAECAwQFBgcICQoLDA0ODw\"", kNotUnderstood},
      {std_kdf, "7", kNotUnderstood},
  };
  for (const auto& c : cases) {
    auto r = check_prelogin(body(c.kdf, c.salt));
    ASSERT_FALSE(r) << c.kdf << " " << c.salt;
    EXPECT_EQ(r.error().code, "server");
    EXPECT_EQ(r.error().message, c.message) << c.kdf << " " << c.salt;
  }
  EXPECT_FALSE(check_prelogin(parse(R"({"salt":"AAECAwQFBgcICQoLDA0ODw=="})")));
  // Serialized members come out in key order, with "p" before "t", unlike the order used in the
  // answers above.
  EXPECT_EQ(Kdf{}.serialize().dump(), R"({"alg":"argon2id","m":65536,"p":1,"t":3})");
}

}  // namespace
}  // namespace vellora::sync
