// The transport rules that every HTTP-based provider shares: the process-wide
// client for long transfers, the answer deadline, the check of a failed
// answer, streaming an answer into a local file, local files as request
// bodies and the bearer-token request with one retry after a refresh.
//
// All of it blocks the calling thread (run it on the blocking pool).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/error.h"
#include "src/http/http.h"

namespace vellora::backend {

using http::UploadSource;

using http::kUserAgent;

// The process-wide client of streamed transfers: connect time-out, no
// overall request time-out. Built on first use, never replaced.
const http::Client& shared_client();

// Sends a fully built request and waits at most timeouts().head for the
// answer's status and headers; the body is left unread and the status is
// not looked at. Deadline: Error::http("the server did not answer in time").
Result<http::Response> send_with_timeout(const http::Client& client, http::Request request);

// A 2xx answer comes back untouched. Any other answer is read whole, decoded
// as UTF-8 with U+FFFD for invalid sequences, and becomes Error::api with the
// provider name, the status and the first 400 characters of the body.
Result<http::Response> check_response(http::Response answer, std::string_view provider);

// The start of a refused answer's body, at most http::kMaxErrorBody bytes
// (the rest is left unread); empty when it cannot be read.
std::string error_body(http::Response& answer);

// The error made of a refused answer, marked as an HTML page when the answer
// came as one (Content-Type text/html), so that its sentence shows the
// page's text.
Error answer_error(Error error, const http::Response& answer);

// True when every byte is visible ASCII (32 to 126) or a tab: a header
// value that can be passed on as it came.
bool visible_ascii(std::string_view value);

// An upload session URL the server handed out: plain visible ASCII (tab
// allowed) on the upload base's own scheme and host, so the bearer token sent
// there goes nowhere else.
bool acceptable_session_url(std::string_view location, std::string_view upload_base);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The first `max_chars` characters (code points) of valid UTF-8 text.
std::string first_chars(std::string_view utf8, std::size_t max_chars);

// Bytes [first, first + count) of a remote file.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
};

// How a streamed download lands in its local file.
struct DownloadOptions {
  // Only these bytes (a Range request); the local file then holds just them.
  std::optional<ByteRange> range;
  // Told the byte count written so far after each piece that reached the
  // file; answering false stops the download (Error kind Cancelled).
  std::function<bool(std::uint64_t written)> progress;
  // When set, the bytes go here instead of to the local file (which is then
  // neither made nor touched): in order, in gathered pieces of at most
  // kDownloadPiece bytes, each as soon as arrival pauses (the first piece as
  // soon as it arrived). The callee takes
  // the piece's bytes and may leave a spare buffer in their place, which
  // gathers the next piece. Answering false ends the download early with
  // success; an error fails it.
  std::function<Result<bool>(std::string& piece)> into;
  // Told what the provider's answer says of the file's version, its ETag and
  // Last-Modified as sent (empty when absent), once its head has arrived and
  // before any of its bytes. Downloads that are no HTTP answer (FTP, SFTP)
  // never call it.
  std::function<void(std::string_view etag, std::string_view last_modified)> validators;
};

// The most a download gathers before writing it out (or handing it to
// DownloadOptions::into).
inline constexpr std::size_t kDownloadPiece = 1024 * 1024;

// The Range header value of a range: "bytes=first-last".
std::string range_header(const ByteRange& range);

// Writes the answer's body into the file at local_path (created, or emptied
// when present) and returns the byte count. A chunk gap beyond
// timeouts().chunk_gap is Error::http("the download stalled"); local failures
// are Error::other("{path}: {system message}"). A partly written file stays.
// With a range, a 206 answer must start at the range's first byte and a 200
// answer (a server that ignored the Range header) is cut to the range; the
// body ends once the range is written.
Result<std::uint64_t> stream_to_file(http::Response& answer, const std::string& local_path,
                                     const DownloadOptions& options = {});

// A download's answer checked (check_response) and its body streamed as
// options say (stream_to_file): the byte count. A failed send passes through.
// The request carried options.range's Range header.
Result<std::uint64_t> save_answer(Result<http::Response> answer, std::string_view provider,
                                  const std::string& local_path, const DownloadOptions& options = {});

// Checks that the source's file can be opened and returns it as a request
// body that sends prefix, `length` file bytes from `offset` (read in 256 KiB
// pieces), then suffix. Error::other("{path}: {system message}").
Result<http::Body> file_body(const UploadSource& source);

// The size of a local file, symbolic links followed.
// Error::other("{path}: {system message}").
Result<std::uint64_t> local_metadata(const std::string& local_path);

// The whole-file source of a local path.
Result<UploadSource> local_source(const std::string& local_path);

// What an upload stopped before it changed the provider's file answers.
Error upload_stopped();

// What send_authorized needs of an OAuth client: the current access token
// (refreshed first when due) and a refresh regardless of the token's age.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual Result<std::string> access_token() = 0;
  virtual Result<void> force_refresh() = 0;
};

// One request of an OAuth provider on the shared client, with
// "Authorization: Bearer <token>", the user agent and the extra headers in
// order. With a body source the request gets http::body_timeout(total) as its
// time-out; without one the answer must start within timeouts().head. A 401
// or 403 to the first attempt forces one token refresh and one resend; the
// final answer is returned whatever its status.
Result<http::Response> send_authorized(TokenSource& tokens, std::string_view method,
                                       std::string_view url,
                                       const std::vector<std::pair<std::string, std::string>>& headers,
                                       const std::optional<UploadSource>& body);

// GET url (with options.range's Range header) through send_authorized and
// stream a 2xx answer's body as options say (save_answer): the byte count.
Result<std::uint64_t> download_authorized(TokenSource& tokens, std::string_view url,
                                          std::string_view provider, const std::string& local_path,
                                          const DownloadOptions& options = {});

// "file is {size} bytes, above the {cap} byte cap — open the full file another way"
Error size_cap_error(std::uint64_t size, std::uint64_t cap);

// The rest of an answer's body. With a cap, a body above it fails with
// size_cap_error: before any byte is read when Content-Length says so, else
// once more than cap bytes came in (giving the stated length, or the bytes
// seen); the rest of the transfer is then abandoned.
Result<std::string> read_body(http::Response& answer, std::optional<std::uint64_t> cap);

}  // namespace vellora::backend
