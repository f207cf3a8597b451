/*
 * HTTP plumbing shared by storage providers: authorized sending, status checks, capped reads and
 * transfers between local files and the network. A download passes through send_authorized,
 * check_response and stream_to_file, which feeds the body to a DownloadSink. An upload describes
 * its file in an UploadSource, from which send_authorized makes a new body for each attempt.
 * send_authorized itself retries once after a token refusal and otherwise returns the answer
 * whatever its status, so callers must check it before using the body.
 */
#include "src/storage/http_helpers.h"

#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>

#include "src/base/unique_fd.h"
#include "src/base/util.h"
#include "src/storage/download_sink.h"

namespace vellora::backend {
namespace {

// Counted in code points, not bytes; bounds both the error text and the reason phrase.
constexpr std::size_t kMessageChars = 400;

// errno, read at the call, as the failure of a local file.
Error local_error(const std::string& path) { return Error::os(path, errno); }

// Length of the valid UTF-8 sequence at s[i], or 0 when none starts there.
// Overlong forms, surrogates and code points above U+10FFFF are invalid.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t* maximal_subpart) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  *maximal_subpart = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  // Some lead bytes narrow the range of the second byte: E0 80 80 would be overlong, ED A0 80 the
  // surrogate U+D800, and F4 90 80 80 the code point U+110000. Later bytes take the full 80 to BF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The subpart grows with each byte accepted. For E2 82 41 it reaches 2 before 41 fails, so
  // utf8_lossy writes one replacement for two bytes and goes on at 41. Input that ends inside a
  // sequence fails the same way.
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char x = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) return 0;
    *maximal_subpart = k + 1;
  }
  return need + 1;
}

}  // namespace

const http::Client& shared_client() {
  // Built on the first call, with initialization that C++ makes thread-safe, and then shared by
  // later calls.
  static const http::Client client{http::ClientOptions{}};
  return client;
}

Result<http::Response> send_with_timeout(const http::Client& client, http::Request request) {
  // Overwrites whatever head_timeout the caller had set.
  request.head_timeout = http::timeouts().head;
  return client.send(std::move(request));
}

bool visible_ascii(std::string_view value) {
  for (char ch : value) {
    // Plain char may be signed, so the cast keeps bytes from 0x80 up above 126 and thus refused.
    // Empty text passes.
    auto u = static_cast<unsigned char>(ch);
    if (u != '\t' && (u < 32 || u > 126)) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t sub = 1;
    std::size_t n = valid_sequence(bytes, i, &sub);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      // One replacement per maximal subpart of an ill-formed sequence.
      out += "\xEF\xBF\xBD";
      // At least 1, so the loop moves forward on any input.
      i += sub;
    }
  }
  return out;
}

std::string first_chars(std::string_view utf8, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. The cut falls where the
    // next character starts: for "aéb" and a limit of 2 it is at byte 3, keeping both bytes of é.
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) return std::string(utf8.substr(0, i));
      ++chars;
    }
  }
  return std::string(utf8);
}

Result<http::Response> check_response(http::Response answer, std::string_view provider) {
  auto status = answer.status();
  // A success goes back with its body unread, for the caller to stream or cap. Other statuses,
  // redirects included, become errors.
  if (status >= 200 && status <= 299) return answer;
  // Decoded before it is shortened, because first_chars needs valid UTF-8 to cut between
  // characters.
  std::string text = utf8_lossy(error_body(answer));
  return std::unexpected(answer_error(
      Error::api(std::string(provider), status, first_chars(text, kMessageChars)), answer));
}

Error answer_error(Error error, const http::Response& answer) {
  std::string_view type = answer.header("content-type").value_or("");
  // Drops parameters, so "Text/HTML; charset=utf-8" is compared as "Text/HTML". Without a
  // semicolon find gives npos and the whole value stays.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  constexpr std::string_view kHtml = "text/html";
  // Only the header's side is lower-cased, so kHtml must be written in lower case. The
  // four-iterator form also compares lengths, so a mere prefix does not match.
  error.html_page = std::equal(type.begin(), type.end(), kHtml.begin(), kHtml.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
  error.status_text = first_chars(utf8_lossy(answer.reason()), kMessageChars);
  return error;
}

std::string error_body(http::Response& answer) {
  auto body = answer.read_capped(http::kMaxErrorBody);
  // A body that cannot be read gives empty text, so the caller still reports the status instead of
  // a read failure.
  if (!body) return {};
  if (body->bytes.size() > http::kMaxErrorBody) body->bytes.resize(http::kMaxErrorBody);
  return std::move(body->bytes);
}

// The last position in a Range header is inclusive: first 100 with count 50 gives "bytes=100-149".
// The count must be at least 1 for that sum to hold.
std::string range_header(const ByteRange& range) {
  return "bytes=" + std::to_string(range.first) + "-" +
         std::to_string(range.first + range.count - 1);
}

namespace {
// The first byte of a 206 answer's "Content-Range: bytes first-last/length".
std::optional<std::uint64_t> content_range_first(const http::Response& answer) {
  auto v = answer.header("content-range");
  if (!v || !v->starts_with("bytes ")) return std::nullopt;
  std::string_view rest = v->substr(6);
  std::uint64_t first = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), first);
  if (ec != std::errc{} || end == rest.data() + rest.size() || *end != '-') return std::nullopt;
  return first;
}
}  // namespace

Result<std::uint64_t> stream_to_file(http::Response& answer, const std::string& local_path,
                                     const DownloadOptions& options) {
  // Bytes of the body to pass over before the range (a 200 to a ranged
  // request), and the most to write.
  std::uint64_t skip = 0;
  std::optional<std::uint64_t> want;
  if (const auto& r = options.range) {
    want = r->count;
    if (answer.status() == 206) {
      // An empty optional never equals a value, so a 206 without a readable Content-Range is
      // refused too, before the local file is touched.
      if (content_range_first(answer) != r->first)
        return std::unexpected(Error::other("the server answered another range"));
    } else {
      // The server ignored the range and sends the file from its start. For first 100 and count
      // 50, the sink passes over 100 bytes and writes at most 50.
      skip = r->first;
    }
  }
  // Called before the sink is opened; a header the server left out arrives as empty text.
  if (options.validators)
    options.validators(answer.header("etag").value_or(""), answer.header("last-modified").value_or(""));
  auto sink = DownloadSink::open(local_path, options, skip, want);
  if (!sink) return std::unexpected(sink.error());
  auto streamed = answer.stream_body([&](std::string_view data) { return sink->take(data); });
  // A broken stream ends in keep_gathered and returns the stream's error; finish runs only after
  // the body has come through whole.
  if (!streamed) {
    sink->keep_gathered();
    return std::unexpected(streamed.error());
  }
  return sink->finish();
}

// The descriptor closes on return, and the Body carries the source's description instead. Opening
// and seeking here brings a local failure up before anything is sent.
Result<http::Body> file_body(const UploadSource& source) {
  UniqueFd fd(::open(source.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(local_error(source.path));
  if (::lseek(fd.get(), static_cast<off_t>(source.offset), SEEK_SET) < 0)
    return std::unexpected(local_error(source.path));
  return http::Body{source};
}

Result<std::uint64_t> local_metadata(const std::string& local_path) {
  struct stat st {};
  if (::stat(local_path.c_str(), &st) != 0) return std::unexpected(local_error(local_path));
  return static_cast<std::uint64_t>(st.st_size);
}

// The length is taken now and later decides the upload route and the announced size, so the file
// should not change before it is sent. Other fields keep their defaults.
Result<UploadSource> local_source(const std::string& local_path) {
  auto size = local_metadata(local_path);
  if (!size) return std::unexpected(size.error());
  UploadSource s;
  s.path = local_path;
  s.length = *size;
  return s;
}

Result<http::Response> send_authorized(
    TokenSource& tokens, std::string_view method, std::string_view url,
    const std::vector<std::pair<std::string, std::string>>& headers,
    const std::optional<UploadSource>& body) {
  // Runs at most twice: only the first pass can continue. The request is rebuilt each time because
  // sending moves it away and the token may have changed.
  for (int attempt = 1;; ++attempt) {
    auto token = tokens.access_token();
    if (!token) return std::unexpected(token.error());

    http::Request req{std::string(method), std::string(url)};
    req.header("Authorization", "Bearer " + *token);
    req.header("User-Agent", std::string(kUserAgent));
    for (const auto& [name, value] : headers) req.header(name, value);

    Result<http::Response> answer;
    if (body) {
      // The transport states Content-Length from the body itself.
      req.timeout = http::body_timeout(body->total());
      auto b = file_body(*body);
      if (!b) return std::unexpected(b.error());
      req.body = std::move(*b);
      answer = shared_client().send(std::move(req));
    } else {
      answer = send_with_timeout(shared_client(), std::move(req));
    }
    if (!answer) return answer;

    auto status = answer->status();
    // On the second attempt a 401 or 403 is returned as an ordinary answer, for the caller's
    // status check to report.
    if ((status == 401 || status == 403) && attempt == 1) {
      *answer = http::Response();  // drop it before refreshing
      // If the refresh fails, its error is returned in place of the refusal.
      if (auto r = tokens.force_refresh(); !r) return std::unexpected(r.error());
      continue;
    }
    return answer;
  }
}

Error size_cap_error(std::uint64_t size, std::uint64_t cap) {
  return Error::other("file is " + std::to_string(size) + " bytes, above the " +
                      std::to_string(cap) + " byte cap \u2014 open the full file another way");
}

Result<std::string> read_body(http::Response& answer, std::optional<std::uint64_t> cap) {
  // No cap: the caller takes the whole file into memory, whatever its size.
  if (!cap) return answer.read_all(std::numeric_limits<std::uint64_t>::max());
  auto stated = answer.content_length();
  // Refuses by the stated length without reading any of the body.
  if (stated && *stated > *cap) return std::unexpected(size_cap_error(*stated, *cap));
  auto body = answer.read_capped(*cap);
  if (!body) return std::unexpected(body.error());
  if (body->over_cap) return std::unexpected(size_cap_error(stated.value_or(body->seen), *cap));
  return std::move(body->bytes);
}

Result<std::uint64_t> download_authorized(TokenSource& tokens, std::string_view url,
                                          std::string_view provider, const std::string& local_path,
                                          const DownloadOptions& options) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (options.range) headers.emplace_back("Range", range_header(*options.range));
  // The send result is passed on unchecked; save_answer handles its failure.
  return save_answer(send_authorized(tokens, "GET", url, headers, std::nullopt), provider, local_path,
                     options);
}

Result<std::uint64_t> save_answer(Result<http::Response> answer, std::string_view provider,
                                  const std::string& local_path, const DownloadOptions& options) {
  if (!answer) return std::unexpected(answer.error());
  // The status is checked before the local file is opened, so an error page is never saved as the
  // download.
  auto checked = check_response(std::move(*answer), provider);
  if (!checked) return std::unexpected(checked.error());
  return stream_to_file(*checked, local_path, options);
}

namespace {
// "scheme://host[:port]" of an absolute URL, lower-cased; empty when none.
std::string origin_of(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  // The origin ends at the first slash, question mark or hash after the scheme, or at the end of
  // the text. A port is compared as written, so an explicit default port differs from an omitted
  // one.
  auto host_end = url.find_first_of("/?#", scheme_end + 3);
  std::string origin(url.substr(0, host_end));
  for (char& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return origin;
}
}  // namespace

// Decides whether a session URL named by the server may receive the upload, which is sent with the
// access token. It must match the upload base in scheme, host and port.
bool acceptable_session_url(std::string_view location, std::string_view upload) {
  if (location.empty()) return false;
  for (char c : location) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7F))) return false;
  }
  auto origin = origin_of(location);
  // A relative location has no origin. Without the empty check it would match an upload base that
  // has none either.
  return !origin.empty() && origin == origin_of(upload);
}

// The Cancelled kind lets callers tell a deliberate stop from a failure.
Error upload_stopped() { return Error::other("the upload was stopped", Error::Kind::Cancelled); }

}  // namespace vellora::backend
