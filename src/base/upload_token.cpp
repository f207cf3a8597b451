/*
 * Writes 16 random bytes as 32 hex digits to make a token, and checks that same form, refusing
 * upper-case digits so that a token has one spelling.
 */
#include "src/base/upload_token.h"

#include <array>
#include <cstdint>

#include "src/base/util.h"

namespace vellora::upload_token {

std::string make() {
  std::array<std::uint8_t, 16> bytes{};
  util::fill_random(bytes.data(), bytes.size());
  return util::hex_lower(bytes.data(), bytes.size());
}

bool valid(std::string_view token) {
  if (token.size() != 32) return false;
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace vellora::upload_token
