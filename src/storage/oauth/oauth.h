// OAuth state shared by the Dropbox, OneDrive, Google Drive and Box clients:
// the provider descriptors, the stored token and the per-connection client.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/http/http.h"

namespace vellora::oauth {

struct OAuthProvider {
  std::string_view name;
  std::string_view auth_url;
  std::string_view token_url;
  std::string_view scope;
  std::string_view extra_params;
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
// Strict reading of token JSON (unknown keys ignored).
std::expected<Token, std::string> read_token(std::string_view text);
// Compact JSON with exactly the five keys, absent values as null.
std::string token_json(const Token& token);

struct OAuthClient {
  const OAuthProvider* provider = nullptr;
  std::string conn_id;
  std::string client_id;
  std::string client_secret;
  struct Cache {
    std::mutex mu;
    Token token;
  };
  std::shared_ptr<Cache> token;
  std::shared_ptr<std::mutex> refresh_lock;
  http::Client http_client;

  // Never fails: trims the client id and secret and parses the stored token.
  static OAuthClient create(const OAuthProvider& provider, std::string conn_id,
                            std::string_view client_id, std::string_view client_secret,
                            std::string_view stored_secret);
};

}  // namespace vellora::oauth
