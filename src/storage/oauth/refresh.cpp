#include "src/storage/oauth/refresh.h"

#include <mutex>

#include "src/base/percent.h"
#include "src/base/text.h"
#include "src/base/util.h"
#include "src/config/config.h"
#include "src/config/secrets.h"
#include "src/storage/http_helpers.h"
#include "src/storage/oauth/request.h"

namespace vellora::oauth {
namespace {

constexpr std::size_t kMessageChars = 400;

std::mutex& seam_mutex() {
  static std::mutex m;
  return m;
}
SyncSeam& seam_value() {
  static SyncSeam s;
  return s;
}

void log_line(const OAuthProvider& p, std::string_view what, std::string_view why) {
  util::log(std::string(p.name) + ": " + std::string(what) + ": " + std::string(why));
}

// Sets the connection's secret_updated_at, so the sync vault carries the new
// token to the user's other machines.
void mark_for_sync(const OAuthClient& c) {
  std::lock_guard lock(config::config_lock());
  auto list = config::load_connections();
  if (!list) return log_line(*c.provider, "could not mark the refreshed token for sync", list.error());
  for (auto& conn : *list) {
    if (conn.id != c.conn_id) continue;
    conn.secret_updated_at = util::now_rfc3339();
    if (auto saved = config::save_connections(*list); !saved)
      log_line(*c.provider, "could not mark the refreshed token for sync", saved.error());
    return;
  }
}

// The token in the secret store now; none when there is none or it cannot be
// read (the caller then goes on with what it has).
std::optional<Token> stored_token(const std::string& conn_id) {
  auto secret = config::secret_get(conn_id);
  if (!secret || !*secret) return std::nullopt;
  return parse_token(**secret);
}

// What the stored token offers beyond the one the caller holds: a usable
// access token other than `held`'s (another Backend of this connection, or
// the sync vault, put it there), or a refresh token other than `spent`.
// Adopting a usable one fills the cache and ends the refresh.
struct Offer {
  std::optional<Token> adopt;
  std::optional<std::string> refresh_token;
};
Offer stored_offer(const OAuthClient& c, const Token& held, const std::optional<std::string>& spent) {
  Offer offer;
  auto stored = stored_token(c.conn_id);
  if (!stored) return offer;
  if (usable(*stored, unix_now()) && stored->access_token != held.access_token) {
    offer.adopt = *stored;
    return offer;
  }
  auto rt = refresh_token_of(*stored);
  if (rt && rt != spent) offer.refresh_token = rt;
  return offer;
}

// The refresh proper; the caller holds the connection's refresh lock.
Result<Token> refresh_locked(const OAuthClient& c, const Token& held) {
  const OAuthProvider& p = *c.provider;
  // Another Backend of this connection may have refreshed already; its
  // refresh token may have replaced ours (single-use at some providers).
  Offer first = stored_offer(c, held, refresh_token_of(held));
  if (first.adopt) {
    c.replace(*first.adopt);
    return *first.adopt;
  }
  std::optional<std::string> rt = first.refresh_token ? first.refresh_token : refresh_token_of(held);
  if (!rt) return std::unexpected(no_refresh_token(p));

  auto fresh = refresh_and_store(c, *rt);
  if (fresh || !is_refusal(fresh.error())) return fresh;

  // Refused. Look at the store again before anything else, then once more
  // after a sync pass when there is an account to sync with.
  auto retry_from_store = [&]() -> std::optional<Result<Token>> {
    Offer again = stored_offer(c, held, rt);
    if (again.adopt) {
      c.replace(*again.adopt);
      return *again.adopt;
    }
    if (!again.refresh_token) return std::nullopt;
    rt = again.refresh_token;
    auto r = refresh_and_store(c, *rt);
    if (!r && is_refusal(r.error())) return std::unexpected(expired_or_revoked(p));
    return r;
  };
  if (auto r = retry_from_store()) return *r;
  SyncSeam seam = sync_seam();
  if (!seam.has_account || !seam.has_account()) return std::unexpected(expired_or_revoked(p));
  if (seam.sync_pass) {
    if (auto pass = seam.sync_pass(); !pass)
      log_line(p, "sync before retrying the token refresh failed", pass.error());
  }
  if (auto r = retry_from_store()) return *r;
  return std::unexpected(expired_or_revoked(p));
}

}  // namespace

void set_sync_seam(SyncSeam seam) {
  std::lock_guard lock(seam_mutex());
  seam_value() = std::move(seam);
}

SyncSeam sync_seam() {
  std::lock_guard lock(seam_mutex());
  return seam_value();
}

Error expired_or_revoked(const OAuthProvider& p) {
  return Error::other(std::string(p.name) +
                          ": the sign-in has expired or was revoked. Edit the connection and click "
                          "Reconnect to sign in again.",
                      Error::Kind::Auth);
}

Error no_refresh_token(const OAuthProvider& p) {
  return Error::other(std::string(p.name) +
                          ": the stored token has expired and no refresh token is available \u2014 "
                          "click Connect to authorize again",
                      Error::Kind::Auth);
}

bool is_refusal(const Error& e) {
  if (e.form != Error::Form::Api) return false;
  if (e.status == 400) return true;
  return e.status == 401 &&
         (e.text.find("invalid_grant") != std::string::npos || text::trim(e.text).empty());
}

Result<Token> token_request(const OAuthProvider& p, const Form& form) {
  http::Client client = http::client_with_timeout(http::timeouts().client_short);
  http::Request req{"POST", p.token_url()};
  req.header("User-Agent", std::string(kOAuthUserAgent));
  req.header("Content-Type", "application/x-www-form-urlencoded");
  req.body = percent::form(form);
  auto answer = client.send(std::move(req));
  if (!answer)
    return std::unexpected(Error::http(std::string(p.name) + " token request: " + answer.error().text));
  auto status = answer->status();
  auto raw = status >= 200 && status <= 299 ? answer->read_all(http::kMaxAnswerBody)
                                            : Result<std::string>(backend::error_body(*answer));
  std::string body = raw ? backend::utf8_lossy(*raw) : std::string();
  if (status < 200 || status > 299) {
    Error e = Error::api(std::string(p.name), status, backend::first_chars(body, kMessageChars));
    return std::unexpected(is_refusal(e) ? std::move(e).with_kind(Error::Kind::Auth) : e);
  }
  auto token = read_token(body);
  // Only the parser's message: the body holds the tokens themselves.
  if (!token) return std::unexpected(Error::api(std::string(p.name), status, "bad token JSON: " + token.error()));
  token->obtained_at = unix_now();
  return *token;
}

Result<void> save_token(const std::string& conn_id, const Token& token) {
  if (auto stored = config::secret_set(conn_id, token_json(token)); !stored)
    return std::unexpected(Error::other("saving token: " + stored.error()));
  return {};
}

Result<Token> refresh_and_store(const OAuthClient& c, const std::string& refresh_token) {
  Form form{{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}, {"client_id", c.client_id}};
  if (!c.client_secret.empty()) form.emplace_back("client_secret", c.client_secret);
  auto token = token_request(*c.provider, form);
  if (!token) return token;
  if (!refresh_token_of(*token)) token->refresh_token = refresh_token;
  if (auto saved = save_token(c.conn_id, *token); saved) {
    mark_for_sync(c);
    if (auto seam = sync_seam(); seam.connections_changed) seam.connections_changed();
  } else {
    log_line(*c.provider, "could not save the refreshed token", saved.error().fmt());
  }
  c.replace(*token);
  return token;
}

Result<std::string> access_token(const OAuthClient& c) {
  Token held = c.cached();
  if (usable(held, unix_now())) return held.access_token;
  std::lock_guard lock(*c.refresh_lock);
  held = c.cached();
  if (usable(held, unix_now())) return held.access_token;
  auto fresh = refresh_locked(c, held);
  if (!fresh) return std::unexpected(fresh.error());
  return fresh->access_token;
}

Result<void> force_refresh(const OAuthClient& c) {
  std::lock_guard lock(*c.refresh_lock);
  auto fresh = refresh_locked(c, c.cached());
  if (!fresh) return std::unexpected(fresh.error());
  return {};
}

}  // namespace vellora::oauth
