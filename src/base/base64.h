// Standard base64 (RFC 4648 alphabet with "+" and "/"), always padded, no line
// breaks. Decoding is strict: the text must be exactly what encode would give.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellora::base64 {

std::string encode(std::string_view bytes);

// None for a length that is not a multiple of four, a character outside the
// alphabet (white space included), misplaced padding or non-zero spare bits.
std::optional<std::string> decode(std::string_view text);

}  // namespace vellora::base64
