/*
 * Turns typed text into the form requests use, or refuses it. The email and code checks return a
 * cleaned copy that replaces the typed text from then on, while the password check only passes or
 * refuses. They keep no state and send nothing.
 */
#include "src/sync/input_checks.h"

#include "src/base/text.h"

namespace vellora::sync {

namespace {

bool holds_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (text::white_space_at(s.substr(i)) != 0) return true;
  return false;
}

// Scalar values of a UTF-8 text: every byte that is not a continuation byte.
// The command layer hands over valid UTF-8 (JSON strings are).
std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

SyncResult<std::string> check_email(std::string_view typed) {
  std::string email = text::to_lower(text::trim(typed));
  const auto refused = [] { return std::unexpected(error(code::invalid, kBadEmail)); };
  // The limit counts bytes after trimming and lower-casing, so it holds for the text that is sent.
  if (email.size() > 254 || holds_white_space(email)) return refused();
  const auto at = email.find('@');
  if (at == std::string::npos || at == 0) return refused();
  const std::string_view domain = std::string_view(email).substr(at + 1);
  if (domain.find('.') == std::string_view::npos || domain.starts_with('.')) return refused();
  return email;
}

SyncResult<std::string> check_code(std::string_view typed) {
  std::string digits;
  // Other characters are dropped, so "123 456" gives "123456".
  for (char c : typed)
    if (c >= '0' && c <= '9') digits += c;
  if (digits.size() != 6) return std::unexpected(error(code::invalid, kBadCode));
  return digits;
}

SyncResult<void> check_password(std::string_view password) {
  // "pässword12" is 11 bytes but 10 scalar values, so it just passes.
  if (scalar_count(password) < kMinPasswordChars)
    return std::unexpected(error(code::invalid, kShortPassword));
  return {};
}

}  // namespace vellora::sync
