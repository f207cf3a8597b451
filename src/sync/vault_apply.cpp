// The apply job: this machine's half of a vault exchange.
#include <mutex>
#include <unordered_set>

#include "src/base/text.h"
#include "src/base/util.h"
#include "src/config/config.h"
#include "src/config/secrets.h"
#include "src/sync/vault.h"

namespace vellora::sync::vault {

namespace {

// A missing file is the empty text; one that exists but cannot be read fails
// the job, so merged text never replaces lines that were never read.
std::expected<std::string, std::string> read_known_hosts() {
  const auto path = config::known_hosts_path();
  auto bytes = config::read_file_if_present(path);
  if (!bytes) return std::unexpected(bytes.error());
  // The outer result reports a failed read and the inner optional a missing file, which becomes
  // empty text here.
  std::string hosts = std::move(*bytes).value_or(std::string());
  if (!text::is_valid_utf8(hosts))
    return std::unexpected(path.string() + ": stream did not contain valid UTF-8");
  return hosts;
}

// LocalSyncData does not wipe itself, so this wrapper clears the gathered secrets on every return
// from apply_job, errors included.
struct Gathered {
  LocalSyncData data;
  ~Gathered() {
    for (auto& [id, s] : data.secrets) wipe(s);
    for (auto& [id, m] : data.field_secrets)
      for (auto& [k, s] : m) wipe(s);
  }
};

}  // namespace

std::expected<ApplyResult, std::string> apply_job(std::optional<Vault> pulled,
                                                  util::SystemTime now) {
  // Held from the first load to the last save, so no other holder of the lock can change the
  // configuration between what was merged and what is written.
  std::lock_guard lock(config::config_lock());

  Gathered g;
  LocalSyncData& local = g.data;
  auto list = config::load_connections_locked();
  if (!list) return std::unexpected(list.error());
  local.connections = std::move(*list);
  local.tombstones = config::load_tombstones();

  // One sweep of the secret store instead of two keychain calls per connection.
  const config::SecretSweep store = config::sweep_secrets();
  for (const auto& c : local.connections) {
    // Three outcomes: an error, a value, or nothing stored. The first two must stay apart from the
    // third, since merge treats an absent secret as removed but keeps the vault's copy of an
    // unreadable one.
    auto secret = store.get(c.id);
    if (!secret) {
      local.unreadable_secrets.insert(c.id);
    } else if (*secret) {
      local.secrets[c.id] = std::move(**secret);
    }
    auto client = store.get(config::client_secret_name(c.id));
    if (client && *client && !(*client)->empty())
      local.field_secrets[c.id][std::string(kClientSecret)] = std::move(**client);
  }

  auto hosts = read_known_hosts();
  if (!hosts) return std::unexpected(hosts.error());
  local.known_hosts = std::move(*hosts);

  MergeResult r = merge(local, pulled, now);
  // merge has copied what it needs, so the pulled secrets are wiped before the slower store and
  // file writes begin.
  pulled.reset();

  // Secrets are written before the connection list. If a store write fails, the job stops with the
  // old list still on disk, so the next run finds the connection changes still to be made.
  if (r.changed) {
    const LocalSyncData& merged = r.local;
    for (const auto& [id, text] : merged.secrets) {
      auto had = local.secrets.find(id);
      // Unchanged secrets cost no store write.
      if (had != local.secrets.end() && had->second == text) continue;
      if (auto set = config::secret_set(id, text); !set) return std::unexpected(set.error());
    }
    std::vector<std::string> skipped;
    for (const auto& [id, fields] : merged.field_secrets) {
      const auto had = local.field_secrets.find(id);
      for (const auto& [key, text] : fields) {
        if (had != local.field_secrets.end()) {
          auto same = had->second.find(key);
          if (same != had->second.end() && same->second == text) continue;
        }
        if (key != kClientSecret) {
          // A later version's field secret: it stays in the vault for that
          // version; this one has nowhere to keep it.
          skipped.push_back(id + "#" + key);
          continue;
        }
        if (auto set = config::secret_set(config::client_secret_name(id), text); !set)
          return std::unexpected(set.error());
      }
    }
    if (!skipped.empty()) {
      std::string names;
      for (const auto& n : skipped) names += (names.empty() ? "" : ", ") + n;
      util::log("vault field secrets this version does not keep were left in the vault: " + names);
    }
    if (merged.connections != local.connections) {
      if (auto saved = config::save_connections(merged.connections); !saved)
        return std::unexpected(saved.error());
    }
    // The views point into merged.connections, which is not changed below. Secrets are deleted
    // only after the new list is saved, and an id that still occurs in it keeps its own. A failed
    // deletion is ignored and does not fail the job.
    std::unordered_set<std::string_view> kept;
    for (const auto& c : merged.connections) kept.insert(c.id);
    for (const auto& c : local.connections) {
      if (kept.contains(c.id)) continue;
      (void)config::secret_delete(c.id);
      (void)config::secret_delete(config::client_secret_name(c.id));
    }
    if (merged.tombstones != local.tombstones) {
      if (auto saved = config::save_tombstones(merged.tombstones); !saved)
        return std::unexpected(saved.error());
    }
    if (merged.known_hosts != local.known_hosts) {
      if (auto written = config::write_atomic(config::known_hosts_path(), merged.known_hosts); !written)
        return std::unexpected(written.error());
    }
  }

  ApplyResult out;
  // When nothing needs uploading, the merged vault stays in r and wipes itself on return.
  if (r.push) out.upload = std::move(r.vault);
  out.changed = r.changed;
  out.removed = std::move(r.removed);
  // The merged local data is a second copy of the secrets, outside the reach of Gathered, so it is
  // cleared by hand.
  for (auto& [id, s] : r.local.secrets) wipe(s);
  for (auto& [id, m] : r.local.field_secrets)
    for (auto& [k, s] : m) wipe(s);
  return out;
}

}  // namespace vellora::sync::vault
