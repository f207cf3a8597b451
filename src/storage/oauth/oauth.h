// OAuth state shared by the Dropbox, OneDrive, Google Drive and Box clients:
// the provider descriptors, the stored token, the rule of when a token is
// usable and the per-connection client that hands out access tokens.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/http/http.h"
#include "src/storage/api_bases.h"
#include "src/storage/http_helpers.h"

namespace vellora::oauth {

// The static description of one provider's OAuth endpoints. The hosts come
// from the process-wide table of API bases; the paths are fixed.
struct OAuthProvider {
  std::string_view name;
  std::string backend::ApiBases::*auth_host;
  std::string_view auth_path;
  std::string backend::ApiBases::*token_host;
  std::string_view token_path;
  std::string_view scope;
  std::string_view extra_params;  // appended to the consent URL as it stands

  std::string auth_url() const { return backend::api_bases().*auth_host + std::string(auth_path); }
  std::string token_url() const { return backend::api_bases().*token_host + std::string(token_path); }
};

extern const OAuthProvider kDropbox;
extern const OAuthProvider kOnedrive;
extern const OAuthProvider kGoogleDrive;
extern const OAuthProvider kBox;

struct Token {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> scope;
  std::uint64_t obtained_at = 0;

  bool operator==(const Token&) const = default;
};

// The stored secret as a token; a text that is not token JSON with a
// non-blank access token is taken as a bare access token.
Token parse_token(std::string_view text);
// Strict reading of token JSON (unknown keys ignored); the error is the
// reader's own message, which names the field and what was found.
std::expected<Token, std::string> read_token(std::string_view text);
// Compact JSON with exactly the five keys, absent values as null.
std::string token_json(const Token& token);

// Unix seconds now (0 before the epoch).
std::uint64_t unix_now();
// A non-blank access token that, when it has a lifetime, is still more than
// 60 seconds from its end at `now`.
bool usable(const Token& token, std::uint64_t now);
// The refresh token when it is there and not blank.
std::optional<std::string> refresh_token_of(const Token& token);

struct OAuthClient : backend::TokenSource {
  const OAuthProvider* provider = nullptr;
  std::string conn_id;
  std::string client_id;
  std::string client_secret;
  struct Cache {
    std::mutex mu;
    Token token;
  };
  std::shared_ptr<Cache> token;
  // One per connection id in the whole process (refresh_lock_for), so that
  // separately built Backends of one connection never refresh at once.
  std::shared_ptr<std::mutex> refresh_lock;
  http::Client http_client;

  // Never fails: trims the client id and secret and parses the stored token.
  static OAuthClient create(const OAuthProvider& provider, std::string conn_id,
                            std::string_view client_id, std::string_view client_secret,
                            std::string_view stored_secret);

  Token cached() const;
  void replace(const Token& t) const;

  Result<std::string> access_token() override;
  Result<void> force_refresh() override;
};

// The process-wide refresh lock of a connection id; alive while a client of
// that connection holds it.
std::shared_ptr<std::mutex> refresh_lock_for(const std::string& conn_id);

}  // namespace vellora::oauth
