// Authorized Swift requests: small ones on the connection's own client
// (`request`), streamed and long-running ones on the shared client (`send`).
// Both carry the token as X-Auth-Token, sign in first when needed, and sign
// in again and resend once after a 401.
//
// Everything here blocks the calling thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "src/base/error.h"
#include "src/base/json.h"
#include "src/http/http.h"
#include "src/storage/swift/swift.h"

namespace vellora::swift {

// Bytes sent whole with their content type (JSON manifests, bulk-delete lists).
struct BytesBody {
  std::string bytes;
  std::string content_type = "application/json";
};

// No body; a byte range of a local file, streamed; or bytes.
using SwiftBody = std::variant<std::monostate, http::UploadSource, BytesBody>;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request to storage URL + path with the given token (none when empty)
// on the own client; a body (an empty one too) goes as
// application/octet-stream. The answer whatever its status.
// Error::other("invalid HTTP method") for a method that is no HTTP token.
Result<http::Response> build_request(const SwiftClient& client, std::string_view method,
                                     std::string_view path, std::string_view token,
                                     std::optional<std::string_view> body);

// build_request with the current token; a 2xx answer or the status error.
Result<http::Response> request(const SwiftClient& client, std::string_view method,
                               std::string_view path,
                               std::optional<std::string_view> body = std::nullopt);

// On the shared client, with the given headers in order. Time limits: no
// body waits timeouts().head for the answer to start; a file range gets
// http::body_timeout(length) for the whole exchange (and asks for
// "100-continue", so that a refused request does not stream the file
// first); bytes get 900 s. A 2xx answer or the status error.
Result<http::Response> send(const SwiftClient& client, std::string_view method,
                            std::string_view path, const HeaderList& headers,
                            const SwiftBody& body);

// Error::api("OpenStack", status, the whole body as text), kind from the status.
Error status_error(http::Response& answer);

// The text as JSON, or Error::parse with the reader's message.
Result<json::Value> parse_json(std::string_view text);
// The rest of an answer's body as JSON.
Result<json::Value> read_json(http::Response& answer);

}  // namespace vellora::swift
