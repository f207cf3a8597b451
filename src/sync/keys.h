// Password keys: the server's key settings (Kdf) and the account's salt, the
// derivation of the authentication key and the key-encryption key from a
// password, and fresh settings for a new password.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/json.h"
#include "src/sync/secret.h"
#include "src/sync/sync_error.h"

namespace vellora::sync {

// HKDF infos of the two password keys and of the recovery authentication
// key. Fixed for good: every device of an account must derive the same keys.
inline constexpr std::string_view kAuthLabel = "vellora-auth-v1";
inline constexpr std::string_view kKekLabel = "vellora-kek-v1";
inline constexpr std::string_view kRecoveryAuthLabel = "vellora-recovery-auth-v1";

inline constexpr std::string_view kSettingsRefused =
    "The Vellora server asked for key settings this version doesn't accept. Update Vellora and "
    "try again.";

struct Kdf {
  std::string alg = "argon2id";
  std::uint32_t m = 65536;  // KiB
  std::uint32_t t = 3;
  std::uint32_t p = 1;

  // {"alg","m","p","t"}, for request bodies under "kdf".
  nlohmann::json serialize() const;
  bool operator==(const Kdf&) const = default;
};

// A Kdf object: the four members (others ignored), each once, the numbers
// whole, non-negative and below 2^32. None otherwise.
std::optional<Kdf> read_kdf(const json::Value& value);

struct Prelogin {
  Kdf kdf;
  std::string salt;
};

// The checks of settings the server asks for: "server" (kSettingsRefused)
// unless alg is exactly "argon2id", m 65536..2097152, t 3..20, p 1..16 and
// the salt 8..64 bytes.
SyncResult<Prelogin> check_prelogin(const json::Value& answer);
// POST "prelogin" {email}.
SyncResult<Prelogin> prelogin(std::string_view email);

struct PasswordKeys {
  Key32 auth;  // sent to the server in place of the password
  Key32 kek;   // wraps the vault key
};

// Argon2id (the settings' m, t, p, whatever alg says), then HKDF-SHA-256 with
// no salt into the two keys. Blocks for the derivation: run it on the
// blocking pool. "local" when Argon2 refuses its inputs.
SyncResult<PasswordKeys> derive_keys(std::string_view password, std::string_view salt,
                                     const Kdf& kdf);

// prelogin for the email, then derive_keys of the password under its settings.
SyncResult<PasswordKeys> password_keys(std::string_view email, std::string_view password);

struct NewPasswordKeys {
  std::string salt;  // 16 fresh bytes
  Kdf kdf;           // the fresh settings
  PasswordKeys keys;
};
SyncResult<NewPasswordKeys> new_password_keys(std::string_view password);

}  // namespace vellora::sync
