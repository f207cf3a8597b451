// The HttpClient over the project's libcurl transport.
#include <cstring>
#include <mutex>

#include "mega/client.h"
#include "src/http/http.h"

namespace vellora::mega {

namespace {

// Upper bound in bytes for one read from an upload's source, even when the transport offers a
// larger buffer.
constexpr std::size_t kPostPiece = 8192;

// The URL without its query, for texts: the event channel's carries the
// session id.
std::string without_query(std::string_view url) {
  // With neither mark present, find_first_of gives npos and the whole URL is kept; "host/x?id=1"
  // becomes "host/x".
  return std::string(url.substr(0, url.find_first_of("?#")));
}

// Adapts the response's chunks to reads of a size the caller picks. It owns the response, so the
// transfer can go on after the call that started it has returned.
class BodyReader final : public ByteReader {
 public:
  explicit BodyReader(http::Response r) : r_(std::move(r)) {}
  Result<std::size_t> read(char* buf, std::size_t max) override {
    // Equality means the current piece is used up, which also holds at the start, when both are 0.
    while (piece_.size() == at_) {
      if (done_) return 0;
      auto next = r_.next_chunk();
      if (!next) {
        // A failure is reported once and later reads return 0, so callers must stop at the first
        // error rather than read on to the end.
        done_ = true;
        return std::unexpected(Error::of(Error::Variant::IoError, next.error().fmt()));
      }
      if (!*next) {
        done_ = true;
        return 0;
      }
      piece_ = std::move(**next);  // empty pieces are skipped by the loop
      at_ = 0;
    }
    // Reads never span pieces and may be short: a 10-byte piece read with max 4 gives 4, 4, then
    // 2.
    const std::size_t n = std::min(max, piece_.size() - at_);
    std::memcpy(buf, piece_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  http::Response r_;
  std::string piece_;
  std::size_t at_ = 0;
  bool done_ = false;
};

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(http::Client c) : http_(std::move(c)) {}

  Result<std::vector<Response>> send_requests(const Client& client, const std::vector<Request>& requests,
                                              const Query& query, std::stop_token stop) override {
    // The callback's arguments carry no size limit, so the client's max_answer is captured here
    // and handed to every attempt.
    return run_batch(client, requests, query, stop,
                     [this, max = client.max_answer](const std::string& url, const std::string& body,
                                                     const std::string& hashcash, std::optional<Millis> limit,
                                                     std::stop_token st) {
                       return attempt(url, body, hashcash, limit, max, std::move(st));
                     });
  }

  Result<std::unique_ptr<ByteReader>> get(std::string url, std::stop_token stop) override {
    http::Request req("GET", url);
    req.head_timeout = http::timeouts().head;
    req.stop = std::move(stop);
    return finish(http_.send(std::move(req)), url);
  }

  Result<std::unique_ptr<ByteReader>> post(std::string url, std::unique_ptr<ByteReader> body,
                                           std::optional<std::uint64_t> length, std::stop_token stop) override {
    http::Request req("POST", url);
    // Shared ownership keeps the lambda below copyable, which a captured unique_ptr would prevent.
    std::shared_ptr<ByteReader> src(std::move(body));
    req.body = http::StreamSource{[src](char* buf, std::size_t max) -> vellora::Result<std::size_t> {
                                    auto n = src->read(buf, std::min(max, kPostPiece));
                                    // The two layers have separate error types, so only the
                                    // sentence crosses over.
                                    if (!n) return std::unexpected(vellora::Error::other(n.error().text()));
                                    return *n;
                                  },
                                  length};
    // Without a known length the body's end must be marked by chunked framing.
    if (!length) req.header("Transfer-Encoding", "chunked");
    // The body may take long; the answer deadline counts once bytes stop
    // moving either way.
    req.idle_timeout = http::timeouts().head;
    req.stop = std::move(stop);
    return finish(http_.send(std::move(req)), url);
  }

 private:
  // Sorts one POST into a body, a challenge, a refusal for an oversized answer, or a default
  // Attempt for other failures.
  Attempt attempt(const std::string& url, const std::string& body, const std::string& hashcash,
                  std::optional<Millis> limit, std::uint64_t max_answer, std::stop_token stop) {
    http::Request req("POST", url);
    req.header("Content-Type", "application/json");
    if (!hashcash.empty()) req.header("x-hashcash", hashcash);
    req.body = body;
    req.timeout = limit;  // the whole attempt, up to the answer's last byte
    req.head_timeout = http::timeouts().head;
    req.stop = std::move(stop);
    req.max_body = max_answer;
    auto r = http_.exchange(std::move(req));
    if (!r) {
      if (r.error().cause == http::Failure::too_large) return {Attempt::Kind::Refused, r.error().error.fmt()};
      return {};
    }
    // Must precede the general status check, which would swallow 402; a 402 without a usable
    // header still falls through to it.
    if (r->status() == 402) {
      if (auto h = r->header("x-hashcash"); h && visible(*h)) return {Attempt::Kind::Challenge, std::string(*h)};
    }
    if (r->status() >= 400 && r->status() <= 599) return {};
    auto all = r->read_all(max_answer);
    if (!all) {
      if (r->failure() == http::Failure::too_large) return {Attempt::Kind::Refused, all.error().fmt()};
      return {};
    }
    return {Attempt::Kind::Body, std::move(*all)};
  }

  // Accepts tab and bytes 32 to 126. The unsigned type keeps bytes above 127 from turning
  // negative.
  static bool visible(std::string_view v) {
    for (unsigned char c : v)
      if (c != '\t' && (c < 32 || c > 126)) return false;
    return true;
  }

  // Shared ending of get and post: statuses 400 to 599 become an HttpError, and any other status
  // is handed on as a readable body.
  static Result<std::unique_ptr<ByteReader>> finish(vellora::Result<http::Response> r, const std::string& url) {
    if (!r) return std::unexpected(Error::http(r.error().fmt()));
    if (r->status() >= 400 && r->status() <= 599)
      return std::unexpected(Error::http("HTTP status " + std::to_string(r->status()) + " for URL (" +
                                         without_query(url) + ")"));
    return std::unique_ptr<ByteReader>(std::make_unique<BodyReader>(std::move(*r)));
  }

  http::Client http_;
};

}  // namespace

std::shared_ptr<HttpClient> default_http_client() {
  // One process-wide client: no total limit; the transport's connect (30 s)
  // and between-pieces (120 s) limits apply, and it sends no User-Agent.
  static const std::shared_ptr<HttpClient> shared =
      std::make_shared<CurlHttpClient>(http::Client(http::ClientOptions{}));
  return shared;
}

}  // namespace vellora::mega
