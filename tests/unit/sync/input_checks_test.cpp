// The account screens' input checks, and the device list as the server may
// shape it.
#include <gtest/gtest.h>

#include "src/base/json.h"
#include "src/sync/account_settings.h"
#include "src/sync/input_checks.h"

namespace vellora::sync {
namespace {

// Each row gives the typed text and the form check_email must return for it. Accepted addresses
// come back trimmed of surrounding white space and lower-cased, also beyond ASCII.
TEST(InputChecks, Email) {
  struct Case {
    std::string typed;
    std::optional<std::string> normalized;  // none: refused
  };
  // substr(1) drops one letter, so 242 + 12 = 254 bytes is the longest address accepted here and
  // the full 255 is refused.
  const std::string long_local(243, 'a');  // + "@example.com" = 255 bytes
  // The domain needs a dot that isn't its first character: "a@b." passes on a final dot, while
  // "me@example" and "me@.example.com" are refused. White space is trimmed at the ends but refused
  // inside.
  const Case cases[] = {
      {"  Me@Example.COM \t", "me@example.com"},
      {"\u00a0\u3000me@example.com\u2003", "me@example.com"},  // White_Space beyond ASCII
      {"\u00c9LODIE@\u00c9COLE.FR", "\u00e9lodie@\u00e9cole.fr"},
      {"STRASSE@X.DE\u0130", "strasse@x.dei\u0307"},  // full lower-casing grows the text
      {"a@b.", "a@b."},
      {"a@@b.c", "a@@b.c"},  // only the first "@" counts
      {long_local.substr(1) + "@example.com", long_local.substr(1) + "@example.com"},  // 254
      {long_local + "@example.com", std::nullopt},                                    // 255
      {"me @example.com", std::nullopt},
      {"me@exa\u00a0mple.com", std::nullopt},
      {"@example.com", std::nullopt},
      {"me.example.com", std::nullopt},
      {"me@example", std::nullopt},
      {"me@.example.com", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = check_email(c.typed);
    if (c.normalized) {
      // ASSERT stops the test here, because the next line dereferences the result.
      ASSERT_TRUE(r) << c.typed;
      EXPECT_EQ(*r, *c.normalized);
    } else {
      ASSERT_FALSE(r) << c.typed;
      EXPECT_EQ(r.error(), error(code::invalid, kBadEmail));
    }
  }
}

// check_code drops whatever isn't an ASCII digit and then wants exactly six left, so
// "1a2b3c4d5e6f" gives "123456". The Arabic-Indic digits of the last row don't count as digits,
// which leaves none.
TEST(InputChecks, Code) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"123456", "123456"},     {"123 456", "123456"},   {"1a2b3c4d5e6f", "123456"},
      {" 12-34-56 ", "123456"}, {"12345", std::nullopt}, {"1234567", std::nullopt},
      {"", std::nullopt},       {"\u0661\u0662\u0663\u0664\u0665\u0666", std::nullopt},
  };
  for (const auto& [typed, digits] : cases) {
    auto r = check_code(typed);
    if (digits) {
      ASSERT_TRUE(r) << typed;
      EXPECT_EQ(*r, *digits);
    } else {
      ASSERT_FALSE(r) << typed;
      EXPECT_EQ(r.error(), error(code::invalid, kBadCode));
    }
  }
}

TEST(InputChecks, PasswordCountsScalarValues) {
  // The minimum is ten scalar values. The five U+1F511 take 20 bytes in UTF-8 and 10 units in
  // UTF-16, so only a count of scalar values refuses them.
  const std::pair<std::string, bool> cases[] = {
      {"123456789", false},
      {"1234567890", true},
      {std::string(10, ' '), true},  // never trimmed
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", true},  // 20 bytes
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", false},       // 18 bytes
      {"\U0001F511\U0001F511\U0001F511\U0001F511\U0001F511", false},           // 20 bytes, 5
      {"", false},
  };
  for (const auto& [password, ok] : cases) {
    auto r = check_password(password);
    EXPECT_EQ(r.has_value(), ok) << password;
    if (!r) {
      EXPECT_EQ(r.error(), error(code::invalid, kShortPassword));
    }
  }
}

// Reads an answer with read_devices and writes it back with devices_json, so the rows pin the
// member order too.
TEST(DeviceList, ShapesOfTheServerAnswer) {
  struct Case {
    std::string answer;
    std::optional<std::string> listed;  // none: not understood
  };
  // A bare array or a "devices" array is a list. Numeric ids become text, a missing or non-string
  // name becomes "Mac" while an empty one stays, and a time that isn't text becomes null. Only a
  // JSON true sets "current". An element without a text or number id is dropped without failing
  // the list: the last row keeps one of six.
  const Case cases[] = {
      {"[]", "[]"},
      {R"({"devices":[]})", "[]"},
      {R"({"devices":{}})", std::nullopt},
      {R"({"other":[]})", std::nullopt},
      {"null", std::nullopt},
      {R"("x")", std::nullopt},
      {R"([{"id":42,"current":true}])",
       R"([{"id":"42","name":"Mac","created_at":null,"last_seen_at":null,"current":true}])"},
      {R"([{"id":"a","name":"","created_at":"2026-01-01T00:00:00Z","last_seen_at":5,"current":"true"}])",
       R"([{"id":"a","name":"","created_at":"2026-01-01T00:00:00Z","last_seen_at":null,"current":false}])"},
      {R"([{"id":-7,"name":3},{"id":1.5}])",
       R"([{"id":"-7","name":"Mac","created_at":null,"last_seen_at":null,"current":false},)"
       R"({"id":"1.5","name":"Mac","created_at":null,"last_seen_at":null,"current":false}])"},
      {R"([{"name":"no id"},{"id":null},{"id":true},"x",7,{"id":"b"}])",
       R"([{"id":"b","name":"Mac","created_at":null,"last_seen_at":null,"current":false}])"},
  };
  for (const auto& c : cases) {
    // The answers are valid JSON throughout, so a refusal comes from the shape and not from the
    // parser.
    auto parsed = json::parse(c.answer);
    ASSERT_TRUE(parsed) << c.answer;
    auto r = read_devices(*parsed);
    if (c.listed) {
      ASSERT_TRUE(r) << c.answer;
      EXPECT_EQ(devices_json(*r), *c.listed) << c.answer;
    } else {
      ASSERT_FALSE(r) << c.answer;
      EXPECT_EQ(r.error(), error(code::server, kNotUnderstood));
    }
  }
}

// A usable id has 1 to 100 characters from ASCII letters, digits, "-" and "_".
TEST(DeviceList, UsableIds) {
  EXPECT_TRUE(usable_device_id("a"));
  EXPECT_TRUE(usable_device_id(std::string(100, 'x')));
  EXPECT_TRUE(usable_device_id("Az09-_"));
  EXPECT_FALSE(usable_device_id(""));
  EXPECT_FALSE(usable_device_id(std::string(101, 'x')));
  EXPECT_FALSE(usable_device_id("a/b"));
  EXPECT_FALSE(usable_device_id("a b"));
  EXPECT_FALSE(usable_device_id("a.b"));
  EXPECT_FALSE(usable_device_id("\u00e9"));
}

}  // namespace
}  // namespace vellora::sync
