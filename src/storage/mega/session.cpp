/*
 * Signs in to a MEGA account and keeps the resulting client in the record's session, so that
 * operations share one login. login hands out the stored client or runs log_in, which asks for the
 * account's login version, derives keys from the password and unwraps in turn the master key, the
 * RSA key and the session id. After an expired session with_login calls forget_login to empty the
 * slot and then comes back to login. The remaining helpers serve single operations: a command
 * answered only by a code, a bounded read and random values.
 */
#include "src/storage/mega/session.h"

#include <openssl/crypto.h>

#include "src/base/text.h"
#include "src/base/util.h"
#include "src/http/http.h"

namespace vellora::mega {

namespace {

constexpr std::string_view kMfaRejected =
    "the two-factor code was not accepted. Codes change every 30 seconds: enter a current one in the "
    "connection's Two-factor code field, then connect again";

// The login's own texts for the account's refusals.
AppError login_refusal(ErrorCode code, bool mfa_sent) {
  // These codes mean a refused two-factor code only when one was sent; without one they fall
  // through to the general mapping at the end.
  if ((code == ErrorCode::MfaRequired || code == ErrorCode::Failed) && mfa_sent)
    return error(401, std::string(kMfaRejected));
  if (code == ErrorCode::Incomplete)
    return error(401, "this account isn't confirmed yet: finish signing up from MEGA's confirmation email");
  if (code == ErrorCode::NotFound) return error(401, "wrong email or password");
  if (code == ErrorCode::TooMany) return error(429, "too many sign-in attempts; wait a while and try again");
  return map_error(Error::api(code));
}

AppError login_failure(const Error& e, bool mfa_sent) {
  // Only error codes answered by the API get the login texts; errors of other variants keep the
  // general mapping.
  if (e.variant == Error::Variant::ApiError) return login_refusal(e.code, mfa_sent);
  return map_error(e);
}

template <class T>
AppResult<T> login_answer(const Client& client, Request command, bool mfa_sent) {
  auto answer = send_one<T>(client, std::move(command));
  if (!answer) return std::unexpected(login_failure(answer.error(), mfa_sent));
  return std::move(*answer);
}

AppError missing(std::string field) {
  return map_error(Error::of(Error::Variant::MissingResponseField, std::move(field)));
}
AppError bad_format() { return map_error(Error::of(Error::Variant::InvalidResponseFormat)); }
AppError bad_rsa() { return map_error(Error::of(Error::Variant::InvalidRsaPrivateKeyFormat)); }

// Clears through a reference when the scope ends, so it covers early returns and whatever the
// string holds by then. It must be declared after its string, so that it runs before the string is
// destroyed.
struct Wipe {
  std::string& s;
  ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
};

AppResult<std::shared_ptr<Client>> log_in(const MegaClient& record) {
  auto client = std::make_shared<Client>();
  const Settings& cfg = settings();
  client->origin = cfg.origin;
  client->min_retry_delay = cfg.min_retry_delay;
  client->max_retry_delay = cfg.max_retry_delay;
  // The pre-login, the version 1 hash and the login itself must all use this same lower-case form.
  const std::string email = text::to_lower(record.email);
  const bool mfa_sent = !record.mfa.empty();

  auto pre = login_answer<PreLoginResponse>(*client, cmd::PreLogin{email}, mfa_sent);
  if (!pre) return std::unexpected(pre.error());

  std::string password_key, user_hash;
  Wipe wipe_key{password_key};
  if (pre->v == 1) {
    password_key = password_key_v1(record.password);
    auto uh = user_hash_v1(email, password_key);
    if (!uh) return std::unexpected(map_error(uh.error()));
    user_hash = std::move(*uh);
  } else if (pre->v == 2) {
    // Version 2 derives the key and the hash together from the password and the server's salt, so
    // it cannot go on without one.
    if (!pre->s) return std::unexpected(missing("s"));
    auto salt = b64_decode(*pre->s);
    if (!salt) return std::unexpected(map_error(salt.error()));
    auto derived = password_key_v2(record.password, *salt);
    password_key = std::move(derived.key);
    user_hash = std::move(derived.user_hash);
  } else {
    return std::unexpected(
        map_error(Error::of(Error::Variant::UnknownUserLoginVersion, std::to_string(pre->v))));
  }

  cmd::Login us;
  us.user = email;
  us.uh = user_hash;
  us.sek = b64_encode(random_bytes(16));
  if (mfa_sent) us.mfa = record.mfa;
  auto answer = login_answer<LoginResponse>(*client, std::move(us), mfa_sent);
  if (!answer) return std::unexpected(answer.error());

  if (!answer->k) return std::unexpected(missing("k"));
  auto master = b64_decode(*answer->k);
  if (!master) return std::unexpected(map_error(master.error()));
  if (master->size() != 16) return std::unexpected(bad_format());
  Wipe wipe_master{*master};
  // Decrypts the master key in place. This has to come first: the master key opens the RSA key,
  // and the RSA key opens the session id.
  if (auto ok = aes_ecb_decrypt(password_key, *master); !ok) return std::unexpected(map_error(ok.error()));

  if (!answer->sek) return std::unexpected(missing("sek"));
  auto sek = b64_decode(*answer->sek);
  if (!sek) return std::unexpected(map_error(sek.error()));
  if (sek->size() != 16) return std::unexpected(bad_format());

  if (!answer->csid) return std::unexpected(missing("csid"));
  auto csid = b64_decode(*answer->csid);
  if (!csid) return std::unexpected(map_error(csid.error()));

  auto privk = b64_decode(answer->privk);
  if (!privk) return std::unexpected(map_error(privk.error()));
  Wipe wipe_privk{*privk};
  // ECB works on whole 16-byte blocks, so a blob of 650 bytes, for example, is turned down before
  // decryption.
  if (privk->size() % 16 != 0) return std::unexpected(bad_rsa());
  if (auto ok = aes_ecb_decrypt(*master, *privk); !ok) return std::unexpected(map_error(ok.error()));
  auto rsa = parse_rsa_private_key(*privk);
  if (!rsa) return std::unexpected(map_error(rsa.error()));

  std::size_t pos = 0;
  auto challenge = read_mpi(*csid, pos);
  if (!challenge) return std::unexpected(bad_rsa());
  std::string plain = rsa_decrypt(*rsa, *challenge);
  Wipe wipe_plain{plain};
  // The value's leading zeros are gone: a short one cannot hold a session id.
  if (plain.size() < 43) return std::unexpected(bad_format());

  // Built only after each step above has passed, so a client returned from here has a session. The
  // master key is not moved out, because wipe_master still refers to the original.
  auto user = std::make_unique<UserSession>();
  user->sid = b64_encode(std::string_view(plain).substr(0, 43));
  user->user_handle = answer->u;
  user->master_key = *master;
  user->rsa = std::move(*rsa);
  client->session = std::move(user);
  return client;
}

}  // namespace

// For an application error get_if gives null and the answer is false, so with_login does not retry
// it.
bool Failure::bad_session() const {
  const auto* e = std::get_if<Error>(&what);
  return e && e->variant == Error::Variant::ApiError && e->code == ErrorCode::BadSession;
}

AppError Failure::to_error() const {
  if (const auto* e = std::get_if<Error>(&what)) return map_error(*e);
  return std::get<AppError>(what);
}

// slot_mu guards the stored pointer for a moment at a time, while login_lock is held through the
// whole network exchange. That keeps logins of one session one after another without making
// readers of the slot wait for them.
AppResult<std::shared_ptr<Client>> login(const MegaClient& record) {
  Session& s = *record.session;
  {
    std::lock_guard slot(s.slot_mu);
    if (s.client) return s.client;
  }
  std::lock_guard one_login(s.login_lock);
  {
    // A caller that waited for login_lock may find the client the previous holder stored; without
    // this second look it would log in again.
    std::lock_guard slot(s.slot_mu);
    if (s.client) return s.client;
  }
  auto client = log_in(record);
  // A failed login stores nothing, so the next caller tries afresh.
  if (!client) return client;
  std::lock_guard slot(s.slot_mu);
  s.client = *client;
  return client;
}

void forget_login(const MegaClient& record, const std::shared_ptr<Client>& client) {
  Session& s = *record.session;
  std::lock_guard slot(s.slot_mu);
  // Several operations can fail on the same expired client. The comparison keeps a late one from
  // throwing out the newer login that another has stored meanwhile.
  if (s.client == client) s.client.reset();
}

Result<std::string> read_all(ByteReader& r, std::uint64_t max) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = r.read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    // out never exceeds max, so the subtraction cannot wrap. With max 100 and 90 bytes gathered, a
    // piece of 10 is accepted and a piece of 11 fails.
    if (*n > max - out.size())
      return std::unexpected(Error::http(std::string(http::kAnswerTooLarge) + " " + std::to_string(max) + " bytes"));
    out.append(buf, *n);
  }
}

Result<void> send_expect_zero(const Client& client, Request command) {
  // Asked for an ErrorCode, send_one returns the code as its value and not as a failure, so a
  // refusal has to be turned into an error here.
  auto code = send_one<ErrorCode>(client, std::move(command));
  if (!code) return std::unexpected(code.error());
  if (*code != ErrorCode::Ok) return std::unexpected(Error::api(*code));
  return {};
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  util::fill_random(reinterpret_cast<std::uint8_t*>(out.data()), n);
  return out;
}

std::string random_request_id() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < 10) {
    std::uint8_t b = 0;
    util::fill_random(&b, 1);
    // Bytes 248 to 255 are drawn again. Kept, they would give A to H five chances in 256 where the
    // other characters have four.
    if (b < 248) out += kAlphabet[b % 62];  // 248 = 4 * 62: no bias
  }
  return out;
}

}  // namespace vellora::mega
