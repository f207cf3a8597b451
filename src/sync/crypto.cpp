/*
 * Wraps libargon2, HKDF and libsodium's XChaCha20-Poly1305 for the sync keys and sealed boxes. A
 * box is the nonce, then the ciphertext, then the tag; encrypt draws a random nonce and leaves the
 * layout to encrypt_with_nonce, and decrypt takes the same layout apart. unwrap_key is decrypt
 * plus a length test for boxes that hold a key. Bad input comes back as an error or an empty
 * optional, while a failing libsodium start or HKDF ends the process.
 */
#include "src/sync/crypto.h"

#include <argon2.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "src/base/hkdf.h"
#include "src/base/util.h"

namespace vellora::sync::crypto {

// libsodium takes the nonce and key as bare pointers without lengths, so a differing size would
// make it read or write past the buffers.
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kNonceSize);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kTagSize);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == Key32::kSize);

namespace {

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

void init_sodium() {
  // Thread-safe and idempotent; fails only without an entropy source.
  if (sodium_init() < 0) std::abort();
}

}  // namespace

std::expected<void, std::string> argon2id(std::string_view password, std::string_view salt,
                                          std::string_view secret, std::string_view associated,
                                          const Argon2Params& params,
                                          std::span<std::uint8_t> out) {
  // The full context: the short argon2id_hash_raw has no secret nor
  // associated data, and both are needed to check the published vectors.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  // The context wants non-const pointers, but with the default flags libargon2 does not clear or
  // change the password.
  ctx.pwd = const_cast<std::uint8_t*>(bytes_of(password));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(bytes_of(salt));
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.secret = secret.empty() ? nullptr : const_cast<std::uint8_t*>(bytes_of(secret));
  ctx.secretlen = static_cast<std::uint32_t>(secret.size());
  ctx.ad = associated.empty() ? nullptr : const_cast<std::uint8_t*>(bytes_of(associated));
  ctx.adlen = static_cast<std::uint32_t>(associated.size());
  ctx.t_cost = params.passes;
  ctx.m_cost = params.memory_kib;
  ctx.lanes = params.lanes;
  // The thread count affects only speed; lanes enters the hash, so changing it gives different
  // keys.
  ctx.threads = params.lanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;  // libargon2 zeroes its own memory blocks
  // Tests the full size, not the 32-bit copy in the context, where a length of 2^32 + 8 would read
  // as 8.
  if (password.size() > ARGON2_MAX_PWD_LENGTH) return std::unexpected("Password is too long");
  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) {
    // Leaves no partial hash that a caller could mistake for a key.
    wipe(out.data(), out.size());
    return std::unexpected(argon2_error_message(rc));
  }
  return {};
}

void hkdf_sha256(std::string_view ikm, std::string_view salt, std::string_view info,
                 std::span<std::uint8_t> out) {
  // Only a broken crypto library fails here; the lengths asked are fixed.
  if (!hkdf::sha256(ikm, salt, info, out)) std::abort();
}

Key32 random_key() {
  Key32 k;
  util::fill_random(k.data(), Key32::kSize);
  return k;
}

std::string encrypt(const Key32& key, std::string_view plaintext) {
  std::uint8_t nonce[kNonceSize];
  util::fill_random(nonce, kNonceSize);
  return encrypt_with_nonce(key, Nonce(nonce, kNonceSize), plaintext);
}

// The caller must never use a nonce twice with the same key, as that breaks both secrecy and
// authentication. encrypt meets this with 24 random bytes each time.
std::string encrypt_with_nonce(const Key32& key, Nonce nonce, std::string_view plaintext,
                               std::string_view associated) {
  init_sodium();
  // A 32-byte key becomes a box of 24 + 32 + 16 = 72 bytes.
  std::string out(kOverhead + plaintext.size(), '\0');
  auto* at = reinterpret_cast<unsigned char*>(out.data());
  std::memcpy(at, nonce.data(), kNonceSize);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      at + kNonceSize, &written, bytes_of(plaintext), plaintext.size(), bytes_of(associated),
      associated.size(), nullptr, nonce.data(), key.data());
  return out;
}

std::optional<SecretBytes> decrypt(const Key32& key, std::string_view sealed) {
  // Also keeps the subtractions below from wrapping around. A box of exactly kOverhead bytes is
  // valid and holds an empty plaintext.
  if (sealed.size() < kOverhead) return std::nullopt;
  init_sodium();
  const auto* at = bytes_of(sealed);
  SecretBytes plain;
  // At least one byte, so an empty plaintext still has somewhere to go.
  std::uint8_t* out = plain.extend(sealed.size() - kOverhead + 1);
  unsigned long long written = 0;
  // libsodium checks the tag in constant time and decrypts only when it holds.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          out, &written, nullptr, at + kNonceSize, sealed.size() - kNonceSize,
          bytes_of(kCipherLabel), kCipherLabel.size(), at, key.data()) != 0)
    return std::nullopt;
  // Drops the spare byte: a 72-byte box gets room for 33 bytes and keeps 32.
  plain.truncate(static_cast<std::size_t>(written));
  return plain;
}

std::optional<Key32> unwrap_key(const Key32& key, std::string_view wrapped) {
  auto plain = decrypt(key, wrapped);
  // A box can open correctly and still hold something other than a key; the length test keeps the
  // copy below within bounds.
  if (!plain || plain->size() != Key32::kSize) return std::nullopt;
  Key32 k;
  std::memcpy(k.data(), plain->data(), Key32::kSize);
  return k;
}

}  // namespace vellora::sync::crypto
