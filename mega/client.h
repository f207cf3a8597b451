// The MEGA API client: the client record, the network interface with its
// three operations, and the command path with its sequence numbers, retries,
// back-off and proof of work.
//
// Every operation blocks its thread (async callers run it on the blocking
// pool) and stops soon after its stop token is triggered, so that a call that
// goes away takes its waits and its proof-of-work search with it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mega/commands.h"
#include "mega/error.h"
#include "mega/session.h"

namespace vellora::mega {

using Millis = std::chrono::milliseconds;
using Query = std::vector<std::pair<std::string, std::string>>;

// A byte source read by one thread at a time: fills part of buf and answers
// how many bytes (0 at the end); failures are IoError.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual Result<std::size_t> read(char* buf, std::size_t max) = 0;
};

struct Client;

// The network side of the client; one object serves every call at once.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual Result<std::vector<Response>> send_requests(const Client& client,
                                                      const std::vector<Request>& requests,
                                                      const Query& query, std::stop_token stop) = 0;
  // A plain GET of a transfer URL; the reader streams the body.
  virtual Result<std::unique_ptr<ByteReader>> get(std::string url, std::stop_token stop) = 0;
  // A plain POST of `body` (in pieces of at most 8192 bytes) with
  // Content-Length when `length` is given.
  virtual Result<std::unique_ptr<ByteReader>> post(std::string url, std::unique_ptr<ByteReader> body,
                                                   std::optional<std::uint64_t> length,
                                                   std::stop_token stop) = 0;
};

// The implementation over the process-wide MEGA HTTP client (connect 30 s,
// no total limit, no User-Agent). Every request waits at most the
// transport's answer deadline (timeouts().head, 120 s) for its answer and as
// long between pieces of it; an upload body may take as long as its bytes
// keep moving.
std::shared_ptr<HttpClient> default_http_client();

// The largest command answer read into memory: the whole node tree of a
// large account comes in one.
inline constexpr std::uint64_t kMaxAnswer = 512ull << 20;

inline constexpr std::string_view kDefaultOrigin = "https://g.api.mega.co.nz/";

struct Client {
  std::string origin = std::string(kDefaultOrigin);
  Millis min_retry_delay{250};
  Millis max_retry_delay{5000};
  std::optional<Millis> timeout = Millis{60'000};  // one attempt
  unsigned max_retries = 6;                        // attempts, the first included
  // The longest a proof-of-work search may run before the call gives up on it.
  Millis hashcash_limit{60'000};
  std::uint64_t max_answer = kMaxAnswer;  // bytes of one command answer
  mutable std::atomic<std::uint64_t> id_counter{0};
  std::unique_ptr<UserSession> session;
  bool https = true;
  std::shared_ptr<HttpClient> http = default_http_client();

  Result<std::vector<Response>> send_requests(const std::vector<Request>& requests, const Query& query = {},
                                              std::stop_token stop = {}) const {
    return http->send_requests(*this, requests, query, std::move(stop));
  }
};

// ---- the command path, shared by HttpClient implementations ----

// What one attempt gave.
struct Attempt {
  // Failed is tried again; Refused (an answer past max_answer) ends the call.
  enum class Kind { Failed, Challenge, Body, Refused };
  Kind kind = Kind::Failed;
  std::string text;  // the challenge header, the body, or why it was refused
};
// Sends one attempt: the URL, the batch's body, the hashcash answer (empty:
// none) and the attempt's time limit.
using AttemptFn = std::function<Attempt(const std::string& url, const std::string& body,
                                        const std::string& hashcash, std::optional<Millis> limit,
                                        std::stop_token stop)>;

// The command URL ("/cs" on the origin with "id", "sid" and the caller's
// pairs), taking the next sequence number.
Result<std::string> command_url(const Client& client, const Query& query);
// The attempt loop around `attempt`: waits, retries, challenges, decoding.
Result<std::vector<Response>> run_batch(const Client& client, const std::vector<Request>& requests,
                                        const Query& query, std::stop_token stop, const AttemptFn& attempt);

// The body decoded as a bare error number, when it is one.
std::optional<ErrorCode> bare_error(std::string_view body);

// ---- proof of work ----

std::uint32_t hashcash_threshold(std::uint8_t easiness);
// The nonce whose buffer hashes at or below the threshold; none when the
// search is stopped, passes `deadline` or tries every nonce.
std::optional<std::array<unsigned char, 4>> solve_hashcash(std::string_view token, std::uint8_t easiness,
                                                           std::stop_token stop,
                                                           std::chrono::steady_clock::time_point deadline);
// The "x-hashcash" answer to a challenge header; none when the header is
// malformed or the search found nothing.
std::optional<std::string> answer_challenge(std::string_view header, std::stop_token stop,
                                            std::chrono::steady_clock::time_point deadline);

}  // namespace vellora::mega
