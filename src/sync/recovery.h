// Getting back into an account without its password: the bodies of
// account_reset and account_reset_finish (a new password, vault key and
// recovery key by an emailed code) and account_recover (the recovery key
// unlocks the vault key, which is wrapped again under a new password).
//
// Blocking, like the sign-in commands; reset_finish and recover take the
// account operation lock and have let it go when they return.
#pragma once

#include <string_view>

#include "src/sync/account.h"
#include "src/sync/sign_in.h"
#include "src/sync/sync_error.h"

namespace vellora::sync {

inline constexpr std::string_view kRecoveryMismatch = "That email and recovery key don't match.";
inline constexpr std::string_view kResetTookTooLong = "The reset took too long. Start again.";

SyncResult<void> account_reset(std::string_view email);
// The server drops the vault sealed under the old key and signs out every
// earlier session, so this Mac's next exchange starts afresh.
SyncResult<RecoveryKeyReply> account_reset_finish(std::string_view email, std::string_view code,
                                                  std::string_view new_password);
SyncResult<AccountStatus> account_recover(std::string_view email, std::string_view recovery_key,
                                          std::string_view new_password);

}  // namespace vellora::sync
