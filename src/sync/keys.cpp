/*
 * Turns a password into the key that proves it to the server and the key that wraps the vault key.
 * For an existing account, prelogin fetches the salt and cost settings, check_prelogin bounds them
 * and derive_keys runs Argon2id and then HKDF. For a new password, new_password_keys draws a salt
 * and takes Kdf's defaults instead. Salt and settings must be kept with the account, since the
 * same password under others gives different keys.
 */
#include "src/sync/keys.h"

#include <nlohmann/json.hpp>

#include "src/base/util.h"
#include "src/sync/crypto.h"
#include "src/sync/sync_client.h"

namespace vellora::sync {

nlohmann::json Kdf::serialize() const {
  return nlohmann::json{{"alg", alg}, {"m", m}, {"p", p}, {"t", t}};
}

std::optional<Kdf> read_kdf(const json::Value& value) {
  const json::Value::Object* members = value.object();
  if (members == nullptr) return std::nullopt;
  Kdf kdf;
  bool seen[4] = {};
  auto number = [](const json::Value& v) -> std::optional<std::uint32_t> {
    auto n = v.u64();
    if (!n || *n > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
  };
  // Walks the members instead of looking them up, so that a repeated name is met and refused; k is
  // the index in kKeys.
  for (const auto& [key, v] : *members) {
    static constexpr std::string_view kKeys[] = {"alg", "m", "t", "p"};
    std::size_t k = 0;
    while (k < 4 && kKeys[k] != key) ++k;
    if (k == 4) continue;
    if (seen[k]) return std::nullopt;
    seen[k] = true;
    if (k == 0) {
      if (v.string() == nullptr) return std::nullopt;
      kdf.alg = *v.string();
      continue;
    }
    auto n = number(v);
    if (!n) return std::nullopt;
    (k == 1 ? kdf.m : k == 2 ? kdf.t : kdf.p) = *n;
  }
  // Kdf has defaults, so without this a missing member would silently pass as a chosen value.
  for (bool s : seen)
    if (!s) return std::nullopt;
  return kdf;
}

SyncResult<Prelogin> check_prelogin(const json::Value& answer) {
  static const json::Value kNull;
  const json::Value* kdf_value = answer.find("kdf");
  auto kdf = read_kdf(kdf_value ? *kdf_value : kNull);
  if (!kdf) return std::unexpected(error(code::server, kNotUnderstood));
  auto salt = answer_bytes(answer, "salt");
  if (!salt) return std::unexpected(std::move(salt.error()));
  // The floors keep an answer from making the password cheap to guess; the ceilings bound the
  // work, with m at most 2 GiB (2097152 KiB).
  const bool ok = kdf->alg == "argon2id" && kdf->m >= 65536 && kdf->m <= 2097152 &&
                  kdf->t >= 3 && kdf->t <= 20 && kdf->p >= 1 && kdf->p <= 16 &&
                  salt->size() >= 8 && salt->size() <= 64;
  if (!ok) return std::unexpected(error(code::server, kSettingsRefused));
  return Prelogin{std::move(*kdf), std::move(*salt)};
}

SyncResult<Prelogin> prelogin(std::string_view email) {
  const nlohmann::json body{{"email", email}};
  auto answer = public_request("prelogin", body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(server_error(answer->body, answer->status));
  return check_prelogin(answer->body);
}

SyncResult<PasswordKeys> derive_keys(std::string_view password, std::string_view salt,
                                     const Kdf& kdf) {
  // The derivation's own copy of the password, wiped on every path.
  const SecretBytes pwd(password);
  Key32 master;
  auto hashed = crypto::argon2id(pwd.view(), salt, {}, {}, {kdf.m, kdf.t, kdf.p}, master.bytes);
  if (!hashed) return std::unexpected(local_error(hashed.error()));
  PasswordKeys keys;
  // One master key gives two keys through different infos, so the server can be sent auth without
  // learning kek.
  crypto::hkdf_sha256(master.view(), {}, kAuthLabel, keys.auth.bytes);
  crypto::hkdf_sha256(master.view(), {}, kKekLabel, keys.kek.bytes);
  return keys;
}

SyncResult<PasswordKeys> password_keys(std::string_view email, std::string_view password) {
  auto settings = prelogin(email);
  if (!settings) return std::unexpected(std::move(settings.error()));
  return derive_keys(password, settings->salt, settings->kdf);
}

SyncResult<NewPasswordKeys> new_password_keys(std::string_view password) {
  NewPasswordKeys out;
  // 16 bytes, like Kdf's defaults, lies within check_prelogin's limits; values outside them would
  // be refused at the next sign-in.
  out.salt.resize(16);
  util::fill_random(reinterpret_cast<std::uint8_t*>(out.salt.data()), out.salt.size());
  auto keys = derive_keys(password, out.salt, out.kdf);
  if (!keys) return std::unexpected(std::move(keys.error()));
  out.keys = std::move(*keys);
  return out;
}

}  // namespace vellora::sync
