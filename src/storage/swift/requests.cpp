/*
 * Builds authorized requests from the client's storage URL and token, and turns a final answer
 * outside 2xx into an Error. Both request and send run authenticate first and only then read the
 * URL and token, which live in cells shared by all copies of the client. After a 401 they clear
 * the token, authenticate again and build the second attempt from scratch, so it picks up whatever
 * the new sign-in stored. A second 401 is returned as an error.
 */
#include "src/storage/swift/requests.h"

#include "src/storage/http_helpers.h"
#include "src/storage/swift/keystone.h"

namespace vellora::swift {
namespace {

std::string url_of(const SwiftClient& c, std::string_view path) {
  // Without a stored URL the result is the bare path, so the callers sign in before they get here.
  return c.storage_url->get().value_or(std::string()) + std::string(path);
}

// Swift's auth middlewares read the token from X-Auth-Token only.
void add_token(http::Request& req, std::string_view token) {
  if (!token.empty()) req.header("X-Auth-Token", std::string(token));
}

Result<http::Response> send_once(const SwiftClient& c, std::string_view method,
                                 std::string_view path, const HeaderList& headers,
                                 const SwiftBody& body) {
  http::Request req{std::string(method), url_of(c, path)};
  add_token(req, c.token->get().value_or(std::string()));
  for (const auto& [name, value] : headers) req.header(name, value);

  if (const auto* range = std::get_if<http::UploadSource>(&body)) {
    req.header("Content-Type", "application/octet-stream");
    req.header("Expect", "100-continue");
    req.timeout = http::body_timeout(range->total());
    auto file = backend::file_body(*range);  // opened anew for each attempt
    if (!file) return std::unexpected(file.error());
    req.body = std::move(*file);
    return backend::shared_client().send(std::move(req));
  }
  if (const auto* bytes = std::get_if<BytesBody>(&body)) {
    req.header("Content-Type", bytes->content_type);
    // A manifest or a bulk deletion may take the server long to finish,
    // like S3's completion of a multipart upload.
    req.timeout = http::timeouts().multipart_complete;
    // Copied, not moved: send still needs the bytes when a 401 makes it build the request again.
    req.body = bytes->bytes;
    return backend::shared_client().send(std::move(req));
  }
  return backend::send_with_timeout(backend::shared_client(), std::move(req));
}

}  // namespace

// Uses up the answer's body, so nothing can be read from the answer afterwards.
Error status_error(http::Response& answer) {
  std::string text = backend::utf8_lossy(backend::error_body(answer));
  return backend::answer_error(Error::api(std::string(kProvider), answer.status(), std::move(text)), answer);
}

Result<json::Value> parse_json(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(Error::parse(std::move(doc.error())));
  return std::move(*doc);
}

// Also uses up the body; a caller that needs the raw text too reads it first and calls parse_json,
// as the deletions do.
Result<json::Value> read_json(http::Response& answer) {
  auto body = answer.read_all(http::kMaxAnswerBody);
  if (!body) return std::unexpected(body.error());
  return parse_json(*body);
}

Result<http::Response> build_request(const SwiftClient& c, std::string_view method,
                                     std::string_view path, std::string_view token,
                                     std::optional<std::string_view> body) {
  if (!http::valid_method(method))
    return std::unexpected(Error::other(std::string(http::kInvalidMethod)));
  http::Request req{std::string(method), url_of(c, path)};
  add_token(req, token);
  // Presence counts, not length: mkdir passes "" and gets a Content-Type, a DELETE passes nothing
  // and gets none.
  if (body) {
    req.header("Content-Type", "application/octet-stream");
    req.body = std::string(*body);
  }
  return c.http_client.send(std::move(req));
}

Result<http::Response> request(const SwiftClient& c, std::string_view method,
                               std::string_view path, std::optional<std::string_view> body) {
  if (auto signed_in = authenticate(c); !signed_in) return std::unexpected(signed_in.error());
  auto answer = build_request(c, method, path, c.token->get().value_or(std::string()), body);
  if (!answer) return answer;
  if (answer->status() == 401) {
    (void)backend::error_body(*answer);
    c.token->set(std::nullopt);
    if (auto signed_in = authenticate(c); !signed_in) return std::unexpected(signed_in.error());
    // The body is only a view that build_request copies, so the same bytes can go out twice.
    answer = build_request(c, method, path, c.token->get().value_or(std::string()), body);
    if (!answer) return answer;
  }
  // Redirects count as errors too. A 404 becomes an Error with status 404, which delete_objects
  // accepts as already gone.
  if (answer->status() < 200 || answer->status() > 299) return std::unexpected(status_error(*answer));
  return answer;
}

Result<http::Response> send(const SwiftClient& c, std::string_view method, std::string_view path,
                            const HeaderList& headers, const SwiftBody& body) {
  if (auto signed_in = authenticate(c); !signed_in) return std::unexpected(signed_in.error());
  auto answer = send_once(c, method, path, headers, body);
  if (!answer) return answer;
  if (answer->status() == 401) {
    *answer = http::Response();  // dropped unread
    c.token->set(std::nullopt);
    if (auto signed_in = authenticate(c); !signed_in) return std::unexpected(signed_in.error());
    // A file range starts over from its beginning here, since send_once keeps nothing of the first
    // attempt.
    answer = send_once(c, method, path, headers, body);
    if (!answer) return answer;
  }
  // A 2xx body is left unread, so that fetch can stream it to disk.
  if (answer->status() < 200 || answer->status() > 299) return std::unexpected(status_error(*answer));
  return answer;
}

}  // namespace vellora::swift
