// What the account commands share around their requests: the body members
// that carry key material (wiped once sent), the sign-in answer of "verify"
// and "login", and the status test. Internal to src/sync.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "src/sync/keys.h"
#include "src/sync/secret.h"
#include "src/sync/sync_client.h"

namespace vellora::sync {

inline bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

// Standard base64 of a key, for a request body.
std::string key_text(const Key32& key);
// Standard base64 of a sealed box of `plain` under `key`.
std::string sealed_text(const Key32& key, const Key32& plain);

// A request body whose text members are wiped when it goes: they hold
// authentication keys and wrapped keys.
struct SecretBody {
  nlohmann::json json = nlohmann::json::object();
  SecretBody() = default;
  SecretBody(const SecretBody&) = delete;
  SecretBody& operator=(const SecretBody&) = delete;
  ~SecretBody();
};

// The keys of a brand-new start (sign-up, reset by emailed code): fresh
// password keys for the password, a fresh vault key and a fresh recovery key.
struct FreshKeys {
  NewPasswordKeys password;
  Key32 vault_key;
  Key32 recovery_key;
};
SyncResult<FreshKeys> fresh_keys(std::string_view password);
// The members that hand them to the server: auth_key, kdf, recovery_auth,
// recovery_wrapped_vault_key, salt and wrapped_vault_key.
void add_fresh_members(nlohmann::json& body, const FreshKeys& keys);

// The members of a "verify" or "login" answer: token and wrapped vault key
// are required ("server", not understood), the version is 0 unless it is an
// unsigned integer.
struct SignInAnswer {
  std::string token;
  std::uint64_t vault_version = 0;
  std::string wrapped_vault_key;
  ~SignInAnswer() { wipe(token); }
};
SyncResult<SignInAnswer> read_sign_in_answer(const json::Value& answer);

// POST `path` {email} for a typed address (checked first) that wants only a
// success status back: "resend" and "reset/start".
SyncResult<void> email_request(std::string_view path, std::string_view email_typed);

// The optional "vault_version" member: a non-negative integer, else 0.
std::uint64_t optional_version(const json::Value& answer);

}  // namespace vellora::sync
