// The OAuth authorization-code sign-in with PKCE (S256): the consent page in
// the user's browser, a one-shot listener on 127.0.0.1 for the provider's
// redirect, the code exchange, and storing and proving the token.
//
// Everything here blocks the calling thread.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/error.h"
#include "src/base/unique_fd.h"
#include "src/config/connection.h"
#include "src/storage/oauth/oauth.h"

namespace vellora::oauth {

// The flow's time limits, shortened by tests (ScopedSignInTimings).
struct SignInTimings {
  std::chrono::milliseconds deadline{240'000};  // browser opened -> redirect received
  std::chrono::milliseconds client_io{5'000};   // whole request head, and each send, per connection
  std::chrono::milliseconds poll{100};          // pause when no connection waits
  // The clock the limits are measured on; a test moves its own on by hand.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};
SignInTimings signin_timings();
void set_signin_timings(const SignInTimings& t);
class ScopedSignInTimings {
 public:
  explicit ScopedSignInTimings(const SignInTimings& t) : old_(signin_timings()) { set_signin_timings(t); }
  ~ScopedSignInTimings() { set_signin_timings(old_); }
  ScopedSignInTimings(const ScopedSignInTimings&) = delete;
  ScopedSignInTimings& operator=(const ScopedSignInTimings&) = delete;

 private:
  SignInTimings old_;
};

// 43 characters of A-Z a-z 0-9 "-" "_" from the system's entropy source.
std::string random_string();
// Unpadded URL-safe base64 of the verifier's SHA-256 (43 characters).
std::string pkce_challenge(std::string_view verifier);
std::string consent_url(const OAuthProvider& provider, std::string_view client_id,
                        std::string_view redirect_uri, std::string_view state,
                        std::string_view challenge);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;
// Pieces split on "&"; a piece without "=" skipped; keys as they stand,
// values with "+" as space and "%XY" decoded (a non-hex digit counts as 0).
QueryPairs parse_callback_request(std::string_view query);
std::optional<std::string> query_param(const QueryPairs& pairs, std::string_view name);

// The listener's answer page for a message (escaped) and the whole HTTP
// answer around it.
std::string html_page(std::string_view message);
std::string html_response(std::string_view status, std::string_view message);

// A listening socket on 127.0.0.1:0 and its port.
struct Listener {
  UniqueFd fd;
  std::uint16_t port = 0;
};
Result<Listener> bind_loopback();

// Serves the listener until a request to /callback carries `state` (the code,
// or the provider's refusal), the deadline passes, or accepting fails;
// every other request gets the 404 page. Connections are served side by
// side, each given client_io from its accept for its whole request head (what
// came by then is taken as the request). Closes the listener.
Result<std::string> wait_for_callback(Listener listener, std::string_view state,
                                      std::chrono::steady_clock::time_point deadline);

// Opens a URL in the user's browser; the failure's text.
using OpenUrl = std::function<std::expected<void, std::string>(std::string_view url)>;

// The whole flow for a connection as the window holds it: the success
// sentence, or the failure's.
std::expected<std::string, std::string> authorize(Connection conn, const OpenUrl& open_url);

}  // namespace vellora::oauth
