// Getting and keeping a usable token: the token endpoint, the token store,
// the refresh under the connection's process-wide lock and its recovery when
// the provider refuses a refresh token.
//
// Everything here blocks the calling thread.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "src/base/error.h"
#include "src/storage/oauth/oauth.h"

namespace vellora::oauth {

// What the token code needs of the account sync, which lives in a layer
// above. The application installs it once the sync service runs; until then
// (and in tests that install none) there is no account and nothing is sent.
struct SyncSeam {
  // A signed-in sync account exists.
  std::function<bool()> has_account;
  // One sync pass; the error is its message.
  std::function<std::expected<void, std::string>()> sync_pass;
  // Tells the running sync service that the local connections changed.
  std::function<void()> connections_changed;
};
void set_sync_seam(SyncSeam seam);
SyncSeam sync_seam();

using Form = std::vector<std::pair<std::string, std::string>>;

// POST of the form to the provider's token endpoint on a client of its own
// (timeouts().client_short), with "vellora/1.0". obtained_at is set to now.
Result<Token> token_request(const OAuthProvider& provider, const Form& form);

// The token as compact JSON under the connection's id in the secret store.
Result<void> save_token(const std::string& conn_id, const Token& token);

// True for a token endpoint's refusal of the refresh token itself: 400 with
// any body, 401 with "invalid_grant" or a blank body.
bool is_refusal(const Error& e);

// The refresh grant with `refresh_token`; the answer keeps the sent refresh
// token when it carries none. The new token is stored, its connection
// marked for the sync vault and the sync service told; storing failures are
// logged and the token is used all the same. The cache takes it.
Result<Token> refresh_and_store(const OAuthClient& client, const std::string& refresh_token);

// The two entry points of TokenSource, as functions.
Result<std::string> access_token(const OAuthClient& client);
Result<void> force_refresh(const OAuthClient& client);

// "{name}: the sign-in has expired or was revoked. ..."
Error expired_or_revoked(const OAuthProvider& provider);
// "{name}: the stored token has expired and no refresh token is available ..."
Error no_refresh_token(const OAuthProvider& provider);

}  // namespace vellora::oauth
