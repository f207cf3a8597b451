// minisign signatures over Ed25519 (libsodium): the public key and the
// signature file as the update manifest and the build carry them (standard
// base64 of the whole file), the legacy "Ed" form signed over the bytes and
// the "ED" form signed over their BLAKE2b-512 hash, the key id, and the
// global signature over the signature and its trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "src/base/error.h"

namespace vellora::updater {

inline constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kUnexpectedAlgorithm = "Unexpected signature algorithm";
inline constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view kOtherKey =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the bytes' BLAKE2b-512 hash was signed
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The public key from the base64 text of its file ("untrusted comment: ..."
// line, then the base64 key line). kInvalidEncoding for anything malformed,
// kUnexpectedAlgorithm for a key that is not "Ed".
Result<PublicKey> decode_public_key(std::string_view file_base64);
// The same for the lines of the key file themselves.
Result<PublicKey> read_public_key(std::string_view file_text);

// The signature from the base64 text of its file (untrusted comment,
// signature line, trusted comment, global signature line). kInvalidEncoding
// for anything malformed; kUnsupportedAlgorithm for other algorithm bytes.
Result<Signature> decode_signature(std::string_view file_base64);
Result<Signature> read_signature(std::string_view file_text);

// Checks the key id, the global signature over signature + trusted comment,
// then the signature over the file's bytes. The file is read in pieces
// ("ED") or mapped ("Ed"), never copied whole into memory.
Result<void> verify_file(const PublicKey& key, const Signature& sig,
                         const std::filesystem::path& file);
Result<void> verify_bytes(const PublicKey& key, const Signature& sig, std::string_view bytes);

// The value of the "version:" field of a trusted comment (fields are
// separated by tabs or spaces); empty when there is none.
std::string signed_version(std::string_view trusted_comment);

}  // namespace vellora::updater
