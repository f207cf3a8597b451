// The checks of what the user types into the account screens, run before any
// request. Each refusal is an "invalid" error with the sentence the screen
// shows.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "src/sync/sync_error.h"

namespace vellora::sync {

inline constexpr std::size_t kMinPasswordChars = 10;

inline constexpr std::string_view kBadEmail = "Enter a valid email address.";
inline constexpr std::string_view kBadCode = "Enter the 6-digit code from the email.";
inline constexpr std::string_view kShortPassword = "Use a password with at least 10 characters.";
inline constexpr std::string_view kEmptyPassword = "Enter your password.";

// The address as every request sends it and the saved sign-in keeps it:
// Unicode White_Space trimmed from both ends, fully lower-cased, at most 254
// bytes, no white space inside, something before the first "@" and a "." in
// what follows it, but not at its start.
SyncResult<std::string> check_email(std::string_view typed);

// The ASCII digits of the text in order; exactly six must be there.
SyncResult<std::string> check_code(std::string_view typed);

// A new password: at least kMinPasswordChars Unicode scalar values. Never
// trimmed or normalized, no upper limit.
SyncResult<void> check_password(std::string_view password);

}  // namespace vellora::sync
