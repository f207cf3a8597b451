// Authorized requests of the OAuth providers' small API calls and the reading
// of their answers.
//
// Everything here blocks the calling thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "src/base/error.h"
#include "src/http/http.h"
#include "src/storage/oauth/oauth.h"

namespace vellora::oauth {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// "vellora/1.0", the user agent of token requests and oauth::request.
inline constexpr std::string_view kOAuthUserAgent = "vellora/1.0";

// One request on the client's own HTTP client with the bearer token; a 401
// or 403 to the first attempt forces one refresh and one resend. The answer
// whatever its status.
Result<http::Response> request(const OAuthClient& client, std::string_view method,
                               std::string_view url, std::optional<std::string_view> content_type,
                               const HeaderList& headers, std::optional<std::string_view> body);

// A 2xx answer's body as JSON (Error::parse "{provider}: {parser message}"
// otherwise); any other status is Error::api with the first 400 characters.
Result<nlohmann::json> request_json(http::Response response, std::string_view provider);
// A 2xx answer's body bytes; any other status as in request_json.
Result<std::string> response_bytes(http::Response response, std::string_view provider);

// The parser's message for a text that is not JSON, without the echo of the
// input that the parser puts into its own messages.
std::string json_error_message(std::string_view text);

}  // namespace vellora::oauth
