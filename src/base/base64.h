// Standard base64 (RFC 4648 alphabet with "+" and "/"), always padded, no line
// breaks. Decoding is strict: the text must be exactly what encode would give.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vellora::base64 {

std::string encode(std::string_view bytes);

// None for a length that is not a multiple of four, a character outside the
// alphabet (white space included), misplaced padding or non-zero spare bits.
std::optional<std::string> decode(std::string_view text);

// URL-safe base64 (RFC 4648 section 5: "-" and "_") without padding, as web
// APIs carry keys and handles. Encoding never writes "=".
std::string encode_url(std::string_view bytes);

// Strict: "=" and any character outside the alphabet are refused, and so are
// a length of 4k+1 and a last character whose unused bits are not zero. The
// error says which, with the offset of the faulty character.
std::expected<std::string, std::string> decode_url(std::string_view text);

}  // namespace vellora::base64
