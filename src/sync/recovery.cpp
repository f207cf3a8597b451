/*
 * Replaces a forgotten password in one of two ways. The emailed code leads to fresh keys
 * throughout, so a vault sealed under the old key is given up; the recovery key instead opens the
 * existing vault key, which is sealed again under the new password. Both finishing calls hold the
 * operation lock from start to end, check the typed input before deriving keys or sending a
 * request, and save the account only once the server has accepted the new keys.
 */
#include "src/sync/recovery.h"

#include <mutex>

#include "src/base/base64.h"
#include "src/sync/account_requests.h"
#include "src/sync/crypto.h"
#include "src/sync/input_checks.h"
#include "src/sync/keys.h"
#include "src/sync/recovery_key.h"
#include "src/sync/sync_client.h"

namespace vellora::sync {

SyncResult<void> account_reset(std::string_view email_typed) {
  return email_request("reset/start", email_typed);
}

SyncResult<RecoveryKeyReply> account_reset_finish(std::string_view email_typed,
                                                  std::string_view code_typed,
                                                  std::string_view new_password) {
  std::lock_guard operation(operation_lock());
  auto email = check_email(email_typed);
  if (!email) return std::unexpected(std::move(email.error()));
  auto code = check_code(code_typed);
  if (!code) return std::unexpected(std::move(code.error()));
  if (auto ok = check_password(new_password); !ok) return std::unexpected(std::move(ok.error()));
  // Brings a new vault key and recovery key along with the password keys, which is why the caller
  // gets a recovery key to show.
  auto fresh = fresh_keys(new_password);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  SecretBody body;
  add_fresh_members(body.json, *fresh);
  body.json["code"] = *code;
  body.json["device_name"] = device_name();
  body.json["email"] = *email;
  auto answer = public_request("reset/finish", body.json);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->status == 401) return std::unexpected(error(code::bad_code, kWrongCode));
  if (!success(answer->status)) return std::unexpected(server_error(answer->body, answer->status));
  auto token = answer_text(answer->body, "token");
  if (!token) return std::unexpected(std::move(token.error()));

  // The server no longer holds a vault, so the next exchange starts from
  // version 0 and uploads this Mac's connections under the new key.
  auto saved = save_account(*email, std::move(*token), fresh->vault_key, 0);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return RecoveryKeyReply{recovery_key_text(fresh->recovery_key)};
}

SyncResult<AccountStatus> account_recover(std::string_view email_typed,
                                          std::string_view recovery_typed,
                                          std::string_view new_password) {
  std::lock_guard operation(operation_lock());
  auto email = check_email(email_typed);
  if (!email) return std::unexpected(std::move(email.error()));
  if (auto ok = check_password(new_password); !ok) return std::unexpected(std::move(ok.error()));
  auto recovery_key = parse_recovery_key(recovery_typed);
  if (!recovery_key) return std::unexpected(std::move(recovery_key.error()));

  // The server gets a key derived from the recovery key, not the recovery key itself, which could
  // open the wrapped vault key it stores.
  std::string recovery_auth = recovery_auth_key(*recovery_key);
  auto started = public_request(
      "recover/start", nlohmann::json{{"email", *email}, {"recovery_auth", recovery_auth}});
  wipe(recovery_auth);
  if (!started) return std::unexpected(std::move(started.error()));
  if (started->status == 401)
    return std::unexpected(error(code::bad_credentials, kRecoveryMismatch));
  if (!success(started->status))
    return std::unexpected(server_error(started->body, started->status));
  auto reset_token = answer_text(started->body, "reset_token");
  if (!reset_token) return std::unexpected(std::move(reset_token.error()));
  auto wrapped = answer_bytes(started->body, "recovery_wrapped_vault_key");
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));

  // A second check of the recovery key: the box opens only under the key that sealed it, and a
  // failure reads the same to the user as the 401 above.
  const auto vault_key = crypto::unwrap_key(*recovery_key, *wrapped);
  // The destructor would wipe it too, but only after the slow derivation and the second request
  // below.
  wipe(recovery_key->data(), Key32::kSize);
  if (!vault_key) return std::unexpected(error(code::bad_credentials, kRecoveryMismatch));

  // Only the password keys are new. The vault key stays, so a vault sealed under it remains
  // readable, and no new recovery key is sent or returned.
  auto fresh = new_password_keys(new_password);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  SecretBody body;
  body.json["auth_key"] = key_text(fresh->keys.auth);
  body.json["device_name"] = device_name();
  body.json["kdf"] = fresh->kdf.serialize();
  body.json["reset_token"] = *reset_token;
  body.json["salt"] = base64::encode(fresh->salt);
  body.json["wrapped_vault_key"] = sealed_text(fresh->keys.kek, *vault_key);
  wipe(*reset_token);
  auto finished = public_request("recover/finish", body.json);
  if (!finished) return std::unexpected(std::move(finished.error()));
  // The recovery key was already accepted, so a 401 here is reported as a reset that expired
  // between the two requests.
  if (finished->status == 401) return std::unexpected(error(code::expired, kResetTookTooLong));
  if (!success(finished->status))
    return std::unexpected(server_error(finished->body, finished->status));
  auto token = answer_text(finished->body, "token");
  if (!token) return std::unexpected(std::move(token.error()));
  // Unlike account_reset_finish, which starts from version 0, this passes on the version from the
  // answer, since the vault key is unchanged.
  return save_account(*email, std::move(*token), *vault_key, optional_version(finished->body));
}

}  // namespace vellora::sync
