// Full-Unicode text helpers (ICU): lower-casing for listing order and
// White_Space trimming of user-typed values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vellora::text {

// Full lower-casing (one character may become several), root locale.
// Invalid UTF-8 sequences become U+FFFD.
std::string to_lower(std::string_view utf8);

// Removes characters with the Unicode White_Space property from both ends.
std::string_view trim(std::string_view utf8);
// The same at the end only.
std::string_view trim_end(std::string_view utf8);

bool is_valid_utf8(std::string_view bytes);

// The longest head of utf8 of at most max_bytes that does not end inside a
// character (continuation bytes are never split off their lead byte).
std::string_view cut_utf8(std::string_view utf8, std::size_t max_bytes);

// Canonical equivalence: equal bytes, or valid UTF-8 texts with the same NFC
// form ("caf\u00e9" and "cafe\u0301"). Invalid UTF-8 is compared byte for byte.
bool canonically_equal(std::string_view a, std::string_view b);

// The byte length of the White_Space character that utf8 begins with; 0 when
// it begins with anything else (or is empty).
std::size_t white_space_at(std::string_view utf8);

}  // namespace vellora::text
