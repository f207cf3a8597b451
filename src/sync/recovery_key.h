// The recovery key as the user sees it: 52 Crockford base32 symbols in
// thirteen groups of four, and the authentication key the server checks.
#pragma once

#include <string>
#include <string_view>

#include "src/sync/secret.h"
#include "src/sync/sync_error.h"

namespace vellora::sync {

inline constexpr std::string_view kNotARecoveryKey =
    "That isn't a recovery key. It has 52 letters and digits in groups of 4.";

// "XXXX-XXXX-...", 64 characters; the last symbol is "0" or "G".
std::string recovery_key_text(const Key32& key);

// The key as typed: "-" and Unicode white space anywhere are skipped, lower
// case is read as upper case, I and L as 1, O as 0. "invalid" for anything
// that is not exactly 32 bytes with zero spare bits.
SyncResult<Key32> parse_recovery_key(std::string_view text);

// The recovery authentication key (HKDF-SHA-256 without salt) as standard
// base64.
std::string recovery_auth_key(const Key32& key);

}  // namespace vellora::sync
