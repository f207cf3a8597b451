/*
 * Checks percent-encoding with tables of inputs and expected outputs. Sets of bytes to keep are
 * built at compile time from kUnreserved or an empty Keep and handed to encode and is_encoded. A
 * round trip over all 256 byte values ties the encoder to both decoders, and the strict and
 * lenient decoders run on the same inputs so that their answers to a malformed escape can be
 * compared.
 */
#include "src/base/percent.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vellora::percent {
namespace {

TEST(Percent, EncodeKeepsOnlyTheChosenBytes) {
  constexpr Keep kSlash = kUnreserved.with("/");
  // Starts from nothing, adds 0x20 and up, then takes three bytes out again. Spaces and UTF-8
  // bytes stay readable, while '/', '%', 0x7f and the control bytes are escaped: the "%2F" already
  // in a name becomes "%252F".
  constexpr Keep kNameSafe = Keep{}.with_range(0x20, 0xff).without("/%\x7f");
  struct Case {
    // A std::string and not a C string, as the NUL case carries its length of 3 and would
    // otherwise end before its first byte.
    std::string in;
    Keep keep;
    std::string out;
  } cases[] = {
      {"", kUnreserved, ""},
      {"AZaz09-._~", kUnreserved, "AZaz09-._~"},
      {"a b/c", kUnreserved, "a%20b%2Fc"},
      {"100%", kUnreserved, "100%25"},
      {"\xC3\xA9", kUnreserved, "%C3%A9"},
      {"a+b=c&d?e#f", kUnreserved, "a%2Bb%3Dc%26d%3Fe%23f"},
      {std::string("\0\x7f\xff", 3), kUnreserved, "%00%7F%FF"},
      {"/dir/", kUnreserved, "%2Fdir%2F"},
      {"/dir/a b", kSlash, "/dir/a%20b"},
      {"a!$&'()*+,;=:@b", kUnreserved.with("!$'()*,=:@"), "a!$%26'()*%2B,%3B=:@b"},
      {"../x%2F\xC3\xA9\n\x7f", kNameSafe, "..%2Fx%252F\xC3\xA9%0A%7F"},
      {"abc", Keep{}, "%61%62%63"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.in, c.keep), c.out) << c.in;
}

TEST(Percent, EncodeUsesUpperCaseHexOnly) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string out = encode(all);
  std::size_t encoded = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] != '%') continue;
    ++encoded;
    // Ends the test at a cut-off escape before the loop below reads its two digits.
    ASSERT_LT(i + 2, out.size());
    for (char h : {out[i + 1], out[i + 2]})
      EXPECT_TRUE((h >= '0' && h <= '9') || (h >= 'A' && h <= 'F')) << out.substr(i, 3);
  }
  EXPECT_EQ(encoded, 256u - 66u);  // 66 unreserved bytes are kept
  EXPECT_EQ(out.size(), 66u + 3 * (256u - 66u));
  // Every byte comes back.
  EXPECT_EQ(decode(out), all);
  EXPECT_EQ(decode_lenient(out), all);
}

TEST(Percent, DecodeStrictAndLenient) {
  struct Case {
    std::string in;
    // nullopt means that one bad escape makes the strict decoder refuse the whole text. The
    // lenient one keeps the bad '%' as it is and goes on: in "%%41" the first '%' has no two hex
    // digits after it, the second starts "%41", and the result is "%A".
    std::optional<std::string> strict;
    std::string lenient;
  } cases[] = {
      {"", "", ""},
      {"plain", "plain", "plain"},
      {"a%20b%2fc", "a b/c", "a b/c"},
      {"%C3%A9", "\xC3\xA9", "\xC3\xA9"},
      {"%00", std::string(1, '\0'), std::string(1, '\0')},
      {"%FF", "\xFF", "\xFF"},  // bytes, not checked for being text
      {"%2525", "%25", "%25"},  // decoded once only
      {"100%", std::nullopt, "100%"},
      {"%4", std::nullopt, "%4"},
      {"%zz%4", std::nullopt, "%zz%4"},
      {"%g1", std::nullopt, "%g1"},
      {"%\xC3\xA9", std::nullopt, "%\xC3\xA9"},
      {"a%2", std::nullopt, "a%2"},
      {"%%41", std::nullopt, "%A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.in), c.strict) << c.in;
    EXPECT_EQ(decode_lenient(c.in), c.lenient) << c.in;
  }
}

TEST(Percent, IsEncodedChecksBytesAndEscapes) {
  constexpr Keep kPath = kUnreserved.with("/");
  struct Case {
    const char* in;
    bool ok;
  } cases[] = {
      {"", true},           {"/a/b", true},     {"/a%20b", true}, {"/%c3%A9", true},
      {"/a b", false},      {"/a?b", false},    {"/a%2", false},  {"/a%zz", false},
      {"%", false},         {"/\xC3\xA9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_encoded(c.in, kPath), c.ok) << c.in;
}

}  // namespace
}  // namespace vellora::percent
