// SyncError, the one error of the account service, and the texts that several
// of its operations share.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vellora::sync {

struct SyncError {
  std::string code;
  std::string message;
  std::optional<std::uint64_t> retry_after;  // rate_limited only

  bool operator==(const SyncError&) const = default;
};

template <class T>
using SyncResult = std::expected<T, SyncError>;

namespace code {
inline constexpr std::string_view not_signed_in = "not_signed_in";
inline constexpr std::string_view signed_out = "signed_out";
inline constexpr std::string_view offline = "offline";
inline constexpr std::string_view rate_limited = "rate_limited";
inline constexpr std::string_view server = "server";
inline constexpr std::string_view local = "local";
inline constexpr std::string_view crypto = "crypto";
inline constexpr std::string_view outdated = "outdated";
inline constexpr std::string_view too_large = "too_large";
inline constexpr std::string_view conflict = "conflict";
inline constexpr std::string_view bad_credentials = "bad_credentials";
inline constexpr std::string_view bad_code = "bad_code";
inline constexpr std::string_view expired = "expired";
inline constexpr std::string_view invalid = "invalid";
}  // namespace code

inline constexpr std::string_view kNotUnderstood =
    "The Vellora server sent an answer this version doesn't understand.";
inline constexpr std::string_view kSignedOutMessage =
    "This Mac was signed out of your Vellora account. Sign in again to keep syncing; your "
    "connections are still saved here.";
inline constexpr std::string_view kDamagedSignIn =
    "The saved sign-in on this Mac is damaged. Sign out and sign in again.";
inline constexpr std::string_view kLocalPrefix = "Vellora couldn't update this Mac: ";

// An error without a wait.
SyncError error(std::string_view code, std::string_view message);
// "local": the cause (an error text, a JSON reader's text, a failed job's
// description) after kLocalPrefix.
SyncError local_error(std::string_view cause);
// "rate_limited" with its wait in seconds and "Too many attempts. Try again in {wait}.".
SyncError rate_limited(std::uint64_t wait);
// "offline" with the service's domain in its sentence.
SyncError offline();

// The command error answer: {"code":..,"message":..[,"retry_after":n]}.
std::string error_reply(const SyncError& error);

}  // namespace vellora::sync
