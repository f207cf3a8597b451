// MEGA's keys and ciphers: the base64url text form, the password keys and
// user hashes, AES-128 in the modes the protocol uses, the account's RSA key
// and the key container that holds the share keys. Pure functions over byte
// strings (std::string holds bytes); no state, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mega/error.h"

namespace vellora::mega {

// ---- text form ----
// base64url without padding; decoding refuses "=" and non-zero spare bits.
Result<std::string> b64_decode(std::string_view text);
std::string b64_encode(std::string_view bytes);

// ---- hashes and derivations ----
std::string sha256(std::string_view bytes);
// zlib's CRC-32; `running` continues an earlier value over more bytes.
std::uint32_t crc32(std::string_view bytes, std::uint32_t running = 0);
// HKDF-SHA-256 (RFC 5869); an empty salt is the zero-filled key of hash
// length. Fails with HkdfInvalidLength above 255 * 32 bytes of output.
Result<std::string> hkdf_sha256(std::string_view ikm, std::string_view salt, std::string_view info,
                                std::size_t length);
std::string pbkdf2_sha512(std::string_view password, std::string_view salt, int iterations,
                          std::size_t length);

// ---- AES-128 ----
// Caller errors (a key that is not 16 bytes, a buffer that is not whole
// blocks) are refused as Other before any byte changes.
Result<void> aes_ecb_encrypt(std::string_view key, std::string& buf);
Result<void> aes_ecb_decrypt(std::string_view key, std::string& buf);
// CBC with an all-zero IV over the whole blocks of buf; a tail shorter than a
// block stays as it is.
Result<void> aes_cbc_encrypt(std::string_view key, std::string& buf);
Result<void> aes_cbc_decrypt(std::string_view key, std::string& buf);
// CTR with a 16-byte big-endian counter block, in place (its own inverse).
Result<void> aes_ctr(std::string_view key, std::string_view counter, std::string& buf);
// GCM with a 12-byte nonce and no associated data; `sealed` is the
// ciphertext followed by the 16-byte tag. AesGcmError when it does not open.
Result<std::string> aes_gcm_open(std::string_view key, std::string_view nonce, std::string_view sealed);
// The inverse, for tests and fixtures.
Result<std::string> aes_gcm_seal(std::string_view key, std::string_view nonce, std::string_view plain);

// ---- password keys and user hashes ----
// The protocol's version-1 initial key.
std::string password_key_v1(std::string_view password);
// The login's user hash of a version-1 account (11 characters).
Result<std::string> user_hash_v1(std::string_view email, std::string_view password_key);
struct PasswordKeyV2 {
  std::string key;        // 16 bytes
  std::string user_hash;  // base64url of 16 bytes
};
PasswordKeyV2 password_key_v2(std::string_view password, std::string_view salt);

// ---- RSA ----
// p, q, d, u as big-endian magnitudes without leading zeros; wiped when
// released.
struct RsaPrivateKey {
  std::string p, q, d, u;
  RsaPrivateKey() = default;
  RsaPrivateKey(const RsaPrivateKey&) = default;
  RsaPrivateKey(RsaPrivateKey&&) noexcept = default;
  RsaPrivateKey& operator=(const RsaPrivateKey&) = default;
  RsaPrivateKey& operator=(RsaPrivateKey&&) noexcept = default;
  ~RsaPrivateKey();
};

// One MPI (2-byte big-endian bit count, then its bytes) at `pos`, which
// moves past it; none when the bytes run out.
std::optional<std::string> read_mpi(std::string_view bytes, std::size_t& pos);

// Four MPIs p, q, d, u; bytes after them are ignored. InvalidRsaPrivateKeyFormat
// when they run short, and when p, q or d is zero (no modulus or exponent to
// decrypt with).
Result<RsaPrivateKey> parse_rsa_private_key(std::string_view bytes);
// c^d mod p*q as big-endian bytes without leading zeros (0 gives one zero byte).
std::string rsa_decrypt(const RsaPrivateKey& key, std::string_view ciphertext);

// ---- file keys and the key container ----
// key[i] ^= key[16 + i] for i < min(len - 16, 16). Refuses keys under 16 bytes.
Result<void> fold_key(std::string& key);

// base64url handle text (8 characters) -> 16-byte share key.
using ShareKeys = std::unordered_map<std::string, std::string>;

// The AES key of the key container: the first 16 bytes of HKDF-SHA-256 of
// the master key with the container's info byte.
Result<std::string> container_key(std::string_view master_key);
// Opens the account's "^!keys" container and reads its share keys.
Result<ShareKeys> hkdf_aes_gcm_open(std::string_view master_key, std::string_view container);

}  // namespace vellora::mega
