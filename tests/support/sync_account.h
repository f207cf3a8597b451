// A verified account on the fake sync server, made through its test route
// with a session for one device, for tests that link the sync layer.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "src/base/base64.h"
#include "src/sync/crypto.h"
#include "src/sync/keys.h"
#include "src/sync/recovery_key.h"
#include "support/sync_peer.h"

namespace vellora::test {

// The session's token (empty when the route refused); key is the vault key
// the account's wrapped keys hold.
inline std::string make_sync_account(const SyncPeer& peer, const std::string& email,
                                     const sync::Key32& key) {
  using sync::crypto::encrypt;
  const nlohmann::json body = {
      {"email", email},
      {"auth_key", base64::encode(sync::crypto::random_key().view())},
      {"kdf", sync::Kdf{}.serialize()},
      {"salt", base64::encode(std::string(16, 's'))},
      {"wrapped_vault_key", base64::encode(encrypt(key, key.view()))},
      {"recovery_auth", sync::recovery_auth_key(key)},
      {"recovery_wrapped_vault_key", base64::encode(encrypt(key, key.view()))},
      {"session", true}};
  auto [status, text] = peer.test_call("POST", "account", body.dump());
  if (status != 200) return {};
  return nlohmann::json::parse(text).value("token", "");
}

}  // namespace vellora::test
