// The outgoing HTTP(S) transport: blocking requests on libcurl with a
// process-wide connection cache, the application's deadlines and a body that
// the caller pulls chunk by chunk.
//
// Everything here blocks the calling thread; async callers run it on the
// blocking pool. A Response may move between threads but is used by one
// thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/base/error.h"

namespace vellora::http {

using Millis = std::chrono::milliseconds;

// "Vellora/<version>", the user agent of requests to the providers and the
// sync server.
inline constexpr std::string_view kUserAgent = "Vellora/" VELLORA_VERSION;

// Every time limit of the transport in one place, so that tests can shorten
// them (ScopedTimeouts). Values are read when a request starts, except the
// per-client totals, which a client copies when it is built.
struct Timeouts {
  Millis connect{30'000};         // TCP + TLS set-up
  Millis head{120'000};           // request sent -> status line and headers (send_with_timeout)
  Millis chunk_gap{120'000};      // silence allowed between two body chunks
  Millis client_short{60'000};    // whole-exchange limit of the S3, WebDAV and Swift clients
  Millis client_long{300'000};    // the same for the OAuth and pCloud clients
  Millis body_base{300'000};      // request carrying file bytes: base ...
  Millis body_step{1'000};        // ... plus this per full body_step_bytes of body
  std::uint64_t body_step_bytes = 51'200;
  Millis multipart_complete{900'000};  // S3 CompleteMultipartUpload
  Millis sync_total{30'000};          // whole exchange with the sync server
};

// The process-wide timings (defaults above until a test replaces them).
Timeouts timeouts();
void set_timeouts(const Timeouts& t);

// Replaces the process-wide timings for one scope.
class ScopedTimeouts {
 public:
  explicit ScopedTimeouts(const Timeouts& t) : old_(timeouts()) { set_timeouts(t); }
  ~ScopedTimeouts() { set_timeouts(old_); }
  ScopedTimeouts(const ScopedTimeouts&) = delete;
  ScopedTimeouts& operator=(const ScopedTimeouts&) = delete;

 private:
  Timeouts old_;
};

// Request time-out of a body of `total` bytes taken from a local file:
// body_base + body_step for every full body_step_bytes (300 s + 1 s per
// full 51,200 bytes by default).
Millis body_timeout(std::uint64_t total);

// Error texts of the transport's own deadlines and refusals.
inline constexpr std::string_view kNoAnswerInTime = "the server did not answer in time";
inline constexpr std::string_view kDownloadStalled = "the download stalled";
inline constexpr std::string_view kNoProgress = "no progress within the time-out";
inline constexpr std::string_view kCancelled = "the request was cancelled";
inline constexpr std::string_view kInvalidMethod = "invalid HTTP method";
// "the answer is larger than {n} bytes": a body past the request's bound.
inline constexpr std::string_view kAnswerTooLarge = "the answer is larger than";

// The bound of an API answer that is read whole into memory (JSON, XML).
inline constexpr std::uint64_t kMaxAnswerBody = 64ull << 20;
// How much of a refused answer is read for its message.
inline constexpr std::uint64_t kMaxErrorBody = 64ull << 10;

// What made an exchange fail, for callers that act on the cause rather than
// on the sentence (a peer that went away is looked for again).
enum class Failure : std::uint8_t {
  cannot_connect,   // nothing accepted the connection
  connection_lost,  // the connection broke before the answer was complete
  timed_out,        // a deadline of the exchange passed
  too_large,        // the answer's body passed the request's bound
  cancelled,        // the request's stop token was triggered
  local_file,       // the request body's file could not be opened or read
  other,            // anything else (a bad URL or header, an unknown host, TLS)
};

// A failed exchange: the error and its cause.
struct Failed {
  Error error;
  Failure cause = Failure::other;
};

// A request body taken from a local file: prefix, then `length` bytes of the
// file from `offset`, then suffix. The file is opened when the request is
// sent and read in 256 KiB pieces; a file that ends early ends the body early
// (the peer then sees fewer bytes than the stated length).
struct UploadSource {
  std::string path;
  std::string prefix;
  std::string suffix;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  std::uint64_t total() const { return prefix.size() + length + suffix.size(); }
};

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// The first value of `name` (ASCII case-insensitive), if any.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// A request body that the caller hands over piece by piece: each call of
// `read` fills at most `max` bytes of buf and answers how many (0 at the end),
// or an error, which ends the exchange as a local failure. With `length` the
// request states it as Content-Length; without, the body is sent chunked.
struct StreamSource {
  std::function<Result<std::size_t>(char* buf, std::size_t max)> read;
  std::optional<std::uint64_t> length;
};

struct NoBody {};
using Body = std::variant<NoBody, std::string, UploadSource, StreamSource>;

struct Request {
  std::string method = "GET";  // any HTTP token; others fail with kInvalidMethod
  std::string url;
  // Sent as given and in this order. The transport adds only Host (unless
  // given), Content-Length for a body, and nothing else: no Accept, no
  // User-Agent, no "Expect: 100-continue" unless listed here.
  Headers headers;
  // NoBody sends no body; PUT/POST/PATCH without a body still state
  // Content-Length: 0. A body always carries its exact Content-Length.
  Body body;
  // Whole-exchange limit of this request (connect to the end of the answer's
  // body); replaces the client's own total when set.
  std::optional<Millis> timeout;
  // When set, send() gives up with kNoAnswerInTime if the status line and
  // headers have not arrived within this time.
  std::optional<Millis> head_timeout;
  // When set, the exchange fails with kNoProgress as soon as no byte has
  // moved either way for this long while the transport waits on the peer
  // (connecting included); it then also replaces timeouts().connect and
  // timeouts().chunk_gap.
  std::optional<Millis> idle_timeout;
  // The exchange fails with kCancelled soon after a stop is requested, also
  // while the body is read.
  std::stop_token stop;
  // With this set, a stop ends the exchange only until the whole request
  // body was handed to the transport; after that the answer is awaited as
  // if no stop had come, since the peer may act on a complete request and
  // its answer is then the only word on what it did.
  bool stop_only_while_sending = false;
  // The most body bytes the answer may carry: a larger Content-Length fails
  // send() before any body byte is read, and the body fails (kAnswerTooLarge)
  // as soon as more arrived, whichever way it is read.
  std::optional<std::uint64_t> max_body;

  Request() = default;
  Request(std::string m, std::string u) : method(std::move(m)), url(std::move(u)) {}
  Request& header(std::string name, std::string value) {
    headers.push_back({std::move(name), std::move(value)});
    return *this;
  }
};

namespace detail {
struct Transfer;
}

// An answer whose head has arrived; the body is pulled by the caller.
// Dropping it abandons whatever of the exchange is still running.
class Response {
 public:
  Response();
  explicit Response(std::unique_ptr<detail::Transfer> t);
  Response(Response&&) noexcept;
  // A finished answer with the given head and body, for tests and fakes.
  static Response canned(std::uint16_t status, Headers headers, std::string body);
  Response& operator=(Response&&) noexcept;
  ~Response();

  std::uint16_t status() const;
  // The status line's text after the code ("Internal Server Error"); empty
  // when the server sent none.
  std::string_view reason() const;
  const Headers& headers() const;
  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers(), name);
  }
  // The Content-Length header as a number, if present and well formed.
  std::optional<std::uint64_t> content_length() const;

  // The next piece of the body, or nullopt at its end. Waits at most
  // timeouts().chunk_gap for data (Error::http(kDownloadStalled)); a failed
  // transfer gives its transport error.
  Result<std::optional<std::string>> next_chunk();
  // The cause of the failure the body gave, once next_chunk (or a read_*)
  // has failed.
  std::optional<Failure> failure() const;

  // Hands the rest of the body to `sink` piece by piece as it is received,
  // straight from the transfer's buffer: no gathering, no copy. An empty
  // piece marks a pause in arrival (all that came so far was handed over),
  // the moment to write out what the sink gathered (what it holds when this
  // returns is its own to write out). The sink answers true
  // to go on, false to stop early (the transfer is abandoned and this
  // succeeds), or an error, which ends the transfer and is returned. Waits
  // and failures as in next_chunk.
  using Sink = std::function<Result<bool>(std::string_view piece)>;
  Result<void> stream_body(const Sink& sink);

  // The rest of the body in one string, bounded like Request::max_body by
  // `max_body` (and by the request's own bound): a larger Content-Length
  // fails at once, a body that grows past it as soon as it does.
  Result<std::string> read_all(std::uint64_t max_body);

  // The rest of the body, but stop as soon as more than `cap` bytes came in;
  // the transfer is then abandoned and over_cap is set (bytes then holds what
  // was received, `seen` its length).
  struct Capped {
    std::string bytes;
    bool over_cap = false;
    std::uint64_t seen = 0;
  };
  Result<Capped> read_capped(std::uint64_t cap);

 private:
  std::unique_ptr<detail::Transfer> t_;
};

struct ClientOptions {
  // Whole-exchange limit of every request (none: as long as the peer keeps
  // the exchange alive).
  std::optional<Millis> total_timeout;
  // Redirects are followed (up to 10); credentials are not carried to
  // another host.
  bool follow_redirects = true;
  // Only plain http:// URLs (a loopback peer); any other scheme is refused.
  bool plain_http_only = false;
  // Connects directly: the proxy settings of the environment are ignored.
  bool no_proxy = false;
};

// A cheap handle on the process-wide transport with its own settings; copies
// share them. All clients share one connection cache, DNS cache and TLS
// session cache. TLS certificates are always verified.
class Client {
 public:
  Client() : Client(ClientOptions{}) {}
  explicit Client(ClientOptions options);

  // Sends the request and returns once the answer's head has arrived
  // (whatever its status). Transport failures are Error::http with a text
  // that never holds the request's URL, path or query.
  Result<Response> send(Request request) const;
  // The same, with the cause of a failure.
  std::expected<Response, Failed> exchange(Request request) const;

  const ClientOptions& options() const { return *options_; }

 private:
  std::shared_ptr<const ClientOptions> options_;
};

// While one lives, every request with a body that this thread sends without
// a stop of its own stops at `stop` as Request::stop_only_while_sending says:
// one that handed its body over whole is answered as usual. So an upload of
// several requests stops between them, and what undoes its part (requests
// without a body) still goes. Scopes nest; the inner one rules.
class UploadStop {
 public:
  explicit UploadStop(std::stop_token stop);
  ~UploadStop();
  UploadStop(const UploadStop&) = delete;
  UploadStop& operator=(const UploadStop&) = delete;

 private:
  std::stop_token outer_;
};

// For tests only: TLS peers are verified against the CA certificates in this
// PEM file instead of the system's (an empty path restores the system's).
// Set in process by a test's fixture; nothing reads it from the environment.
void set_trusted_ca_file(std::string path);

class ScopedTrustedCa {
 public:
  explicit ScopedTrustedCa(std::string path) { set_trusted_ca_file(std::move(path)); }
  ~ScopedTrustedCa() { set_trusted_ca_file({}); }
  ScopedTrustedCa(const ScopedTrustedCa&) = delete;
  ScopedTrustedCa& operator=(const ScopedTrustedCa&) = delete;
};

// A client with the given whole-exchange limit.
Client client_with_timeout(Millis total);

// Removes the URL (and its path, query and user info, each also on its own)
// from a transport error text.
std::string redact_url(std::string text, std::string_view url);

// True when `method` is a valid HTTP method token (RFC 9110 tchar+).
bool valid_method(std::string_view method);

// Closes the kept-alive connections of every client and frees their buffers
// (the memory guard's relief).
void drop_idle_connections();

}  // namespace vellora::http
