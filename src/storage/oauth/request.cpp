/*
 * Sends provider API calls under the current bearer token and turns the answers into JSON, raw
 * bytes or an Error. The caller passes what request returns on to request_json or response_bytes;
 * these consume the answer, and only there does a status outside 2xx become an API error.
 */
#include "src/storage/oauth/request.h"

#include <nlohmann/json.hpp>

#include "src/storage/http_helpers.h"
#include "src/storage/oauth/refresh.h"

namespace vellora::oauth {
namespace {

constexpr std::size_t kMessageChars = 400;

Error api_error(http::Response& response, std::string_view provider) {
  std::string text = backend::utf8_lossy(backend::error_body(response));
  return backend::answer_error(
      Error::api(std::string(provider), response.status(), backend::first_chars(text, kMessageChars)), response);
}

bool success(const http::Response& r) { return r.status() >= 200 && r.status() <= 299; }

}  // namespace

// Parses the text again just to learn where it fails. A text that does parse ends at the last
// return too, so the result proves nothing about validity; request_json calls it only after its
// own parse has failed.
std::string json_error_message(std::string_view text) {
  try {
    auto parsed = nlohmann::json::parse(text);
    (void)parsed;
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's own message quotes what it read last; keep only where.
    return "invalid JSON at byte " + std::to_string(e.byte);
  } catch (const std::exception&) {
    return "invalid JSON";
  }
  return "invalid JSON";
}

Result<http::Response> request(const OAuthClient& client, std::string_view method,
                               std::string_view url, std::optional<std::string_view> content_type,
                               const HeaderList& headers, std::optional<std::string_view> body) {
  if (!http::valid_method(method))
    return std::unexpected(Error::other("bad HTTP method " + std::string(method) + ": " +
                                        std::string(http::kInvalidMethod)));
  // At most two passes: only attempt 1 reaches the continue, so a second 401 or 403 goes back as
  // an ordinary answer. The request is rebuilt each time because send takes it by move and the
  // header must carry the refreshed token.
  for (int attempt = 1;; ++attempt) {
    auto token = access_token(client);
    if (!token) return std::unexpected(token.error());
    http::Request req{std::string(method), std::string(url)};
    req.header("Authorization", "Bearer " + *token);
    req.header("User-Agent", std::string(kOAuthUserAgent));
    if (content_type) req.header("Content-Type", std::string(*content_type));
    for (const auto& [name, value] : headers) req.header(name, value);
    if (body) req.body = std::string(*body);
    auto answer = client.http_client.send(std::move(req));
    if (!answer) return answer;
    auto status = answer->status();
    if ((status == 401 || status == 403) && attempt == 1) {
      *answer = http::Response();
      // If the refresh fails, its error replaces the 401 or 403, which the caller then never sees.
      if (auto r = force_refresh(client); !r) return std::unexpected(r.error());
      continue;
    }
    return answer;
  }
}

Result<nlohmann::json> request_json(http::Response response, std::string_view provider) {
  if (!success(response)) return std::unexpected(api_error(response, provider));
  auto raw = response.read_all(http::kMaxAnswerBody);
  if (!raw) return std::unexpected(Error::http(raw.error().text));
  std::string text = backend::utf8_lossy(*raw);
  // With exceptions off, bad input yields a discarded value. The byte position reported counts in
  // the converted text, not in the raw body.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded())
    return std::unexpected(Error::parse(std::string(provider) + ": " + json_error_message(text)));
  return j;
}

Result<std::string> response_bytes(http::Response response, std::string_view provider) {
  if (!success(response)) return std::unexpected(api_error(response, provider));
  auto raw = response.read_all(http::kMaxAnswerBody);
  if (!raw) return std::unexpected(Error::http(raw.error().text));
  return std::move(*raw);
}

}  // namespace vellora::oauth
