/*
 * Stores named secrets in the platform keychain and falls back to secrets.json in the data
 * directory when the keychain is switched off or cannot hold a name. Lookups ask the keychain
 * first and consult the file when it has no entry or fails. A sweep reads both stores once and
 * then answers many lookups from that snapshot by the same rules. Changes to the file go through
 * one process-wide mutex, so a read-modify-write cycle cannot lose another thread's update.
 */
#include "src/config/secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/keychain.h"
#include "src/config/config.h"
#include "src/base/json.h"
#include "src/base/text.h"
#include "src/base/util.h"

namespace vellora::config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKeychainService = "vellora";

using SecretMap = std::map<std::string, std::string>;

// Present with any value, the empty one included; read at every call so a
// test or a launcher can switch it per run.
bool keychain_off() { return std::getenv("VELLORA_NO_KEYCHAIN") != nullptr; }

// The keychain for this name, or none when switched off or the name cannot
// form an item there (then the file serves the call).
platform::Keychain* keychain_for(std::string_view name) {
  if (keychain_off()) return nullptr;
  platform::Keychain& kc = platform::keychain();
  if (!kc.addressable(kKeychainService, name)) return nullptr;
  return &kc;
}

fs::path secrets_path() { return data_dir() / "secrets.json"; }

// Serialises the read-modify-write cycles of secrets.json in this process.
// Callers may already hold the configuration lock; this one is always taken
// second and never waits on anything else while held.
std::mutex& file_lock() {
  static std::mutex m;
  return m;
}

Status write_unlocked(const SecretMap& secrets) {
  // The map iterates in key order, so members are written sorted by name whatever the order of
  // insertion.
  std::vector<std::pair<std::string, std::string>> members(secrets.begin(), secrets.end());
  return write_atomic(secrets_path(), json::pretty_string_map(members));
}

}  // namespace

std::string client_secret_name(std::string_view connection_id) {
  return std::string(connection_id) + "#client_secret";
}

// The '#' ban keeps connection ids apart from derived names: an id "a#client_secret" would share
// its entry with the client secret of connection "a". Only the exact text "account" is refused;
// "account2" passes.
bool usable_connection_id(std::string_view id) {
  return !id.empty() && id != "account" && id.find('#') == std::string_view::npos;
}

// Takes no lock itself, which lets update_secrets_file call it while holding the mutex. A file
// that does not exist yet reads as an empty map, so the first store can create it; unreadable or
// malformed text is an error.
std::expected<SecretMap, std::string> read_secrets_file() {
  const fs::path path = secrets_path();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SecretMap{};
  auto text = read_text_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return json::read_string_map(*text);
}

std::expected<std::optional<std::string>, std::string> secrets_file_get(std::string_view name) {
  auto map = read_secrets_file();
  if (!map) return std::unexpected(std::move(map.error()));
  auto it = map->find(std::string(name));
  if (it == map->end()) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(it->second)};
}

// Replaces the whole file, dropping names absent from the map. To change single entries use
// update_secrets_file, which rereads under the lock.
Status write_secrets_file(const SecretMap& secrets) {
  std::lock_guard lock(file_lock());
  return write_unlocked(secrets);
}

// The edit runs with the non-recursive mutex held, so it must not call back into functions here
// that write the file. Returning false means nothing changed and skips the write. A read error
// ends the call before the edit, leaving the file as it was.
Status update_secrets_file(const std::function<bool(SecretMap&)>& edit) {
  std::lock_guard lock(file_lock());
  auto map = read_secrets_file();
  if (!map) return std::unexpected(std::move(map.error()));
  if (!edit(*map)) return {};
  return write_unlocked(*map);
}

std::expected<std::optional<std::string>, std::string> secret_get(std::string_view name) {
  platform::Keychain* kc = keychain_for(name);
  if (!kc) return secrets_file_get(name);

  auto found = kc->find(kKeychainService, name);
  if (found) return std::optional<std::string>{std::move(*found)};
  if (found.error().kind == platform::KeychainError::Kind::NoEntry) return secrets_file_get(name);

  // A secret that an earlier keychain failure sent to the file still counts;
  // otherwise the keychain's failure is the one worth telling.
  auto from_file = secrets_file_get(name);
  // The second test asks whether an entry exists, not whether it has text, so a stored empty
  // string is still an answer.
  if (from_file && *from_file) return from_file;
  return std::unexpected("could not read the saved password from the keychain: " +
                         found.error().text());
}

// A keychain failure is kept as text inside the sweep rather than ending it, so names found in the
// file can still be served.
SecretSweep sweep_secrets() {
  SecretSweep sweep;
  sweep.keychain_on_ = !keychain_off();
  if (sweep.keychain_on_) {
    auto items = platform::keychain().find_all(kKeychainService);
    if (items) {
      sweep.keychain_ = std::move(*items);
    } else {
      sweep.keychain_ = std::unexpected(items.error().text());
    }
  }
  sweep.file_ = read_secrets_file();
  return sweep;
}

std::expected<std::optional<std::string>, std::string> SecretSweep::from_file(
    std::string_view name) const {
  if (!file_) return std::unexpected(file_.error());
  auto it = file_->find(std::string(name));
  if (it == file_->end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

std::expected<std::optional<std::string>, std::string> SecretSweep::get(
    std::string_view name) const {
  // The same rules as secret_get, over what the sweep read.
  if (!keychain_on_ || !platform::keychain().addressable(kKeychainService, name))
    return from_file(name);
  std::string failure;
  if (keychain_) {
    auto it = keychain_->find(std::string(name));
    if (it == keychain_->end()) return from_file(name);
    // An item without a value is one whose bytes could not be decoded; it takes the failure path
    // below, with the file still tried first.
    if (it->second) return std::optional<std::string>{*it->second};
    failure = platform::KeychainError{platform::KeychainError::Kind::BadEncoding, {}}.text();
  } else {
    failure = keychain_.error();
  }
  auto file = from_file(name);
  if (file && *file) return file;
  return std::unexpected("could not read the saved password from the keychain: " + failure);
}

// With a usable keychain the file is not touched, and a keychain failure goes back to the caller.
Status secret_set(std::string_view name, std::string_view value) {
  if (platform::Keychain* kc = keychain_for(name)) {
    auto stored = kc->set(kKeychainService, name, value);
    if (!stored) return std::unexpected(stored.error().text());
    return {};
  }
  return update_secrets_file([&](SecretMap& map) {
    map.insert_or_assign(std::string(name), std::string(value));
    return true;
  });
}

Status secret_delete(std::string_view name) {
  Status answer;
  if (platform::Keychain* kc = keychain_for(name)) {
    auto removed = kc->remove(kKeychainService, name);
    if (!removed && removed.error().kind != platform::KeychainError::Kind::NoEntry)
      answer = std::unexpected(removed.error().text());
  }
  // The file is cleaned even after a keychain removal, because secret_get falls back to it on a
  // missing entry and a leftover copy would bring the secret back.
  auto cleaned =
      update_secrets_file([&](SecretMap& map) { return map.erase(std::string(name)) > 0; });
  // When both stores fail, the keychain's error is the one kept.
  if (!cleaned && answer) answer = std::unexpected(std::move(cleaned.error()));
  return answer;
}

// A non-blank secret already in the connection wins over the stored one. If the lookup fails or
// finds nothing, the connection comes back unchanged and no error is reported.
Connection hydrate_client_secret(Connection connection) {
  if (!is_oauth_kind(connection.type)) return connection;
  if (!text::trim(connection.field("client_secret")).empty()) return connection;
  auto stored = secret_get(client_secret_name(connection.id));
  if (stored && *stored) connection.fields["client_secret"] = std::move(**stored);
  return connection;
}

}  // namespace vellora::config
