// The account's cryptographic building blocks: Argon2id, HKDF-SHA-256 and the
// sealed box (XChaCha20-Poly1305 with its random nonce in front) that wraps
// keys and the vault blob.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "src/sync/secret.h"

namespace vellora::sync::crypto {

inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kOverhead = kNonceSize + kTagSize;

// Associated data of every sealed box. Fixed for good: boxes sealed with
// another value cannot be opened.
inline constexpr std::string_view kCipherLabel = "vellora-v1";

using Nonce = std::span<const std::uint8_t, kNonceSize>;

// Argon2id, version 0x13, into out (its size is the tag length). secret and
// associated data may be empty. The error is Argon2's own description of
// inputs it cannot run.
struct Argon2Params {
  std::uint32_t memory_kib = 0;
  std::uint32_t passes = 0;
  std::uint32_t lanes = 0;
};
std::expected<void, std::string> argon2id(std::string_view password, std::string_view salt,
                                          std::string_view secret, std::string_view associated,
                                          const Argon2Params& params,
                                          std::span<std::uint8_t> out);

// HKDF-SHA-256 (extract, then expand to out.size() bytes). An empty salt is
// the absent one (HashLen zero bytes as HMAC key).
void hkdf_sha256(std::string_view ikm, std::string_view salt, std::string_view info,
                 std::span<std::uint8_t> out);

// 32 bytes from the system's entropy source.
Key32 random_key();

// nonce (24) | ciphertext (plaintext's length) | tag (16), under a fresh nonce.
std::string encrypt(const Key32& key, std::string_view plaintext);
// The same with the nonce (and the associated data) given: the seam that
// known-answer tests pin.
std::string encrypt_with_nonce(const Key32& key, Nonce nonce, std::string_view plaintext,
                               std::string_view associated = kCipherLabel);

// The plaintext, or none for a box that is too short, was altered or was
// sealed under another key.
std::optional<SecretBytes> decrypt(const Key32& key, std::string_view sealed);

// A sealed 32-byte key; none when it does not open or holds another length.
std::optional<Key32> unwrap_key(const Key32& key, std::string_view wrapped);

}  // namespace vellora::sync::crypto
