// Sign-up confirmed by the emailed code, sign-in and sign-out: the bodies of
// the account commands account_register, account_verify, account_resend,
// account_login and account_logout, the pending registration that carries a
// new account's vault key from sign-up to confirmation, and the server
// sign-out.
//
// Everything here blocks (requests, key derivation): run it on the blocking
// pool. The commands that change the sign-in take the account operation lock
// themselves and have let it go when they return, so the caller sends the
// SyncCommand afterwards.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/sync/account.h"
#include "src/sync/secret.h"
#include "src/sync/sync_error.h"

namespace vellora::sync {

// The sign-up answer, and the reset's: {"recovery_key": text}.
struct RecoveryKeyReply {
  std::string recovery_key;
  std::string serialize() const;
};

// The pending registration: one process-wide slot under a lock of its own,
// held only to read, fill or empty it.
// Fills the slot; an earlier occupant's key is zeroed.
void set_pending(std::string email, const Key32& vault_key);
// The pending vault key when the slot holds exactly this address.
std::optional<Key32> pending_key(std::string_view email);
void clear_pending();

// POST "logout" with the token; the outcome is ignored.
void server_logout(std::string_view token);

inline constexpr std::string_view kWrongCode =
    "That code is wrong or has expired. Check the email or send a new code.";
inline constexpr std::string_view kVerifyPasswordMismatch =
    "Your account is ready, but that password doesn't match it. Sign in with your email and "
    "password.";
inline constexpr std::string_view kWrongLogin = "Wrong email or password.";
inline constexpr std::string_view kCannotUnlock =
    "Your synced data can't be unlocked with this password.";

SyncResult<RecoveryKeyReply> account_register(std::string_view email, std::string_view password);
SyncResult<AccountStatus> account_verify(std::string_view email, std::string_view code,
                                         std::string_view password);
SyncResult<void> account_resend(std::string_view email);
SyncResult<AccountStatus> account_login(std::string_view email, std::string_view password);
// Never fails.
void account_logout();

}  // namespace vellora::sync
