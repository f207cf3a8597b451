/*
 * Carries out password change, account deletion and the device commands for the saved sign-in.
 * Each command loads the account, sends one request of its own with the account's token and turns
 * the status into a result. The two commands that prove the password derive their keys first and
 * send them in a SecretBody, and hand a 401 to password_rejected, which may remove the saved
 * sign-in. The device commands go through authed_request instead and read their answers with
 * read_devices or by status alone.
 */
#include "src/sync/account_settings.h"

#include <nlohmann/json.hpp>

#include <mutex>

#include "src/base/base64.h"
#include "src/sync/account_requests.h"
#include "src/sync/input_checks.h"
#include "src/sync/keys.h"
#include "src/sync/sign_in.h"
#include "src/sync/sync.h"
#include "src/sync/sync_client.h"

namespace vellora::sync {

namespace {

std::optional<std::string> optional_text(const json::Value* v) {
  if (v == nullptr || v->string() == nullptr) return std::nullopt;
  return *v->string();
}

// A number's JSON text: an integer as its digits, anything else as the
// shortest text that reads back the same.
std::string number_text(const json::Value::Number& n) {
  // Whole and negative integers are tried before the floating value, so large ids keep every
  // digit: 42 gives "42", -7 gives "-7", and 1.5 falls through to "1.5".
  if (n.whole) return std::to_string(*n.whole);
  if (n.negative) return std::to_string(*n.negative);
  return nlohmann::json(n.value).dump();
}

std::string quoted_or_null(const std::optional<std::string>& s) {
  return s ? json::quote(*s) : "null";
}

SyncResult<Account> signed_in_account() {
  auto account = load_account();
  if (!account) return std::unexpected(error(code::not_signed_in, kNotSignedIn));
  return std::move(*account);
}

}  // namespace

std::optional<Device> read_device(const json::Value& element) {
  if (!element.is_object()) return std::nullopt;
  Device d;
  const json::Value* id = element.find("id");
  if (id == nullptr) return std::nullopt;
  // A numeric id becomes text, so 17 and "17" give the same Device id and can be handed to
  // account_revoke_device alike.
  if (id->string() != nullptr)
    d.id = *id->string();
  else if (const auto* n = id->number())
    d.id = number_text(*n);
  else
    return std::nullopt;
  // A missing or non-text name keeps the default of the Device record.
  if (auto name = optional_text(element.find("name"))) d.name = std::move(*name);
  d.created_at = optional_text(element.find("created_at"));
  d.last_seen_at = optional_text(element.find("last_seen_at"));
  if (const json::Value* current = element.find("current"))
    d.current = current->boolean().value_or(false);
  return d;
}

SyncResult<std::vector<Device>> read_devices(const json::Value& answer) {
  const json::Value::Array* list = answer.array();
  // An array answer is taken directly; only an object is searched for the member. A "devices" that
  // is not an array leaves list null and ends in the error below.
  if (list == nullptr && answer.is_object()) {
    if (const json::Value* member = answer.find("devices")) list = member->array();
  }
  if (list == nullptr) return std::unexpected(error(code::server, kNotUnderstood));
  std::vector<Device> out;
  // An element that cannot be read is left out without failing the rest: [{"id":1},5] gives one
  // device. An empty array is a valid, empty list.
  for (const auto& element : *list)
    if (auto d = read_device(element)) out.push_back(std::move(*d));
  return out;
}

std::string devices_json(const std::vector<Device>& devices) {
  std::string out = "[";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const Device& d = devices[i];
    out += (i ? ",{\"id\":" : "{\"id\":") + json::quote(d.id) + ",\"name\":" + json::quote(d.name) +
           ",\"created_at\":" + quoted_or_null(d.created_at) +
           ",\"last_seen_at\":" + quoted_or_null(d.last_seen_at) +
           ",\"current\":" + (d.current ? "true" : "false") + "}";
  }
  return out + "]";
}

// Has a side effect: for a lost session it calls sign_out_local, which takes the account lock, so
// the caller must not hold that lock. The operation lock may be held, as both callers here do.
SyncError password_rejected(const json::Value& answer, std::string_view token) {
  std::string_view reason;
  if (answer.is_object())
    if (const json::Value* e = answer.find("error"); e != nullptr && e->string() != nullptr)
      reason = *e->string();
  // The match is case-sensitive. An error of "token_expired" signs out, while "invalid_password",
  // a missing error or one that is not text counts as a wrong password and keeps the sign-in.
  if (reason.find("token") != std::string_view::npos || reason == "unauthorized" ||
      reason == "unauthenticated") {
    sign_out_local(token);
    return error(code::signed_out, kSignedOutMessage);
  }
  return error(code::bad_credentials, kWrongPassword);
}

// The id becomes the last piece of the request path unescaped, so "/", ".", "%" and "?" must not
// pass.
bool usable_device_id(std::string_view id) {
  if (id.empty() || id.size() > 100) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

SyncResult<void> account_change_password(std::string_view current, std::string_view new_password) {
  std::lock_guard operation(operation_lock());
  // The new password is checked before the account is loaded or any key derived, so an
  // unacceptable one costs no derivation and sends nothing.
  if (auto ok = check_password(new_password); !ok) return std::unexpected(std::move(ok.error()));
  auto account = signed_in_account();
  if (!account) return std::unexpected(std::move(account.error()));
  auto vault = vault_key(*account);
  if (!vault) return std::unexpected(std::move(vault.error()));
  auto current_keys = password_keys(account->email, current);
  if (!current_keys) return std::unexpected(std::move(current_keys.error()));
  auto fresh = new_password_keys(new_password);
  if (!fresh) return std::unexpected(std::move(fresh.error()));

  SecretBody body;
  body.json["auth_key"] = key_text(current_keys->auth);
  body.json["new_auth_key"] = key_text(fresh->keys.auth);
  body.json["new_kdf"] = fresh->kdf.serialize();
  body.json["new_salt"] = base64::encode(fresh->salt);
  // The same vault key is sealed again under the new password's key. It does not change, so the
  // saved sign-in needs no rewrite afterwards.
  body.json["new_wrapped_vault_key"] = sealed_text(fresh->keys.kek, *vault);
  auto answer = request("POST", "password", account->token, &body.json);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Must come before the general status test, because here a 401 can mean a wrong password as well
  // as a lost session.
  if (answer->status == 401) return std::unexpected(password_rejected(answer->body, account->token));
  if (!success(answer->status)) return std::unexpected(server_error(answer->body, answer->status));
  return {};
}

SyncResult<void> account_delete(std::string_view password) {
  std::lock_guard operation(operation_lock());
  auto account = signed_in_account();
  if (!account) return std::unexpected(std::move(account.error()));
  auto keys = password_keys(account->email, password);
  if (!keys) return std::unexpected(std::move(keys.error()));

  SecretBody body;
  body.json["auth_key"] = key_text(keys->auth);
  auto answer = request("DELETE", "account", account->token, &body.json);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->status == 401) return std::unexpected(password_rejected(answer->body, account->token));
  if (!success(answer->status)) return std::unexpected(server_error(answer->body, answer->status));
  // Reached only after the server confirmed the deletion; on any other answer but a lost session
  // the sign-in stays, so the user can try again.
  sign_out_local(account->token);
  set_last_error(std::nullopt);
  return {};
}

SyncResult<std::vector<Device>> account_devices() {
  auto account = signed_in_account();
  if (!account) return std::unexpected(std::move(account.error()));
  auto answer = authed_request(*account, "GET", "devices", nullptr);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!success(answer->status)) return std::unexpected(server_error(answer->body, answer->status));
  return read_devices(answer->body);
}

SyncResult<void> account_revoke_device(std::string_view id) {
  if (!usable_device_id(id)) return std::unexpected(error(code::invalid, kUnknownDevice));
  auto account = signed_in_account();
  if (!account) return std::unexpected(std::move(account.error()));
  auto answer = authed_request(*account, "DELETE", "devices/" + std::string(id), nullptr);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // A 404 counts as success: the device is already gone, so revoking it twice gives no error.
  if (!success(answer->status) && answer->status != 404)
    return std::unexpected(server_error(answer->body, answer->status));
  return {};
}

}  // namespace vellora::sync
