/*
 * Converts a 32-byte key to text for people and back, and derives the key that proves its
 * possession. Both directions move bits through a small accumulator, highest bit first. The 256
 * bits need 52 symbols of 5 bits, which leaves 4 spare bits at the end, written as zeros and
 * required to be zeros on reading.
 */
#include "src/sync/recovery_key.h"

#include <cstring>

#include "src/base/base64.h"
#include "src/base/text.h"
#include "src/sync/crypto.h"
#include "src/sync/keys.h"

namespace vellora::sync {

namespace {

// A symbol's position is its value. I, L, O and U are left out; symbol_value maps the first three
// to digits and refuses U.
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// The symbol's value, or -1.
int symbol_value(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (c == 'I' || c == 'L') return 1;
  if (c == 'O') return 0;
  const auto at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

std::string recovery_key_text(const Key32& key) {
  std::string symbols;
  // Reserved in full, because growth would leave parts of the key in freed memory.
  symbols.reserve(52);
  unsigned acc = 0;
  int bits = 0;
  for (std::uint8_t b : key.bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      // The bytes 0x08 0x42 give 00001 00001 00001, so "111", with one bit left over for the next
      // round.
      symbols += kAlphabet[(acc >> bits) & 31];
    }
    acc &= (1u << bits) - 1;
  }
  // 51 symbols carry 255 bits; the last one has the value 0 or 16, hence "0" or "G".
  symbols += kAlphabet[(acc << (5 - bits)) & 31];  // the last bit, then zeros
  std::string out;
  out.reserve(64);
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (i > 0 && i % 4 == 0) out += '-';
    out += symbols[i];
  }
  wipe(symbols);
  return out;
}

SyncResult<Key32> parse_recovery_key(std::string_view text) {
  SecretBytes bytes;
  unsigned acc = 0;
  int bits = 0;
  bool ok = true;
  for (std::size_t i = 0; i < text.size() && ok;) {
    if (const std::size_t ws = text::white_space_at(text.substr(i)); ws > 0) {
      i += ws;
      continue;
    }
    const char c = text[i++];
    if (c == '-') continue;
    const int v = static_cast<unsigned char>(c) < 0x80 ? symbol_value(c) : -1;
    if (v < 0 || bytes.size() > Key32::kSize) {
      ok = false;
      break;
    }
    acc = (acc << 5) | static_cast<unsigned>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
    acc &= (1u << bits) - 1;
  }
  // 51 symbols give 31 bytes and 53 give 33, so only 52 fit; a last symbol of "1" leaves 0001 in
  // acc and is refused.
  ok = ok && acc == 0 && bytes.size() == Key32::kSize;
  acc = 0;
  if (!ok) return std::unexpected(error(code::invalid, kNotARecoveryKey));
  Key32 key;
  std::memcpy(key.data(), bytes.data(), Key32::kSize);
  return key;
}

std::string recovery_auth_key(const Key32& key) {
  Key32 auth;
  crypto::hkdf_sha256(key.view(), {}, kRecoveryAuthLabel, auth.bytes);
  return base64::encode(auth.view());
}

}  // namespace vellora::sync
