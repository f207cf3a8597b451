// The secret store: secrets by name in the keychain (service "vellora") or in
// secrets.json of the data directory.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "src/config/connection.h"
#include "src/base/error.h"

namespace vellora::config {

std::expected<std::optional<std::string>, std::string> secret_get(std::string_view name);
Status secret_set(std::string_view name, std::string_view value);
// Removes the secret from the keychain (unless switched off or the name is
// not addressable there) and from secrets.json, each tried whatever the other
// did, so a secret that once fell back to the file goes too. A secret stored
// nowhere is no failure. The answer is the first failure: the keychain's
// description, else the file side's text; the caller decides how to tell it,
// as a secret that stays behind outlives what the user deleted.
[[nodiscard]] Status secret_delete(std::string_view name);

// The whole store read at once, for a caller that reads many names (the vault
// apply job): one search of the keychain's service that loads every item and
// one read of secrets.json. get() then answers each name as secret_get would
// have answered at the moment of the sweep.
class SecretSweep {
 public:
  std::expected<std::optional<std::string>, std::string> get(std::string_view name) const;

 private:
  friend SecretSweep sweep_secrets();
  using Items = std::map<std::string, std::optional<std::string>>;  // none: not UTF-8

  std::expected<std::optional<std::string>, std::string> from_file(std::string_view name) const;

  bool keychain_on_ = false;
  std::expected<Items, std::string> keychain_;  // the error: the keychain's text
  std::expected<std::map<std::string, std::string>, std::string> file_;
};
SecretSweep sweep_secrets();

std::expected<std::map<std::string, std::string>, std::string> read_secrets_file();
std::expected<std::optional<std::string>, std::string> secrets_file_get(std::string_view name);
Status write_secrets_file(const std::map<std::string, std::string>& secrets);

// One read-modify-write cycle of secrets.json under the store's file lock, so
// that cycles of different callers never lose each other's members. edit
// answers whether it changed the map (only then is the file written); it must
// neither call the store nor take the configuration lock (lock order:
// configuration, then secrets).
Status update_secrets_file(const std::function<bool(std::map<std::string, std::string>&)>& edit);

Connection hydrate_client_secret(Connection connection);

// The name of a connection's stashed OAuth client secret: id + "#client_secret".
std::string client_secret_name(std::string_view connection_id);

// Whether an id can name a connection's secrets without reaching another
// secret: not empty, not the sign-in's name "account", no "#".
bool usable_connection_id(std::string_view id);

}  // namespace vellora::config
