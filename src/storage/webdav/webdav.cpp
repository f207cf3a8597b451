#include "src/storage/webdav/webdav.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "src/storage/http_helpers.h"
#include "src/storage/paths.h"
#include "src/base/base64.h"
#include "src/base/http_date.h"
#include "src/base/percent.h"
#include "src/base/util.h"
#include "src/storage/listing.h"
#include "src/storage/paging.h"
#include "src/storage/temp_files.h"
#include "src/base/xml.h"

namespace vellora::webdav {
namespace {

// Error answers can be large HTML pages; the user's sentence needs far less.
constexpr std::uint64_t kErrorBodyCap = 1 << 20;
// What is left of a small success answer (PUT, MKCOL, DELETE) is read so that
// the connection can serve the next request.
constexpr std::uint64_t kDrainCap = 64 * 1024;

std::string_view trim_ascii_space(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A server may still be writing what came of a broken upload's body when the
// cleanup starts, and refuses the DELETE as locked (423) until that request
// has ended there: ask again, every kLockedPause, for at most kLockedLimit.
constexpr int kLocked = 423;
constexpr int kNotFound = 404;
constexpr std::chrono::milliseconds kLockedPause{100};
constexpr std::chrono::seconds kLockedLimit{60};

void drain(http::Response& answer) { (void)answer.read_capped(kDrainCap); }

Result<void> send_and_drop(const WebDavClient& client, std::string_view method,
                           std::string_view path, std::optional<std::string> body) {
  auto answer = request(client, method, path, {}, std::move(body));
  if (!answer) return std::unexpected(answer.error());
  drain(*answer);
  return {};
}

// --- multistatus -------------------------------------------------------------

// The first element named `local` inside `scope` whose text is not empty once
// trimmed; that trimmed text.
std::optional<std::string_view> first_text(const xml::Element& scope, std::string_view local) {
  for (const xml::Element* e : scope.find_all(local)) {
    auto t = trim_ascii_space(e->text);
    if (!t.empty()) return t;
  }
  return std::nullopt;
}

std::uint64_t parse_size(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

std::string folder_key(std::string_view folder) {
  auto inner = backend::strip_outer_slashes(folder);
  if (inner.empty()) return {};
  return "/" + std::string(inner);
}

// What the hrefs of one listing are compared with.
struct Scope {
  std::string base_path;  // the base URL's path, decoded, no trailing "/"
  std::string key;        // the listed folder: "" for the start folder, else "/a/b"
};

Scope scope_of(std::string_view folder, std::string_view base_url) {
  // Both sides decoded: the base URL keeps the escapes the user typed or the
  // server gave ("/dav/my%20files"), while hrefs are compared decoded.
  Scope s{decode_href(strip_origin(base_url)), folder_key(folder)};
  while (!s.base_path.empty() && s.base_path.back() == '/') s.base_path.pop_back();
  return s;
}

// The entry a <response> describes, none when it is not a direct member of
// the listed folder.
std::optional<Entry> entry_of(const xml::Element& response, const Scope& scope) {
  const xml::Element* href_el = response.find("href");
  std::string_view href = href_el ? trim_ascii_space(href_el->text) : std::string_view();
  href = href.substr(0, href.find('?'));
  std::string decoded = decode_href(strip_origin(href));

  std::string_view rest = decoded;
  // A prefix only at a segment boundary: "/dav" is not the folder "/davx".
  if (!scope.base_path.empty() && rest.starts_with(scope.base_path) &&
      (rest.size() == scope.base_path.size() || rest[scope.base_path.size()] == '/'))
    rest.remove_prefix(scope.base_path.size());
  std::string path = "/" + std::string(backend::strip_outer_slashes(rest));

  if (path == "/" || path == scope.key) return std::nullopt;
  auto last = path.rfind('/');
  if (std::string_view(path).substr(0, last) != scope.key) return std::nullopt;

  Entry e;
  e.name = path.substr(last + 1);
  e.is_dir = response.find("collection") != nullptr;
  if (!e.is_dir) {
    if (auto len = first_text(response, "getcontentlength")) e.size = parse_size(*len);
  }
  if (auto when = first_text(response, "getlastmodified")) {
    auto rfc3339 = http_date::rfc2822_to_rfc3339(*when);
    e.modified = rfc3339 ? *rfc3339 : std::string(*when);
  }
  e.path = std::move(path);
  return e;
}

// The most one <response> may hold (names and text of its elements): far
// beyond a real one, so that an answer that never closes one cannot grow it
// without end.
constexpr std::size_t kMaxResponseBytes = 1 << 20;
// What an element costs besides its name and text, for that bound.
constexpr std::size_t kElementCost = 64;
// Elements outside every response: a multistatus and a description or two
// in a real answer; any number of them would grow the parser's own stack.
constexpr std::size_t kMaxOuterElements = 1000;
constexpr std::string_view kProvider = "WebDAV";

// Reads a multistatus answer as it arrives: only the <response> being read
// is held as a tree, and each one becomes its entry as soon as it closes. A
// listing stops, with its error, past any of its bounds: the entries
// (backend::kMaxListingEntries), a name's bytes, the text all entries hold,
// one response's bytes, the elements outside the responses, and the bytes
// the parser takes in without one event (a tag or comment that never ends).
class MultistatusReader final : public xml::Handler {
 public:
  MultistatusReader(std::string_view folder, std::string_view base_url)
      : scope_(scope_of(folder, base_url)) {}

  // Called once the parser took a piece of n bytes: a piece that gave no
  // event adds to the bytes the parser holds unread.
  void fed(std::size_t n) {
    quiet_ = events_ == events_seen_ ? quiet_ + n : 0;
    events_seen_ = events_;
    if (quiet_ > kMaxResponseBytes && !failure_)
      failure_ = Error::parse("a tag of the listing is longer than " + std::to_string(kMaxResponseBytes) +
                              " bytes");
  }

  void start_element(std::string_view ns, std::string_view name,
                     const std::vector<xml::Attribute>&) override {
    ++events_;
    if (failure_) return;
    xml::Element* e = nullptr;
    if (open_.empty()) {
      if (name != "response") {
        // Outside every response nothing is kept, but each counts.
        if (++outer_ > kMaxOuterElements)
          failure_ = backend::listing_bound(kProvider, "more than " + std::to_string(kMaxOuterElements) +
                                                           " elements outside its responses");
        return;
      }
      response_ = xml::Element{};
      e = &response_;
    } else if (open_.size() >= xml::TreeBuilder::kMaxDepth) {
      failure_ = Error::parse("XML elements nested too deeply");
      return;
    } else {
      // Only the innermost open element's children grow, so the pointers to
      // its open ancestors stay valid.
      e = &open_.back()->children.emplace_back();
    }
    e->ns = std::string(ns);
    e->name = std::string(name);
    open_.push_back(e);
    grow(ns.size() + name.size() + kElementCost);
  }

  void text(std::string_view data) override {
    ++events_;
    if (failure_ || open_.empty()) return;
    open_.back()->text.append(data);
    grow(data.size());
  }

  void end_element(std::string_view, std::string_view) override {
    ++events_;
    if (failure_ || open_.empty()) return;
    open_.pop_back();
    if (!open_.empty()) return;
    add(response_);
    // Responses nested in this one count as well, as they come in the text.
    for (const xml::Element* r : response_.find_all("response")) add(*r);
    response_ = xml::Element{};
    held_ = 0;
  }

  const std::optional<Error>& failure() const { return failure_; }

  std::vector<Entry> entries() && {
    backend::sort_entries(entries_);
    return std::move(entries_);
  }

 private:
  void grow(std::size_t n) {
    held_ += n;
    if (held_ > kMaxResponseBytes)
      failure_ = Error::parse("a response of the listing is larger than " +
                              std::to_string(kMaxResponseBytes) + " bytes");
  }

  void add(const xml::Element& response) {
    if (failure_) return;
    auto e = entry_of(response, scope_);
    if (!e) return;
    if (entries_.size() == backend::kMaxListingEntries) {
      failure_ = backend::too_many_entries(kProvider);
      return;
    }
    if (e->name.size() > backend::kMaxNameBytes) {
      failure_ = backend::name_too_long(kProvider);
      return;
    }
    text_ += e->name.size() + e->path.size() + (e->modified ? e->modified->size() : 0);
    if (text_ > backend::kMaxListingBytes) {
      failure_ = backend::too_many_bytes(kProvider);
      return;
    }
    entries_.push_back(std::move(*e));
  }

  Scope scope_;
  xml::Element response_;           // the response being read
  std::vector<xml::Element*> open_;  // its open elements, outermost first
  std::size_t held_ = 0;
  std::size_t outer_ = 0;  // elements seen outside every response
  std::size_t quiet_ = 0;  // bytes fed since the parser's last event
  std::size_t events_ = 0;
  std::size_t events_seen_ = 0;  // events_ as the last piece was fed
  std::size_t text_ = 0;   // bytes of text the entries hold
  std::vector<Entry> entries_;
  std::optional<Error> failure_;
};

// The listing in an answer's body, parsed piece by piece straight from the
// transport; a failure stops reading (the rest of the body is never fetched).
Result<std::vector<Entry>> read_multistatus(http::Response& answer, std::string_view folder,
                                            std::string_view base_url) {
  MultistatusReader reader(folder, base_url);
  xml::Parser parser(reader);
  std::optional<Error> stopped;
  auto streamed = answer.stream_body([&](std::string_view piece) -> Result<bool> {
    if (piece.empty()) return true;
    if (auto fed = parser.feed(piece); !fed) {
      stopped = std::move(fed.error());
      return false;
    }
    reader.fed(piece.size());
    if (reader.failure()) stopped = *reader.failure();
    return !stopped;
  });
  if (!streamed) return std::unexpected(streamed.error());
  if (stopped) return std::unexpected(std::move(*stopped));
  if (auto done = parser.finish(); !done) return std::unexpected(done.error());
  if (reader.failure()) return std::unexpected(*reader.failure());
  return std::move(reader).entries();
}

// The hidden names of the uploads under way in this program, by URL.
struct UploadsUnderWay {
  std::mutex mutex;
  std::set<std::string, std::less<>> urls;
};

UploadsUnderWay& uploads_under_way() {
  static UploadsUnderWay u;
  return u;
}

// Holds a hidden name in uploads_under_way() for its upload's life.
class UploadUnderWay {
 public:
  explicit UploadUnderWay(std::string url) : url_(std::move(url)) {
    std::lock_guard lock(uploads_under_way().mutex);
    uploads_under_way().urls.insert(url_);
  }
  ~UploadUnderWay() {
    std::lock_guard lock(uploads_under_way().mutex);
    uploads_under_way().urls.erase(url_);
  }
  UploadUnderWay(const UploadUnderWay&) = delete;
  UploadUnderWay& operator=(const UploadUnderWay&) = delete;

 private:
  std::string url_;
};

std::string listing_folder(std::string_view path) {
  if (path.empty() || path == "/") return "/";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

}  // namespace

WebDavClient make_client(std::string base_url, std::string user, std::string password) {
  return WebDavClient{std::move(base_url), std::move(user), std::move(password),
                      http::client_with_timeout(http::timeouts().client_short)};
}

std::string encode_path(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out;
  out.reserve(path.size() + 16);
  std::size_t start = 0;
  while (true) {
    auto cut = path.find('/', start);
    out += percent::encode(path.substr(start, cut - start));
    if (cut == std::string_view::npos) break;
    out += '/';
    start = cut + 1;
  }
  return out;
}

std::string url_for(const WebDavClient& client, std::string_view path) {
  return client.base_url + "/" + encode_path(path);
}

Result<http::Request> build_request(const WebDavClient& client, std::string_view method,
                                    std::string_view path) {
  if (!http::valid_method(method))
    return std::unexpected(Error::other(std::string(http::kInvalidMethod)));
  http::Request req(std::string(method), url_for(client, path));
  if (!client.user.empty())
    req.header("Authorization", "Basic " + base64::encode(client.user + ":" + client.password));
  return req;
}

Result<http::Response> send_checked(Result<http::Response> sent) {
  if (!sent) return sent;
  const std::uint16_t status = sent->status();
  if (status >= 200 && status <= 299) return sent;
  auto body = sent->read_capped(kErrorBodyCap);
  std::string text = body ? backend::utf8_lossy(body->bytes) : std::string();
  return std::unexpected(backend::answer_error(Error::webdav(status, std::move(text)), *sent));
}

Result<http::Response> request(const WebDavClient& client, std::string_view method,
                               std::string_view path, const http::Headers& headers,
                               std::optional<std::string> body) {
  auto req = build_request(client, method, path);
  if (!req) return std::unexpected(req.error());
  for (const auto& h : headers) req->headers.push_back(h);
  if (body) req->body = std::move(*body);
  return send_checked(client.client.send(std::move(*req)));
}

std::string strip_origin(std::string_view href) {
  auto scheme = href.find("://");
  if (scheme == std::string_view::npos) return std::string(href);
  auto slash = href.find('/', scheme + 3);
  if (slash == std::string_view::npos) return {};
  return std::string(href.substr(slash));
}

std::string decode_href(std::string_view text) {
  return backend::utf8_lossy(percent::decode_lenient(text));
}

Result<std::vector<Entry>> parse_multistatus(std::string_view body, std::string_view folder,
                                             std::string_view base_url) {
  MultistatusReader reader(folder, base_url);
  xml::Parser parser(reader);
  if (auto done = parser.finish(body); !done) return std::unexpected(done.error());
  if (reader.failure()) return std::unexpected(*reader.failure());
  return std::move(reader).entries();
}

Result<std::vector<Entry>> list(const WebDavClient& client, std::string_view path) {
  const std::string folder = listing_folder(path);
  auto answer =
      request(client, "PROPFIND", folder, {{"Depth", "1"}, {"Content-Type", "application/xml"}},
              std::string(kPropfindBody));
  if (!answer) return std::unexpected(answer.error());
  return read_multistatus(*answer, folder, client.base_url);
}

Result<Entry> stat(const WebDavClient& client, std::string_view path) {
  const std::string item = listing_folder(path);
  if (item == "/") return std::unexpected(Error::webdav(404, ""));
  auto answer =
      request(client, "PROPFIND", item, {{"Depth", "0"}, {"Content-Type", "application/xml"}},
              std::string(kPropfindBody));
  if (!answer) return std::unexpected(answer.error());
  // The item is the one member of its parent the answer describes.
  const std::string parent = item.substr(0, std::max<std::size_t>(item.rfind('/'), 1));
  auto entries = read_multistatus(*answer, parent, client.base_url);
  if (!entries) return std::unexpected(entries.error());
  for (auto& e : *entries)
    if (e.path == item) return std::move(e);
  return std::unexpected(Error::webdav(404, ""));
}

Result<std::uint32_t> probe(const WebDavClient& client) {
  auto entries = list(client, "/");
  if (!entries) return std::unexpected(entries.error());
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(entries->size(), std::numeric_limits<std::uint32_t>::max()));
}

Result<std::string> read(const WebDavClient& client, std::string_view path,
                         std::optional<std::uint64_t> cap) {
  auto answer = request(client, "GET", path);
  if (!answer) return std::unexpected(answer.error());
  // No cap: the caller takes the whole file into memory, whatever its size.
  if (!cap) return answer->read_all(std::numeric_limits<std::uint64_t>::max());
  if (auto length = answer->content_length(); length && *length > *cap)
    return std::unexpected(backend::size_cap_error(*length, *cap));
  auto body = answer->read_capped(*cap);
  if (!body) return std::unexpected(body.error());
  if (body->over_cap) return std::unexpected(backend::size_cap_error(body->seen, *cap));
  return std::move(body->bytes);
}

Result<void> write(const WebDavClient& client, std::string_view path, std::string_view bytes) {
  return send_and_drop(client, "PUT", path, std::string(bytes));
}

Result<std::uint64_t> download(const WebDavClient& client, std::string_view path,
                               const std::string& local_path,
                               const backend::DownloadOptions& options) {
  auto req = build_request(client, "GET", path);
  if (!req) return std::unexpected(req.error());
  if (options.range) req->header("Range", backend::range_header(*options.range));
  auto answer = send_checked(backend::send_with_timeout(backend::shared_client(), std::move(*req)));
  if (!answer) return std::unexpected(answer.error());
  return backend::stream_to_file(*answer, local_path, options);
}

Result<void> upload(const WebDavClient& client, std::string_view path,
                    const std::string& local_path, backend::Existing existing) {
  auto source = backend::local_source(local_path);
  if (!source) return std::unexpected(source.error());
  auto req = build_request(client, "PUT", path);
  if (!req) return std::unexpected(req.error());
  if (existing == backend::Existing::refuse) req->header("If-None-Match", "*");
  auto body = backend::file_body(*source);
  if (!body) return std::unexpected(body.error());
  // The transport states the body's exact length as Content-Length.
  req->timeout = http::body_timeout(source->total());
  req->body = std::move(*body);
  auto answer = send_checked(backend::shared_client().send(std::move(*req)));
  if (!answer) return std::unexpected(backend::taken_as_exists(std::move(answer.error()), existing, 412));
  drain(*answer);
  return {};
}

namespace {

// Removes what a server kept of a broken upload, once the server has let go
// of it. The server may not even have begun the upload's request when the
// first DELETE is answered 404, so the name is looked up after each answer.
void discard_partial_upload(const WebDavClient& client, const std::string& hidden) {
  const auto until = std::chrono::steady_clock::now() + kLockedLimit;
  for (;;) {
    auto removed = remove(client, hidden);
    const int status = removed ? 0 : removed.error().status;
    if (status != kLocked) {
      if (status != 0 && status != kNotFound) return;  // refused for good
      if (!stat(client, hidden)) return;
    }
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(kLockedPause);
  }
}

}  // namespace

Result<void> upload_stream(const WebDavClient& client, std::string_view path, std::uint64_t length,
                           std::function<Result<std::size_t>(char* buf, std::size_t max)> read,
                           backend::Existing existing) {
  const std::string hidden =
      backend::join_path(backend::split_parent(path).first, std::string(kUploadPrefix) + util::uuid_hex());
  const UploadUnderWay under_way(url_for(client, hidden));
  auto req = build_request(client, "PUT", hidden);
  if (!req) return std::unexpected(req.error());
  // The body waits for the server's go-ahead, so that the server has begun
  // the request (and holds the name) before a broken stream can end it.
  req->header("Expect", "100-continue");
  req->timeout = http::body_timeout(length);
  req->body = http::StreamSource{std::move(read), length};
  auto answer = send_checked(backend::shared_client().send(std::move(*req)));
  if (!answer) {
    discard_partial_upload(client, hidden);
    return std::unexpected(answer.error());
  }
  drain(*answer);
  // A making that must not replace moves without overwriting: a file
  // another client made meanwhile is answered 412 and stays.
  const bool refuse = existing == backend::Existing::refuse;
  auto moved = request(client, "MOVE", hidden,
                       {{"Destination", url_for(client, path)}, {"Overwrite", refuse ? "F" : "T"}});
  if (!moved) {
    (void)remove(client, hidden);
    return std::unexpected(backend::taken_as_exists(std::move(moved.error()), existing, 412));
  }
  drain(*moved);
  return {};
}

bool is_upload_name(std::string_view name) {
  if (!name.starts_with(kUploadPrefix)) return false;
  const std::string_view id = name.substr(kUploadPrefix.size());
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_upload_leftover(const WebDavClient& client, const Entry& entry,
                        std::chrono::system_clock::time_point now) {
  if (entry.is_dir || !is_upload_name(backend::split_parent(entry.path).second)) return false;
  const auto changed = entry.modified ? util::parse_rfc3339(*entry.modified) : std::nullopt;
  if (!changed || now - *changed <= backend::kTempMaxAge) return false;
  std::lock_guard lock(uploads_under_way().mutex);
  return !uploads_under_way().urls.contains(url_for(client, entry.path));
}

Result<void> mkdir(const WebDavClient& client, std::string_view path) {
  return send_and_drop(client, "MKCOL", path, std::nullopt);
}

Result<void> remove(const WebDavClient& client, std::string_view path, bool /*is_dir*/) {
  // DELETE on the base URL would remove everything the connection can reach.
  if (backend::names_start_folder(path)) return std::unexpected(backend::start_folder_refusal());
  return send_and_drop(client, "DELETE", path, std::nullopt);
}

}  // namespace vellora::webdav
