#include "src/storage/webdav/webdav.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>
#include <utility>

#include "src/storage/http_helpers.h"
#include "src/storage/paths.h"
#include "src/base/base64.h"
#include "src/storage/listing.h"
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

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void drain(http::Response& answer) { (void)answer.read_capped(kDrainCap); }

Result<void> send_and_drop(const WebDavClient& client, std::string_view method,
                           std::string_view path, std::optional<std::string> body) {
  auto answer = request(client, method, path, {}, std::move(body));
  if (!answer) return std::unexpected(answer.error());
  drain(*answer);
  return {};
}

// --- RFC 2822 dates ----------------------------------------------------------

struct Cursor {
  std::string_view s;
  std::size_t i = 0;

  void skip_space() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  }
  bool eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  std::string_view word() {
    std::size_t start = i;
    while (i < s.size() && ((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= 'A' && s[i] <= 'Z'))) ++i;
    return s.substr(start, i - start);
  }
  // digits: how many were read (0 when none); value left in out.
  int number(int& out, int max_digits) {
    int n = 0;
    out = 0;
    while (i < s.size() && n < max_digits && s[i] >= '0' && s[i] <= '9') {
      out = out * 10 + (s[i] - '0');
      ++i;
      ++n;
    }
    return n;
  }
  bool done() const { return i == s.size(); }
};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

int index_of(std::string_view name, const std::array<std::string_view, 12>& names) {
  for (std::size_t k = 0; k < names.size(); ++k)
    if (iequals(name, names[k])) return static_cast<int>(k);
  return -1;
}

constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 12> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri",
                                                 "Sat", "",    "",    "",    "",    ""};

// The zone as minutes east of UTC; the named zones of RFC 2822.
std::optional<int> zone_minutes(Cursor& c) {
  if (c.i < c.s.size() && (c.s[c.i] == '+' || c.s[c.i] == '-')) {
    int sign = c.s[c.i] == '-' ? -1 : 1;
    ++c.i;
    int hhmm = 0;
    if (c.number(hhmm, 4) != 4) return std::nullopt;
    int h = hhmm / 100, m = hhmm % 100;
    if (m > 59) return std::nullopt;
    return sign * (h * 60 + m);
  }
  std::string_view name = c.word();
  struct Named {
    std::string_view name;
    int hours;
  };
  static constexpr Named kNamed[] = {{"UT", 0},   {"GMT", 0},  {"Z", 0},    {"EST", -5},
                                     {"EDT", -4}, {"CST", -6}, {"CDT", -5}, {"MST", -7},
                                     {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
  for (const auto& z : kNamed)
    if (iequals(name, z.name)) return z.hours * 60;
  return std::nullopt;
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

std::vector<Entry> entries_of(const xml::Element& root, std::string_view folder,
                              std::string_view base_url) {
  // Both sides decoded: the base URL keeps the escapes the user typed or the
  // server gave ("/dav/my%20files"), while hrefs are compared decoded.
  std::string base_path = percent_decode(strip_origin(base_url));
  while (!base_path.empty() && base_path.back() == '/') base_path.pop_back();
  const std::string key = folder_key(folder);

  std::vector<const xml::Element*> responses;
  if (root.is("response")) responses.push_back(&root);
  for (const xml::Element* r : root.find_all("response")) responses.push_back(r);

  std::vector<Entry> out;
  for (const xml::Element* response : responses) {
    const xml::Element* href_el = response->find("href");
    std::string_view href = href_el ? trim_ascii_space(href_el->text) : std::string_view();
    href = href.substr(0, href.find('?'));
    std::string decoded = percent_decode(strip_origin(href));

    std::string_view rest = decoded;
    // A prefix only at a segment boundary: "/dav" is not the folder "/davx".
    if (!base_path.empty() && rest.starts_with(base_path) &&
        (rest.size() == base_path.size() || rest[base_path.size()] == '/'))
      rest.remove_prefix(base_path.size());
    std::string path = "/" + std::string(backend::strip_outer_slashes(rest));

    if (path == "/" || path == key) continue;
    auto last = path.rfind('/');
    if (std::string_view(path).substr(0, last) != key) continue;

    Entry e;
    e.name = path.substr(last + 1);
    e.is_dir = response->find("collection") != nullptr;
    if (!e.is_dir) {
      if (auto len = first_text(*response, "getcontentlength")) e.size = parse_size(*len);
    }
    if (auto when = first_text(*response, "getlastmodified")) {
      auto rfc3339 = rfc2822_to_rfc3339(*when);
      e.modified = rfc3339 ? *rfc3339 : std::string(*when);
    }
    e.path = std::move(path);
    out.push_back(std::move(e));
  }
  backend::sort_entries(out);
  return out;
}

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
  return backend::percent_encode_pieces(backend::strip_leading_slashes(path));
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
  return std::unexpected(Error::webdav(status, std::move(text)));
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

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  return backend::utf8_lossy(bytes);
}

std::optional<std::string> rfc2822_to_rfc3339(std::string_view text) {
  Cursor c{trim_ascii_space(text)};
  c.skip_space();
  // Optional day of the week and comma.
  int weekday = -1;
  {
    std::size_t save = c.i;
    std::string_view w = c.word();
    if (!w.empty()) {
      weekday = index_of(w, kDays);
      if (weekday < 0 || weekday > 6) return std::nullopt;
      c.skip_space();
      if (!c.eat(',')) return std::nullopt;
      c.skip_space();
    } else {
      c.i = save;
    }
  }
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (c.number(day, 2) == 0) return std::nullopt;
  c.skip_space();
  int month = index_of(c.word(), kMonths) + 1;
  if (month == 0) return std::nullopt;
  c.skip_space();
  int year_digits = c.number(year, 4);
  if (year_digits < 2) return std::nullopt;
  if (year_digits == 2) year += year < 50 ? 2000 : 1900;  // obsolete two-digit years
  if (year_digits == 3) year += 1900;
  c.skip_space();
  if (c.number(hour, 2) != 2 || !c.eat(':') || c.number(minute, 2) != 2) return std::nullopt;
  if (c.eat(':') && c.number(second, 2) != 2) return std::nullopt;
  c.skip_space();
  auto zone = zone_minutes(c);
  if (!zone) return std::nullopt;
  c.skip_space();
  if (!c.done()) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;

  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;
  if (weekday >= 0 &&
      std::chrono::weekday(sys_days(ymd)).c_encoding() != static_cast<unsigned>(weekday))
    return std::nullopt;

  int off = *zone;
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", year, month, day, hour,
                minute, second, sign, off / 60, off % 60);
  return std::string(buf);
}

Result<std::vector<Entry>> parse_multistatus(std::string_view body, std::string_view folder,
                                             std::string_view base_url) {
  auto root = xml::parse(body);
  if (!root) return std::unexpected(root.error());
  return entries_of(*root, folder, base_url);
}

Result<std::vector<Entry>> list(const WebDavClient& client, std::string_view path) {
  const std::string folder = listing_folder(path);
  auto answer =
      request(client, "PROPFIND", folder, {{"Depth", "1"}, {"Content-Type", "application/xml"}},
              std::string(kPropfindBody));
  if (!answer) return std::unexpected(answer.error());
  // The answer is parsed as it arrives; only the tree is held.
  xml::TreeBuilder tree;
  std::optional<Error> parse_error;
  while (true) {
    auto chunk = answer->next_chunk();
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) break;
    if (!parse_error) {
      if (auto fed = tree.feed(**chunk); !fed) parse_error = fed.error();
    }
  }
  if (parse_error) return std::unexpected(*parse_error);
  auto root = tree.finish();
  if (!root) return std::unexpected(root.error());
  return entries_of(*root, folder, client.base_url);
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
  return backend::read_body(*answer, cap);
}

Result<void> write(const WebDavClient& client, std::string_view path, std::string_view bytes) {
  return send_and_drop(client, "PUT", path, std::string(bytes));
}

Result<void> download(const WebDavClient& client, std::string_view path,
                      const std::string& local_path) {
  auto req = build_request(client, "GET", path);
  if (!req) return std::unexpected(req.error());
  auto answer = send_checked(backend::send_with_timeout(backend::shared_client(), std::move(*req)));
  if (!answer) return std::unexpected(answer.error());
  auto written = backend::stream_to_file(*answer, local_path);
  if (!written) return std::unexpected(written.error());
  return {};
}

Result<void> upload(const WebDavClient& client, std::string_view path,
                    const std::string& local_path) {
  auto source = backend::local_source(local_path);
  if (!source) return std::unexpected(source.error());
  auto req = build_request(client, "PUT", path);
  if (!req) return std::unexpected(req.error());
  auto body = backend::file_body(*source);
  if (!body) return std::unexpected(body.error());
  // The transport states the body's exact length as Content-Length.
  req->timeout = http::body_timeout(source->total());
  req->body = std::move(*body);
  auto answer = send_checked(backend::shared_client().send(std::move(*req)));
  if (!answer) return std::unexpected(answer.error());
  drain(*answer);
  return {};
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
