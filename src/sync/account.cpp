/*
 * Keeps the sign-in as one JSON record in the secret store and the last sync error in memory, and
 * joins both into the status. save_account writes the record and load_account reads it back
 * through parse_account; both wipe the JSON text after use, since it holds the token and vault key
 * unencrypted. account_lock covers storing and removing, but load_account takes no lock, so a
 * caller that reads, changes and writes must hold it throughout. The error has its own mutex, held
 * only for a copy or an assignment.
 */
#include "src/sync/account.h"

#include <cstdlib>

#include "platform/computer_name.h"
#include "src/base/base64.h"
#include "src/base/json.h"
#include "src/base/text.h"
#include "src/config/secrets.h"

namespace vellora::sync {

namespace {

struct LastError {
  std::mutex mu;
  std::optional<std::string> text;
};

LastError& last_error() {
  static auto* e = new LastError;  // used until the process ends
  return *e;
}

// Appends the quoted text and wipes the temporary that held it.
void append_quoted(std::string& out, std::string_view s) {
  std::string q = json::quote(s);
  out += q;
  wipe(q);
}

std::string quoted_or_null(const std::optional<std::string>& s) {
  return s ? json::quote(*s) : "null";
}

}  // namespace

Account::~Account() {
  wipe(token);
  wipe(vault_key);
}

std::string serialize_account(const Account& a) {
  std::string out;
  // One allocation large enough for every escape, so no partial copy of the
  // token is left behind by growth.
  out.reserve(128 + 6 * (a.email.size() + a.token.size() + a.vault_key.size()) +
              (a.last_sync ? 6 * a.last_sync->size() : 0));
  out += "{\"email\":";
  append_quoted(out, a.email);
  out += ",\"token\":";
  append_quoted(out, a.token);
  out += ",\"vault_key\":";
  append_quoted(out, a.vault_key);
  out += ",\"vault_version\":";
  out += std::to_string(a.vault_version);
  out += ",\"last_sync\":";
  out += quoted_or_null(a.last_sync);
  out += '}';
  return out;
}

std::optional<Account> parse_account(std::string_view text) {
  using json::Field;
  using json::Reader;
  static const Field<Account> kFields[] = {
      {"email", true, [](Reader& r, Account& a) { return json::store(r.string(), a.email); }},
      {"token", true, [](Reader& r, Account& a) { return json::store(r.string(), a.token); }},
      {"vault_key", true,
       [](Reader& r, Account& a) { return json::store(r.string(), a.vault_key); }},
      {"vault_version", true,
       [](Reader& r, Account& a) { return json::store(r.u64(), a.vault_version); }},
      {"last_sync", false,
       [](Reader& r, Account& a) {
         // A null leaves last_sync empty, matching what serialize_account writes for an absent
         // one.
         return json::unless_null(r, [&] { return json::store(r.string(), a.last_sync); });
       }},
  };
  Account account;
  auto read = json::read_document(text, false, [&](Reader& r) {
    return json::read_record(r, "struct Account", kFields, account, Reader::Form::map);
  });
  // A record that fails half way may already have filled some members; the destructor of account
  // wipes its token and key.
  if (!read) return std::nullopt;
  return account;
}

std::optional<Account> load_account() {
  auto secret = config::secret_get(kAccountSecret);
  if (!secret || !*secret) return std::nullopt;
  auto account = parse_account(**secret);
  // Wiped whether or not it parsed; the Account holds its own copies.
  wipe(**secret);
  return account;
}

std::string AccountStatus::to_json() const {
  return std::string("{\"signed_in\":") + (signed_in ? "true" : "false") +
         ",\"email\":" + quoted_or_null(email) + ",\"last_sync\":" + quoted_or_null(last_sync) +
         ",\"last_error\":" + quoted_or_null(last_error) +
         ",\"device_name\":" + json::quote(device_name) + "}";
}

SyncResult<AccountStatus> save_account(std::string_view email, std::string token,
                                       const Key32& vault_key, std::uint64_t vault_version) {
  Account account;
  account.email = std::string(email);
  account.token = std::move(token);
  account.vault_key = base64::encode(vault_key.view());
  account.vault_version = vault_version;
  {
    std::lock_guard lock(account_lock());
    std::string text = serialize_account(account);
    auto stored = config::secret_set(kAccountSecret, text);
    // Wiped before the result is looked at, so a refused store leaves no copy here either.
    wipe(text);
    if (!stored) return std::unexpected(local_error(stored.error()));
  }
  set_last_error(std::nullopt);
  return account_status();
}

void sign_out_local(std::string_view token) {
  // The lock spans the load and the delete, so no save_account can slip in between. It is not
  // recursive: the caller must not hold it.
  std::lock_guard lock(account_lock());
  auto saved = load_account();
  if (saved && saved->token == token) (void)config::secret_delete(kAccountSecret);
}

void set_last_error(std::optional<std::string> text) {
  auto& e = last_error();
  std::lock_guard lock(e.mu);
  e.text = std::move(text);
}

AccountStatus account_status() {
  AccountStatus status;
  // Only the email and sync time are copied out; the loaded Account ends with this block and wipes
  // its token and key.
  if (auto account = load_account()) {
    status.signed_in = true;
    status.email = account->email;
    status.last_sync = account->last_sync;
  }
  {
    auto& e = last_error();
    std::lock_guard lock(e.mu);
    status.last_error = e.text;
  }
  status.device_name = device_name();
  return status;
}

std::string device_name_from(const char* env_value, std::optional<std::string> computer_name) {
  if (env_value != nullptr) {
    const std::string_view v(env_value);
    // Trimming only decides whether the value is blank: " Studio " is returned with its spaces,
    // while the same computer name below comes back as "Studio".
    if (text::is_valid_utf8(v) && !text::trim(v).empty()) return std::string(v);
  }
  if (computer_name) {
    const auto t = text::trim(*computer_name);
    if (!t.empty()) return std::string(t);
  }
  return "Mac";
}

std::string device_name() {
  const char* env = std::getenv("VELLORA_DEVICE_NAME");
  // Tested here first so that the computer's name is looked up only when the variable is unusable.
  if (env != nullptr && !text::trim(env).empty() && text::is_valid_utf8(env)) return env;
  return device_name_from(nullptr, platform::computer_name());
}

std::string now_rfc3339(util::SystemTime instant) { return util::format_rfc3339(instant); }

std::mutex& account_lock() {
  // Never destroyed, so a thread still running while the process exits can lock it.
  static auto* mu = new std::mutex;
  return *mu;
}

std::mutex& operation_lock() {
  static auto* mu = new std::mutex;
  return *mu;
}

}  // namespace vellora::sync
