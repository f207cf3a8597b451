// The vault exchange with the sync server.
#include <nlohmann/json.hpp>

#include <exception>
#include <mutex>

#include "src/config/secrets.h"
#include "src/sync/account.h"
#include "src/sync/sync.h"
#include "src/sync/sync_client.h"
#include "src/sync/vault.h"

namespace vellora::sync {

namespace {

// The server's side of the merge. The defaults, no vault and version 0, stand for a server that
// answered 204; version is sent back as base_version with the next upload.
struct ServerVault {
  std::optional<vault::Vault> vault;
  std::uint64_t version = 0;
};

// Fetches the server's vault, then merges and uploads in rounds until there is nothing to send or
// an upload is accepted. The account and key read at the start serve every round.
SyncResult<SyncOutcome> exchange(const WallClock& clock) {
  auto account = load_account();
  if (!account) return std::unexpected(error(code::not_signed_in, kNotSignedIn));
  auto key = vault_key(*account);
  if (!key) return std::unexpected(std::move(key.error()));

  auto got = authed_request(*account, "GET", "vault", nullptr);
  if (!got) return std::unexpected(std::move(got.error()));
  ServerVault server;
  if (got->status == 200) {
    auto blob = answer_text(got->body, "blob");
    if (!blob) return std::unexpected(std::move(blob.error()));
    auto opened = vault::open_blob(*key, *blob);
    if (!opened) return std::unexpected(std::move(opened.error()));
    // The blob and version are stored only once both have been read, so a bad answer ends the
    // exchange before any merge.
    auto version = answer_version(got->body);
    if (!version) return std::unexpected(std::move(version.error()));
    server.vault = std::move(*opened);
    server.version = *version;
  } else if (got->status != 204) {
    return std::unexpected(server_error(got->body, got->status));
  }

  SyncOutcome outcome;
  int uploads = 0;
  for (;;) {
    std::expected<vault::ApplyResult, std::string> applied = std::unexpected(std::string());
    try {
      applied = vault::apply_job(std::move(server.vault), clock());
    } catch (const std::exception& e) {
      return std::unexpected(local_error(e.what()));
    } catch (...) {
      return std::unexpected(local_error("the merge job failed"));
    }
    // Moving from an optional leaves it engaged, so it is emptied here. After a 409 without a
    // blob, the next merge then runs with no server vault instead of a moved-from one.
    server.vault.reset();
    if (!applied) return std::unexpected(local_error(applied.error()));
    // Results add up over the rounds: a change made in the first merge still counts if the merge
    // after a 409 changes nothing.
    outcome.changed = outcome.changed || applied->changed;
    outcome.removed.insert(outcome.removed.end(), applied->removed.begin(), applied->removed.end());
    if (!applied->upload) break;

    // Counts uploads, not merges. After three 409 answers a fourth merge still runs, and only if
    // it too wants an upload does the exchange end with conflict, before a fourth PUT.
    if (++uploads > kMaxUploads) return std::unexpected(error(code::conflict, kConflict));
    auto blob = vault::seal_blob(*applied->upload, *key);
    if (!blob) return std::unexpected(std::move(blob.error()));
    const nlohmann::json body = {{"base_version", server.version}, {"blob", std::move(*blob)}};
    auto put = authed_request(*account, "PUT", "vault", &body);
    if (!put) return std::unexpected(std::move(put.error()));
    if (put->status >= 200 && put->status <= 299) {
      auto version = answer_version(put->body);
      if (!version) return std::unexpected(std::move(version.error()));
      server.version = *version;
      break;
    }
    if (put->status == 409) {
      // The server moved on: merge again with what it holds now.
      const json::Value* theirs = put->body.is_object() ? put->body.find("blob") : nullptr;
      if (theirs != nullptr && theirs->string() != nullptr) {
        auto opened = vault::open_blob(*key, *theirs->string());
        if (!opened) return std::unexpected(std::move(opened.error()));
        server.vault = std::move(*opened);
      }
      const json::Value* version = put->body.is_object() ? put->body.find("version") : nullptr;
      // A 409 without a readable version falls back to 0, the same base as for a server with no
      // vault.
      server.version = version != nullptr && version->u64() ? *version->u64() : 0;
      continue;
    }
    if (put->status == 413) return std::unexpected(error(code::too_large, vault::kTooLarge));
    return std::unexpected(server_error(put->body, put->status));
  }

  // Recorded only into the same sign-in; a failure here does not fail the
  // exchange, whose data is already merged and uploaded.
  const std::string synced_at = now_rfc3339(clock());
  {
    // The account is read again under its lock because the copy from the start may be out of date
    // after the requests. Changing the fresh copy keeps its other fields, and the email check
    // keeps this version out of another account's sign-in.
    std::lock_guard lock(account_lock());
    auto saved = load_account();
    if (saved && saved->email == account->email) {
      saved->vault_version = server.version;
      saved->last_sync = synced_at;
      std::string text = serialize_account(*saved);
      (void)config::secret_set(kAccountSecret, text);
      wipe(text);
    }
  }
  return outcome;
}

}  // namespace

SyncResult<SyncOutcome> sync_vault(const WallClock& now) {
  // The clock is read once for each merge and once more for last_sync, so a supplied clock must
  // expect several calls.
  const WallClock clock = now ? now : WallClock([] { return std::chrono::system_clock::now(); });
  // Held until the last error is set, so two exchanges can't overlap and the stored error belongs
  // to the one that finished last. Success clears it.
  std::lock_guard lock(operation_lock());
  auto result = exchange(clock);
  set_last_error(result ? std::nullopt : std::optional<std::string>(result.error().message));
  return result;
}

}  // namespace vellora::sync
