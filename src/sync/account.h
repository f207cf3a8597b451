// The saved sign-in (the secret "account"), the locks and the last sync error
// around it, the status the window shows, and the device name sent at sign-in.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/util.h"
#include "src/sync/secret.h"
#include "src/sync/sync_error.h"

namespace vellora::sync {

inline constexpr std::string_view kAccountSecret = "account";

struct Account {
  std::string email;
  std::string token;
  std::string vault_key;  // 32 bytes, standard base64
  std::uint64_t vault_version = 0;
  std::optional<std::string> last_sync;

  Account() = default;
  Account(const Account&) = default;
  Account(Account&&) = default;
  Account& operator=(const Account&) = default;
  Account& operator=(Account&&) = default;
  ~Account();  // wipes the token and the key text
};

// Compact JSON, keys in the order email, token, vault_key, vault_version,
// last_sync (null when absent).
std::string serialize_account(const Account& account);
// One JSON object and nothing but white space after it; unknown members are
// skipped, a repeated one refuses the record. None for anything unreadable.
std::optional<Account> parse_account(std::string_view text);

// The saved sign-in; none when there is none, it cannot be read or it is
// damaged.
std::optional<Account> load_account();

struct AccountStatus {
  bool signed_in = false;
  std::optional<std::string> email;
  std::optional<std::string> last_sync;
  std::optional<std::string> last_error;
  std::string device_name;

  // Compact JSON in the order of the members, absent values null.
  std::string to_json() const;
};

// Stores a new sign-in (no last sync yet), clears the last sync error and
// answers the status. "local" when the store refuses it.
SyncResult<AccountStatus> save_account(std::string_view email, std::string token,
                                       const Key32& vault_key, std::uint64_t vault_version);

// Removes the saved sign-in only while it still carries `token`, so a newer
// sign-in survives an old session's refusal.
void sign_out_local(std::string_view token);

void set_last_error(std::optional<std::string> text);
AccountStatus account_status();

// VELLORA_DEVICE_NAME when it holds anything but white space (kept as
// given), else the computer's name, else "Mac".
std::string device_name();
std::string device_name_from(const char* env_value, std::optional<std::string> computer_name);

// UTC, RFC 3339 with three fraction digits and "Z".
std::string now_rfc3339(util::SystemTime instant);

// Held around every read-modify-write of the saved sign-in.
std::mutex& account_lock();
// The account operation lock: one sign-in-changing operation at a time. Taken
// first (before the account lock and the configuration lock), and only by
// account jobs on the blocking pool, never on an io thread.
std::mutex& operation_lock();

}  // namespace vellora::sync
