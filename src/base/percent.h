// Percent-encoding of URL pieces (RFC 3986 section 2.1). Which bytes stay as
// they are is the caller's choice (a path segment, an href, a signed S3 path
// and a file name each keep other characters); every other byte becomes "%"
// and two upper-case hex digits.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellora::percent {

// A set of bytes that stay as they are when encoding.
class Keep {
 public:
  constexpr Keep() = default;  // nothing kept

  constexpr Keep with(std::string_view chars) const {
    Keep k = *this;
    for (char c : chars) k.set(static_cast<unsigned char>(c), true);
    return k;
  }
  constexpr Keep without(std::string_view chars) const {
    Keep k = *this;
    for (char c : chars) k.set(static_cast<unsigned char>(c), false);
    return k;
  }
  // Also keeps the bytes first..last.
  constexpr Keep with_range(unsigned char first, unsigned char last) const {
    Keep k = *this;
    for (unsigned c = first; c <= last; ++c) k.set(static_cast<unsigned char>(c), true);
    return k;
  }
  constexpr bool contains(unsigned char c) const { return (bits_[c >> 6] >> (c & 63)) & 1u; }

 private:
  constexpr void set(unsigned char c, bool on) {
    const std::uint64_t bit = std::uint64_t{1} << (c & 63);
    bits_[c >> 6] = on ? (bits_[c >> 6] | bit) : (bits_[c >> 6] & ~bit);
  }
  std::array<std::uint64_t, 4> bits_{};
};

// The unreserved characters of RFC 3986: A-Z a-z 0-9 - . _ ~
inline constexpr Keep kUnreserved =
    Keep{}.with_range('A', 'Z').with_range('a', 'z').with_range('0', '9').with("-._~");

// Every byte not in `keep` as "%XX" (upper-case hex).
std::string encode(std::string_view bytes, const Keep& keep = kUnreserved);

// "name=value" pairs joined by "&", each side encoded as above (the
// application/x-www-form-urlencoded body, and a query string).
std::string form(const std::vector<std::pair<std::string, std::string>>& pairs);

// True when `text` holds only bytes of `keep` and well-formed escapes ("%"
// and two hex digits of either case).
bool is_encoded(std::string_view text, const Keep& keep);

// Every escape as its byte; none when a "%" is not followed by two hex digits.
// The bytes are not checked for being text.
std::optional<std::string> decode(std::string_view text);

// The same, but a "%" that starts no well-formed escape stays as it is.
std::string decode_lenient(std::string_view text);

}  // namespace vellora::percent
