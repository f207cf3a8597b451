// The command path's pure parts: URL, bare error numbers, challenge texts.
#include "mega/client.h"

#include <gtest/gtest.h>

namespace vellora::mega {
namespace {

// The expected URLs keep scheme, host and port of the origin and replace its path and query with
// the command path. The id counts up in the Client itself, so the order of these calls matters:
// the second one gets id=1 because the first used 0.
TEST(MegaClient, CommandUrl) {
  Client c;
  c.origin = "https://api.example:8443/some/path?q=1";
  EXPECT_EQ(*command_url(c, {}), "https://api.example:8443/cs?id=0");
  EXPECT_EQ(*command_url(c, {{"k v", "a&b"}}), "https://api.example:8443/cs?id=1&k+v=a%26b");
  c.origin = "no scheme";
  EXPECT_EQ(command_url(c, {}).error().variant, Error::Variant::UrlParseError);
}

TEST(MegaClient, BareErrorNumbers) {
  struct Case {
    std::string_view body;
    std::optional<ErrorCode> want;
  } cases[] = {
      {" -9\n", ErrorCode::NotFound}, {"\t0\r\n", ErrorCode::Ok}, {"-25", ErrorCode::Unknown},
      {"127", ErrorCode::Unknown},    {"-128", ErrorCode::Unknown}, {"-129", std::nullopt},
      {"-3.0", std::nullopt},         {"1e1", std::nullopt},       {"+1", std::nullopt},
      {"[-9]", std::nullopt},         {"", std::nullopt},          {"- 9", std::nullopt},
  };
  // Surrounding white space is skipped, but the rest must be one plain integer that fits a signed
  // byte: -128 still reads, as Unknown, while -129 gives no code at all.
  for (const auto& c : cases) EXPECT_EQ(bare_error(c.body), c.want) << c.body;
}

TEST(MegaHashcash, ThresholdsAndAnswers) {
  // All four values fit ((n & 63) * 2 + 1) << ((n >> 6) * 7 + 3): 63 gives 127 << 3 = 1016, 64
  // gives 1 << 10 = 1024, and 255 gives 127 << 24.
  EXPECT_EQ(hashcash_threshold(0), 8u);
  EXPECT_EQ(hashcash_threshold(63), 1016u);
  EXPECT_EQ(hashcash_threshold(64), 1024u);
  EXPECT_EQ(hashcash_threshold(255), 2130706432u);

  // 48 bytes make exactly 64 base64 characters, so no padding question arises.
  const std::string token = b64_encode(std::string(48, '\x5a'));
  const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The highest easiness keeps the search short. A leading plus and white space around the
  // challenge are accepted, and the third field has no say.
  auto answer = answer_challenge("  1:+255:ignored:" + token + " \t", {}, later);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->size(), 2 + token.size() + 1 + 6);
  EXPECT_EQ(answer->substr(0, 2 + token.size() + 1), "1:" + token + ":");
  // 4294967296 is 2^32, one more than 32 bits hold.
  EXPECT_FALSE(answer_challenge("1:4294967296:x:" + token, {}, later));
  EXPECT_FALSE(answer_challenge("1::x:" + token, {}, later));
  // A search past its deadline gives no answer.
  EXPECT_FALSE(answer_challenge("1:0:x:" + token, {}, std::chrono::steady_clock::now()));
}

}  // namespace
}  // namespace vellora::mega
