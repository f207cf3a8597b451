/*
 * Turns bytes into base64 text and back, in the standard alphabet with padding and in the URL
 * alphabet without it. Both encoders share one routine, and each decoder looks symbols up in a
 * table built at compile time. The decoders collect six bits a symbol and give out a byte whenever
 * eight are there. They refuse leftover bits that are not zero; decode answers just none, while
 * decode_url says what was wrong.
 */
#include "src/base/base64.h"

#include <array>
#include <cstdint>

namespace vellora::base64 {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte to its place in the alphabet, or to -1 outside it. The index goes through
// unsigned char because a char above 127 may be negative.
constexpr std::array<std::int8_t, 256> make_table(std::string_view alphabet) {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr auto kTable = make_table(kAlphabet);
constexpr auto kUrlTable = make_table(kUrlAlphabet);

// The groups of three bytes, then the one or two left over (no padding).
std::string encode_with(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The cast to eight unsigned bits comes first, or a negative char would spread ones over the
    // other bytes. "Man" is 0x4D616E, split into 19, 22, 5 and 46: "TWFu".
    std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                      (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                      std::uint32_t(std::uint8_t(bytes[i + 2]));
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // Eight bits fill one symbol and part of a second, whose low four bits stay zero: "M" gives 19
    // and 16, "TQ".
    std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                      (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

}  // namespace

std::string encode(std::string_view bytes) { return encode_with(bytes, kAlphabet, true); }

std::string encode_url(std::string_view bytes) { return encode_with(bytes, kUrlAlphabet, false); }

std::optional<std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  // The length is a multiple of four and not zero here, so the second last character exists.
  if (!text.empty() && text.back() == '=') pad = (text[text.size() - 2] == '=') ? 2 : 1;
  const std::size_t data_len = text.size() - pad;

  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    const std::int8_t v = kTable[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;  // includes a "=" before the padding
    // Bits already given out are never cleared: they shift off the top of the unsigned value, and
    // the mask below ignores them.
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The bits left over must be zero, or two texts would decode alike.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::expected<std::string, std::string> decode_url(std::string_view text) {
  auto fail = [](std::string why) { return std::unexpected(std::move(why)); };
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=') return fail("invalid padding");
    const std::int8_t v = kUrlTable[static_cast<unsigned char>(text[i])];
    if (v < 0) return fail("invalid symbol at offset " + std::to_string(i));
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // A lone last symbol holds six bits, too few for a byte. Without this test "A" would pass as
  // empty, since its leftover bits are zero.
  if (text.size() % 4 == 1) return fail("invalid length");
  // "TQ" leaves four zero bits and decodes to "M"; "TR" leaves 0001 and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return fail("invalid last symbol at offset " + std::to_string(text.size() - 1));
  return out;
}

}  // namespace vellora::base64
