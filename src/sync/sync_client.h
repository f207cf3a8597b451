// Requests to the sync server: its base URL, one JSON exchange on the shared
// client, the errors made from transport failures, rate limits and answers
// the caller does not accept, and readers of single answer members.
//
// Everything here blocks: account work runs as jobs on the blocking pool.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/json.h"
#include "src/sync/account.h"
#include "src/sync/secret.h"
#include "src/sync/sync_error.h"

namespace vellora::sync {

// The base URL for a VELLORA_SYNC_URL value (none: unset): an https URL, or a
// plain http one whose host is exactly localhost, 127.0.0.1 or [::1], with a
// "/" appended when missing; anything else gives the built-in base.
std::string base_url_for(const char* env_value);
// The same for the environment as it is now.
std::string base_url();

// A Retry-After value as seconds: optional "+" and decimal digits, surrounding
// white space removed; none for anything else (an HTTP date included).
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

struct ServerAnswer {
  std::uint16_t status = 0;
  json::Value body;  // null for an empty or non-JSON body
};

// One exchange: Bearer token when given, the body as compact JSON with its
// keys in byte order. Fails only with "offline", "rate_limited" or, for an
// answer larger than any vault could make it, "too_large"; every other
// status goes to the caller.
SyncResult<ServerAnswer> request(std::string_view method, std::string_view path,
                                 std::optional<std::string_view> token,
                                 const nlohmann::json* body);
// POST without a token.
SyncResult<ServerAnswer> public_request(std::string_view path, const nlohmann::json& body);
// With the account's token; a 401 signs this session out locally and gives
// "signed_out".
SyncResult<ServerAnswer> authed_request(const Account& account, std::string_view method,
                                        std::string_view path, const nlohmann::json* body);

// "server" for a status the caller does not accept: the answer's trimmed
// "message" (first 300 characters), else the generic sentence with the status.
SyncError server_error(const json::Value& answer, std::uint16_t status);

SyncResult<std::string> answer_text(const json::Value& answer, std::string_view key);
SyncResult<std::uint64_t> answer_version(const json::Value& answer);
// A member holding standard base64, decoded.
SyncResult<std::string> answer_bytes(const json::Value& answer, std::string_view key);

// The saved sign-in's vault key; "local" (damaged) unless it decodes to
// exactly 32 bytes.
SyncResult<Key32> vault_key(const Account& account);

}  // namespace vellora::sync
