// The vault: the synced payload of connections, their secrets and the SSH
// known-host keys; its JSON form and sealed blob, the merge with this
// machine's data, and the job that applies a pulled vault here.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/json.h"
#include "src/base/util.h"
#include "src/config/config.h"
#include "src/config/connection.h"
#include "src/sync/secret.h"
#include "src/sync/sync_error.h"

namespace vellora::sync::vault {

// Base64 characters a blob may have; the vault JSON is then at most
// 1,572,824 bytes.
inline constexpr std::size_t kMaxBlob = 2'097'152;
inline constexpr std::int64_t kTombstoneMaxAgeSeconds = 7'776'000;  // 90 days
inline constexpr std::string_view kEpoch = "1970-01-01T00:00:00Z";
// The only field secret this version keeps on this machine.
inline constexpr std::string_view kClientSecret = "client_secret";

inline constexpr std::string_view kTooLarge = "Your connections are too large to sync (over 2 MB).";
inline constexpr std::string_view kUnreadable =
    "Your synced data can't be read. Sign out and sign in again.";
inline constexpr std::string_view kOutdated =
    "Your connections were synced by a newer version of Vellora. Update Vellora to keep syncing.";

using SecretMap = std::map<std::string, std::string>;
using FieldSecrets = std::map<std::string, SecretMap>;

struct VaultEntry {
  std::string id;
  std::string updated_at;
  std::string secret_updated_at;  // empty: none
  bool deleted = false;
  // Every other member of the entry object, in key-byte order; members this
  // version does not know travel through unchanged. Nested objects are kept
  // with their keys in byte order too, so equal values write equal text.
  std::map<std::string, json::Value> connection;
};

struct Vault {
  std::uint32_t schema = 1;
  std::string updated_at;
  std::vector<VaultEntry> connections;
  SecretMap secrets;
  FieldSecrets field_secrets;
  std::string known_hosts;

  Vault() = default;
  Vault(const Vault&) = default;
  Vault(Vault&&) = default;
  Vault& operator=(const Vault&) = default;
  Vault& operator=(Vault&&) = default;
  ~Vault();  // wipes the secrets
};

// --- payload and blob ----------------------------------------------------------

// Compact JSON in the fixed member order.
std::string to_json(const Vault& vault);
// One vault object and nothing but white space around it; none for anything
// unreadable (a repeated known key, a wrong type, an entry without id).
std::optional<Vault> from_json(std::string_view text);

SyncResult<std::string> seal_blob(const Vault& vault, const Key32& vault_key);
// A blob longer than kMaxBlob is "too_large", as when sealing.
SyncResult<Vault> open_blob(const Key32& vault_key, std::string_view blob);

VaultEntry entry_from_connection(const Connection& connection);
VaultEntry tombstone_entry(std::string_view id, std::string_view deleted_at);
std::optional<Connection> connection_from_entry(const VaultEntry& entry, const Connection* local);

bool valid_id(std::string_view id);
// The text itself when it reads as an RFC 3339 date-time, else the epoch.
std::string normalize_time(std::string_view text);
// The instant of a time text; the epoch for anything unreadable.
util::SystemTime instant(std::string_view text);

// --- merge ------------------------------------------------------------------------

struct LocalSyncData {
  std::vector<Connection> connections;
  std::string known_hosts;
  SecretMap secrets;
  std::set<std::string> unreadable_secrets;
  FieldSecrets field_secrets;
  config::Tombstones tombstones;
};

struct MergeResult {
  Vault vault;
  LocalSyncData local;
  std::vector<std::string> removed;
  bool changed = false;
  bool push = false;
};

// Each distinct line once (trailing white space cut, blank lines dropped), in
// order of first appearance, each ended by a line feed.
std::string merge_known_hosts(std::string_view first, std::string_view second);

// Pure: the vault to upload and this machine's new data.
MergeResult merge(const LocalSyncData& local, const std::optional<Vault>& remote,
                  util::SystemTime now);

// --- apply ------------------------------------------------------------------------

struct ApplyResult {
  std::optional<Vault> upload;  // set when the merged vault must be uploaded
  bool changed = false;
  std::vector<std::string> removed;
};

// Blocking; under the configuration lock: gathers this machine's data (the
// secret store in one sweep), merges it with the pulled vault at `now` and
// writes back what differs. The error is a text for "Vellora couldn't update
// this Mac: ".
std::expected<ApplyResult, std::string> apply_job(std::optional<Vault> pulled,
                                                  util::SystemTime now);

}  // namespace vellora::sync::vault
