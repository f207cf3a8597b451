/*
 * Makes, seals and reads the key material that account requests carry. For a new start, fresh_keys
 * derives and draws the keys and add_fresh_members puts them into a body; the vault key goes in
 * sealed twice, under the password's kek and under the recovery key, so either one can open it.
 */
#include "src/sync/account_requests.h"

#include "src/base/base64.h"
#include "src/sync/crypto.h"
#include "src/sync/input_checks.h"
#include "src/sync/recovery_key.h"

namespace vellora::sync {

std::string key_text(const Key32& key) { return base64::encode(key.view()); }

std::string sealed_text(const Key32& key, const Key32& plain) {
  return base64::encode(crypto::encrypt(key, plain.view()));
}

SecretBody::~SecretBody() {
  // Only text directly in the object is reached, so secrets must be top-level members, not nested
  // ones.
  for (auto& [name, value] : json.items())
    if (value.is_string()) wipe(value.get_ref<std::string&>());
}

SyncResult<void> email_request(std::string_view path, std::string_view email_typed) {
  auto email = check_email(email_typed);
  if (!email) return std::unexpected(std::move(email.error()));
  auto answer = public_request(path, nlohmann::json{{"email", *email}});
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!success(answer->status)) return std::unexpected(server_error(answer->body, answer->status));
  return {};
}

SyncResult<FreshKeys> fresh_keys(std::string_view password) {
  auto derived = new_password_keys(password);
  if (!derived) return std::unexpected(std::move(derived.error()));
  // Order matters: vault key, then recovery key. Both are Key32, so a swap would still compile.
  FreshKeys out{std::move(*derived), crypto::random_key(), crypto::random_key()};
  return out;
}

void add_fresh_members(nlohmann::json& body, const FreshKeys& keys) {
  body["auth_key"] = key_text(keys.password.keys.auth);
  body["kdf"] = keys.password.kdf.serialize();
  body["recovery_auth"] = recovery_auth_key(keys.recovery_key);
  body["recovery_wrapped_vault_key"] = sealed_text(keys.recovery_key, keys.vault_key);
  body["salt"] = base64::encode(keys.password.salt);
  body["wrapped_vault_key"] = sealed_text(keys.password.keys.kek, keys.vault_key);
}

std::uint64_t optional_version(const json::Value& answer) {
  const json::Value* v = answer.find("vault_version");
  if (v == nullptr) return 0;
  return v->u64().value_or(0);
}

SyncResult<SignInAnswer> read_sign_in_answer(const json::Value& answer) {
  SignInAnswer out;
  auto token = answer_text(answer, "token");
  if (!token) return std::unexpected(std::move(token.error()));
  // From here on, an early return wipes the token through the destructor of out.
  out.token = std::move(*token);
  out.vault_version = optional_version(answer);
  auto wrapped = answer_bytes(answer, "wrapped_vault_key");
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  out.wrapped_vault_key = std::move(*wrapped);
  return out;
}

}  // namespace vellora::sync
