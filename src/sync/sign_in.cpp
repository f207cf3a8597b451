/*
 * Signs accounts up, in and out. Sign-up takes two steps: account_register creates the keys and
 * leaves the vault key in the process-wide Pending, and account_verify picks it up once the code
 * is accepted, or unlocks the server's wrapped copy with the password if none is there.
 * account_login goes straight to the wrapped copy. Both end in save_account, and when the wrapped
 * key does not open they first end the new session on the server.
 */
#include "src/sync/sign_in.h"

#include <mutex>

#include "src/base/base64.h"
#include "src/base/json.h"
#include "src/sync/account_requests.h"
#include "src/sync/crypto.h"
#include "src/sync/input_checks.h"
#include "src/sync/keys.h"
#include "src/sync/recovery_key.h"
#include "src/sync/sync_client.h"

namespace vellora::sync {

namespace {

// The vault key of the latest sign-up that waits for its code. It has its own mutex because
// account_register writes it without taking the operation lock.
struct Pending {
  std::mutex mu;
  std::optional<std::string> email;
  Key32 vault_key;
};

Pending& pending() {
  static auto* p = new Pending;  // used until the process ends
  return *p;
}

}  // namespace

std::string RecoveryKeyReply::serialize() const {
  return "{\"recovery_key\":" + json::quote(recovery_key) + "}";
}

void set_pending(std::string email, const Key32& vault_key) {
  auto& p = pending();
  std::lock_guard lock(p.mu);
  p.email = std::move(email);
  p.vault_key = vault_key;  // overwrites the earlier key in place
}

std::optional<Key32> pending_key(std::string_view email) {
  auto& p = pending();
  std::lock_guard lock(p.mu);
  // Exact comparison works because both sides come from check_email, so case and outer spaces are
  // gone. A sign-up under another address doesn't count.
  if (!p.email || *p.email != email) return std::nullopt;
  return p.vault_key;
}

void clear_pending() {
  auto& p = pending();
  std::lock_guard lock(p.mu);
  p.email.reset();
  // The missing email already marks the key as gone; its bytes are wiped besides, as the object
  // lives until the process ends.
  wipe(p.vault_key.data(), Key32::kSize);
}

// Best effort: the answer is dropped, so a failed logout doesn't replace the error the caller is
// about to return.
void server_logout(std::string_view token) { (void)request("POST", "logout", token, nullptr); }

SyncResult<RecoveryKeyReply> account_register(std::string_view email_typed,
                                              std::string_view password) {
  auto email = check_email(email_typed);
  if (!email) return std::unexpected(std::move(email.error()));
  if (auto ok = check_password(password); !ok) return std::unexpected(std::move(ok.error()));
  auto fresh = fresh_keys(password);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  SecretBody body;
  add_fresh_members(body.json, *fresh);
  body.json["email"] = *email;
  auto answer = public_request("register", body.json);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!success(answer->status)) return std::unexpected(server_error(answer->body, answer->status));

  // Only after the server accepted the sign-up, so a refused one leaves an earlier pending key in
  // place.
  set_pending(std::move(*email), fresh->vault_key);
  return RecoveryKeyReply{recovery_key_text(fresh->recovery_key)};
}

SyncResult<AccountStatus> account_verify(std::string_view email_typed, std::string_view code_typed,
                                         std::string_view password) {
  std::lock_guard operation(operation_lock());
  auto email = check_email(email_typed);
  if (!email) return std::unexpected(std::move(email.error()));
  auto code = check_code(code_typed);
  if (!code) return std::unexpected(std::move(code.error()));

  const nlohmann::json body{{"code", *code}, {"device_name", device_name()}, {"email", *email}};
  auto answer = public_request("verify", body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->status == 401) return std::unexpected(error(code::bad_code, kWrongCode));
  if (!success(answer->status)) return std::unexpected(server_error(answer->body, answer->status));
  auto signed_in = read_sign_in_answer(answer->body);
  if (!signed_in) return std::unexpected(std::move(signed_in.error()));

  // Sign-up in this run left the vault key behind; otherwise the password
  // must unlock the one the server keeps.
  std::optional<Key32> vault_key = pending_key(*email);
  // Happens, for example, when the app was restarted since sign-up or another address signed up
  // after this one.
  if (!vault_key) {
    auto settings = prelogin(*email);
    if (!settings) {
      // Only a key that does not open means a wrong password; an offline or
      // refusing server is answered as what it is, so the user is not sent
      // towards a reset that erases the vault.
      server_logout(signed_in->token);
      return std::unexpected(std::move(settings.error()));
    }
    auto keys = derive_keys(password, settings->salt, settings->kdf);
    if (!keys) return std::unexpected(std::move(keys.error()));
    // The box opens only under the kek it was sealed with, so a wrong password shows up here,
    // although the code was right.
    vault_key = crypto::unwrap_key(keys->kek, signed_in->wrapped_vault_key);
    if (!vault_key) {
      server_logout(signed_in->token);
      return std::unexpected(error(code::bad_credentials, kVerifyPasswordMismatch));
    }
  }
  clear_pending();
  return save_account(*email, std::move(signed_in->token), *vault_key, signed_in->vault_version);
}

SyncResult<void> account_resend(std::string_view email_typed) {
  return email_request("resend", email_typed);
}

SyncResult<AccountStatus> account_login(std::string_view email_typed, std::string_view password) {
  std::lock_guard operation(operation_lock());
  auto email = check_email(email_typed);
  if (!email) return std::unexpected(std::move(email.error()));
  // Only emptiness is checked; the length rule is for new passwords.
  if (password.empty()) return std::unexpected(error(code::invalid, kEmptyPassword));
  auto keys = password_keys(*email, password);
  if (!keys) return std::unexpected(std::move(keys.error()));

  SecretBody body;
  body.json["auth_key"] = key_text(keys->auth);
  body.json["device_name"] = device_name();
  body.json["email"] = *email;
  auto answer = public_request("login", body.json);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->status == 401) return std::unexpected(error(code::bad_credentials, kWrongLogin));
  if (!success(answer->status)) return std::unexpected(server_error(answer->body, answer->status));
  auto signed_in = read_sign_in_answer(answer->body);
  if (!signed_in) return std::unexpected(std::move(signed_in.error()));

  auto vault_key = crypto::unwrap_key(keys->kek, signed_in->wrapped_vault_key);
  // The server has already accepted the auth key from this same password, so this is reported as a
  // crypto error, not as wrong credentials.
  if (!vault_key) {
    server_logout(signed_in->token);
    return std::unexpected(error(code::crypto, kCannotUnlock));
  }
  return save_account(*email, std::move(signed_in->token), *vault_key, signed_in->vault_version);
}

void account_logout() {
  std::lock_guard operation(operation_lock());
  if (auto saved = load_account()) {
    // Local sign-out comes first, so it doesn't wait for the network; saved still has the token
    // for the request that follows.
    sign_out_local(saved->token);
    server_logout(saved->token);
  }
  set_last_error(std::nullopt);
}

}  // namespace vellora::sync
