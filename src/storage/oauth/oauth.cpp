/*
 * Turns stored secrets into tokens, judges whether they can still be used and builds the client
 * that hands them out. A new client parses its stored text into a cache that its copies share; the
 * two override methods pass on to the free functions of the refresh code, which read and update
 * that cache through cached and replace. The cache's mutex covers a single read or write of the
 * token, while the per-connection refresh lock is held across a whole refresh, network request
 * included.
 */
#include "src/storage/oauth/oauth.h"

#include <chrono>
#include <map>

#include <nlohmann/json.hpp>

#include "src/base/json.h"
#include "src/base/text.h"
#include "src/storage/oauth/refresh.h"
#include "src/storage/oauth/request.h"

namespace vellora::oauth {

using backend::ApiBases;

// Dropbox issues a refresh token only when the consent URL asks for offline access.
const OAuthProvider kDropbox{"Dropbox",
                             &ApiBases::dropbox_web,
                             "/oauth2/authorize",
                             &ApiBases::dropbox_api,
                             "/oauth2/token",
                             "files.content.read files.content.write",
                             "&token_access_type=offline"};
// Here the offline_access scope asks for the refresh token, so no extra parameter is needed.
const OAuthProvider kOnedrive{"OneDrive",
                              &ApiBases::microsoft_login,
                              "/consumers/oauth2/v2.0/authorize",
                              &ApiBases::microsoft_login,
                              "/consumers/oauth2/v2.0/token",
                              "Files.ReadWrite offline_access",
                              ""};
// Google needs access_type=offline for a refresh token, and prompt=consent makes it issue one
// again for an account that has already agreed.
const OAuthProvider kGoogleDrive{"Google Drive",
                                 &ApiBases::google_accounts,
                                 "/o/oauth2/v2/auth",
                                 &ApiBases::google_oauth,
                                 "/token",
                                 "https://www.googleapis.com/auth/drive",
                                 "&access_type=offline&prompt=consent"};
const OAuthProvider kBox{"Box",
                         &ApiBases::box_account,
                         "/api/oauth2/authorize",
                         &ApiBases::box_api_host,
                         "/oauth2/token",
                         "file_downloads item_upload",
                         ""};

namespace {

// Absent and null both leave an optional value out.
constexpr json::Field<Token> kTokenFields[] = {
    {"access_token", true,
     [](json::Reader& r, Token& t) { return json::store(r.string(), t.access_token); }},
    {"refresh_token", false,
     [](json::Reader& r, Token& t) {
       return json::unless_null(r, [&] { return json::store(r.string(), t.refresh_token); });
     }},
    {"expires_in", false,
     [](json::Reader& r, Token& t) {
       return json::unless_null(r, [&] { return json::store(r.u64(), t.expires_in); });
     }},
    {"scope", false,
     [](json::Reader& r, Token& t) {
       return json::unless_null(r, [&] { return json::store(r.string(), t.scope); });
     }},
    {"obtained_at", false,
     [](json::Reader& r, Token& t) {
       return json::unless_null(r, [&] { return json::store(r.u64(), t.obtained_at); });
     }},
};

}  // namespace

std::expected<Token, std::string> read_token(std::string_view text) {
  // obtained_at stays 0 when the text lacks it; a token with a lifetime then looks long expired
  // until the caller stamps it.
  Token t;
  auto read = json::read_document(text, false, [&](json::Reader& r) {
    return json::read_record(r, "struct Token", kTokenFields, t, json::Reader::Form::map);
  });
  if (!read) return std::unexpected(read.error());
  return t;
}

Token parse_token(std::string_view text) {
  // JSON that parses but has a blank access token also falls through, and its whole text becomes
  // the bare token.
  if (auto t = read_token(text); t && !vellora::text::trim(t->access_token).empty()) return *t;
  // A bare token has no lifetime, so usable accepts it at any time unless it is blank.
  Token bare;
  bare.access_token = std::string(vellora::text::trim(text));
  return bare;
}

std::string token_json(const Token& t) {
  nlohmann::ordered_json j;
  j["access_token"] = t.access_token;
  j["refresh_token"] = t.refresh_token ? nlohmann::ordered_json(*t.refresh_token) : nullptr;
  j["expires_in"] = t.expires_in ? nlohmann::ordered_json(*t.expires_in) : nullptr;
  j["scope"] = t.scope ? nlohmann::ordered_json(*t.scope) : nullptr;
  j["obtained_at"] = t.obtained_at;
  return j.dump();
}

std::uint64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

bool usable(const Token& t, std::uint64_t now) {
  if (vellora::text::trim(t.access_token).empty()) return false;
  if (!t.expires_in) return true;
  // An obtained_at later than now counts as zero elapsed, which keeps the unsigned subtraction
  // from wrapping.
  std::uint64_t elapsed = now > t.obtained_at ? now - t.obtained_at : 0;
  // With expires_in 3600 the limit is 3540: usable at 3539 seconds elapsed, not at 3540. A
  // lifetime of 60 or less gives limit 0, so such a token is never usable.
  std::uint64_t limit = *t.expires_in > 60 ? *t.expires_in - 60 : 0;
  return elapsed < limit;
}

std::optional<std::string> refresh_token_of(const Token& t) {
  if (!t.refresh_token || vellora::text::trim(*t.refresh_token).empty()) return std::nullopt;
  return *t.refresh_token;
}

std::shared_ptr<std::mutex> refresh_lock_for(const std::string& conn_id) {
  // Held from lookup to store, so two callers with one id cannot create two different mutexes.
  static std::mutex table_mu;
  // Weak entries leave ownership with the clients; a strong one would keep each mutex alive for
  // good.
  static std::map<std::string, std::weak_ptr<std::mutex>> table;
  std::lock_guard lock(table_mu);
  for (auto it = table.begin(); it != table.end();)  // forget connections nobody holds
    it = it->second.expired() ? table.erase(it) : std::next(it);
  auto& slot = table[conn_id];
  // Empty both for a new id and for one whose last holder has just let go after the sweep.
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    slot = held;
  }
  return held;
}

OAuthClient OAuthClient::create(const OAuthProvider& provider, std::string conn_id,
                                std::string_view client_id, std::string_view client_secret,
                                std::string_view stored_secret) {
  OAuthClient c;
  c.provider = &provider;
  c.conn_id = std::move(conn_id);
  c.client_id = std::string(vellora::text::trim(client_id));
  c.client_secret = std::string(vellora::text::trim(client_secret));
  c.token = std::make_shared<Cache>();
  c.token->token = parse_token(stored_secret);
  // Reads the id from c, because the parameter was moved from above.
  c.refresh_lock = refresh_lock_for(c.conn_id);
  c.http_client = http::client_with_timeout(http::timeouts().client_long);
  return c;
}

Token OAuthClient::cached() const {
  std::lock_guard lock(token->mu);
  // Returns a copy, so callers can go on using the token after the lock is released.
  return token->token;
}

void OAuthClient::replace(const Token& t) const {
  std::lock_guard lock(token->mu);
  token->token = t;
}

// The oauth:: prefix is needed: inside the class the plain name finds the member, not the free
// function.
Result<std::string> OAuthClient::access_token() { return oauth::access_token(*this); }
Result<void> OAuthClient::force_refresh() { return oauth::force_refresh(*this); }

}  // namespace vellora::oauth
