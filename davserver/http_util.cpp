/*
 * Cuts the path out of a request target or Destination header, decodes and checks it below the
 * server's prefix, and escapes paths back into hrefs; the rest judges range, entity-tag and
 * authority values. Raw paths take two steps: target_path or destination_path strips origin and
 * query but leaves the escapes in, then resolve_path decodes. The path helpers further down work
 * on decoded paths, which make_href escapes again. No state is kept between calls, and malformed
 * input is reported through the result, as none, false or an outcome.
 */
#include "davserver/http_util.h"

#include <algorithm>
#include <charconv>

#include "src/base/percent.h"

namespace vellora::dav {
namespace {

// The prefix must already be lower-case, since only s is folded before the comparison.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && lower_ascii(s.substr(0, prefix.size())) == prefix;
}

// Strips "scheme://authority" from an absolute URL; none when s is not one.
std::optional<std::string_view> strip_origin(std::string_view s) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!starts_with_ci(s, scheme)) continue;
    std::string_view rest = s.substr(scheme.size());
    std::size_t slash = rest.find_first_of("/?");
    // An origin with nothing after it is still a URL, so it gives an empty view rather than none;
    // target_path turns that into "/".
    if (slash == std::string_view::npos) return std::string_view{};
    return rest.substr(slash);
  }
  return std::nullopt;
}

// Takes decimal digits only and needs the whole text to be consumed: "12x", "+5", " 5", an empty
// text and a value beyond 64 bits all give none.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Folds A to Z only, whatever the locale, so the bytes of UTF-8 text pass through unchanged.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The result is a view into s and lives only as long as the text behind it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::string> target_path(std::string_view target) {
  if (target == "*") return std::string("*");
  std::string_view rest = target;
  if (rest.empty() || rest.front() != '/') {
    auto stripped = strip_origin(rest);
    if (!stripped) return std::nullopt;
    rest = *stripped;
  }
  rest = rest.substr(0, rest.find('?'));
  if (rest.empty()) return std::string("/");
  return std::string(rest);
}

std::vector<std::string> prefix_segments(std::string_view prefix) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // Running to i == size() lets the last segment end at the end of the text; after a closing "/"
  // that round finds j == i and adds nothing.
  while (i <= prefix.size()) {
    std::size_t j = prefix.find('/', i);
    if (j == std::string_view::npos) j = prefix.size();
    if (j > i) out.emplace_back(prefix.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// With prefix {"tok"}, "/tok/a%20b//c/" gives "/a b/c", and "/tok" alone gives "/".
ResolvedPath resolve_path(std::string_view raw_path, const std::vector<std::string>& prefix) {
  using Outcome = ResolvedPath::Outcome;
  std::vector<std::string> segments;
  std::size_t i = 0;
  while (i <= raw_path.size()) {
    std::size_t j = raw_path.find('/', i);
    if (j == std::string_view::npos) j = raw_path.size();
    if (j > i) {
      // Splitting comes before decoding, so an escaped "%2F" stays inside its segment and is
      // refused below instead of acting as a separator.
      auto decoded = percent::decode(raw_path.substr(i, j - i));
      if (!decoded) return {Outcome::bad_request, {}};
      if (!decoded->empty()) segments.push_back(std::move(*decoded));
    }
    i = j + 1;
  }
  // The prefix is compared before the remaining segments are checked, so a path elsewhere counts
  // as outside_prefix even if it also holds "..".
  if (segments.size() < prefix.size()) return {Outcome::outside_prefix, {}};
  for (std::size_t k = 0; k < prefix.size(); ++k)
    if (segments[k] != prefix[k]) return {Outcome::outside_prefix, {}};
  std::string path;
  for (std::size_t k = prefix.size(); k < segments.size(); ++k) {
    const std::string& s = segments[k];
    // Checked on the decoded text, so "%2e%2e" is refused just like "..".
    if (s == "." || s == ".." || s.find('\0') != std::string::npos ||
        s.find('/') != std::string::npos)
      return {Outcome::bad_request, {}};
    path += '/';
    path += s;
  }
  if (path.empty()) path = "/";
  return {Outcome::ok, std::move(path)};
}

std::optional<std::string> destination_path(std::string_view header) {
  header = trim(header);
  if (header.empty()) return std::nullopt;
  auto path = target_path(header);
  // "*" passes target_path but names no path to write to.
  if (!path || *path == "*") return std::nullopt;
  return path;
}

namespace {
// "Host:port" as lower-case host and port (80 when left out); none when the
// port is not a number.
std::optional<std::pair<std::string, std::uint64_t>> split_authority(std::string_view a) {
  std::size_t at = a.rfind('@');
  if (at != std::string_view::npos) a.remove_prefix(at + 1);
  // A colon inside an IPv6 literal is not a port separator: "[::1]" has its last colon before the
  // bracket and keeps port 80, while "[::1]:8080" splits after it. "host:" has an empty port and
  // gives none.
  std::size_t colon = a.rfind(':');
  std::size_t bracket = a.rfind(']');
  std::uint64_t port = 80;
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    auto p = parse_u64(a.substr(colon + 1));
    if (!p) return std::nullopt;
    port = *p;
    a = a.substr(0, colon);
  }
  return std::pair{lower_ascii(a), port};
}

bool is_loopback_host(std::string_view h) {
  return h == "localhost" || h == "127.0.0.1" || h == "[::1]";
}
}  // namespace

bool destination_is_local(std::string_view header, const std::optional<std::string>& host) {
  header = trim(header);
  if (header.starts_with('/')) return true;
  std::string_view rest;
  for (std::string_view scheme : {"http://", "https://"})
    if (starts_with_ci(header, scheme)) rest = header.substr(scheme.size());
  // Still empty when the scheme is another one or nothing follows it.
  if (rest.empty()) return false;
  auto dest = split_authority(rest.substr(0, rest.find_first_of("/?#")));
  if (!dest) return false;
  if (!host) return is_loopback_host(dest->first);
  auto own = split_authority(trim(*host));
  if (!own) return false;
  if (*dest == *own) return true;
  return dest->second == own->second && is_loopback_host(dest->first) &&
         is_loopback_host(own->first);
}

// Expects a decoded segment: "%" is escaped too, so passing one that is already escaped would
// encode it twice.
std::string encode_segment(std::string_view segment) {
  static constexpr percent::Keep kKeep = percent::kUnreserved.with("!$'()*,=:@");
  return percent::encode(segment, kKeep);
}

std::string make_href(const std::vector<std::string>& prefix, std::string_view path,
                      bool collection) {
  std::string out;
  for (const auto& s : prefix) out += "/" + encode_segment(s);
  // prefix_segments serves here as a plain splitter; "/" has no segments, so the root without a
  // prefix becomes "/" through the next line.
  for (const auto& s : prefix_segments(path)) out += "/" + encode_segment(s);
  if (collection || out.empty()) out += '/';
  return out;
}

// Closing slashes are ignored: "/a/b/" gives "/a". The root is its own parent.
std::string parent_path(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Empty for a path that ends in "/", the root included. The result is a view into path.
std::string_view last_segment(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string child_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

bool path_within(std::string_view path, std::string_view ancestor) {
  if (ancestor == "/") return true;
  if (path.size() < ancestor.size() || path.substr(0, ancestor.size()) != ancestor) return false;
  // The next character must be a separator, so "/ab" is not within "/a" although the text begins
  // with it. Any ancestor but the root is therefore expected without a closing slash.
  return path.size() == ancestor.size() || path[ancestor.size()] == '/';
}

RangeRequest parse_range(std::string_view header, std::uint64_t len) {
  using Outcome = RangeRequest::Outcome;
  header = trim(header);
  if (!starts_with_ci(header, "bytes=")) return {};
  std::string_view byte_range = trim(header.substr(6));
  if (byte_range.find(',') != std::string_view::npos) return {};
  std::size_t dash = byte_range.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view a = trim(byte_range.substr(0, dash));
  std::string_view b = trim(byte_range.substr(dash + 1));
  // A suffix range counts from the end: "bytes=-30" of 100 bytes gives 70 to 99, and "bytes=-500"
  // gives 0 to 99.
  if (a.empty()) {
    auto n = parse_u64(b);
    if (!n) return {};
    if (*n == 0 || len == 0) return {Outcome::unsatisfiable, 0, 0};
    return {Outcome::partial, len > *n ? len - *n : 0, len - 1};
  }
  auto first = parse_u64(a);
  if (!first) return {};
  std::uint64_t last = len == 0 ? 0 : len - 1;
  if (!b.empty()) {
    auto l = parse_u64(b);
    // Compared before clamping, so "5-2" is malformed and yields the whole resource, while
    // "90-200" of 100 bytes becomes 90 to 99.
    if (!l || *l < *first) return {};
    last = std::min(*l, last);
  }
  // An empty resource ends here for every first position, so the placeholder last of 0 is never
  // returned as a range.
  if (*first >= len) return {Outcome::unsatisfiable, 0, 0};
  return {Outcome::partial, *first, last};
}

bool etag_list_matches(std::string_view header, std::string_view etag, bool weak) {
  header = trim(header);
  if (header == "*") return true;
  bool ours_weak = etag.starts_with("W/");
  // The opaque part keeps its quotes, as does each tag cut from the list, so the two compare
  // directly.
  std::string_view ours = ours_weak ? etag.substr(2) : etag;
  std::size_t i = 0;
  while (i < header.size()) {
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t' || header[i] == ','))
      ++i;
    if (i >= header.size()) break;
    bool tag_weak = false;
    if (header.substr(i, 2) == "W/") {
      tag_weak = true;
      i += 2;
    }
    // Tags before the malformed spot have already been compared, so an earlier match still counts.
    if (i >= header.size() || header[i] != '"') return false;  // malformed list
    std::size_t close = header.find('"', i + 1);
    if (close == std::string_view::npos) return false;
    std::string_view tag = header.substr(i, close - i + 1);
    i = close + 1;
    // A tag with equal text that fails strong comparison does not end the search; a later strong
    // one can still match.
    if (tag != ours) continue;
    if (weak || (!tag_weak && !ours_weak)) return true;
  }
  return false;
}

std::string_view content_type_for(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"txt", "text/plain"},        {"html", "text/html"},          {"htm", "text/html"},
      {"css", "text/css"},          {"csv", "text/csv"},            {"md", "text/markdown"},
      {"js", "text/javascript"},    {"json", "application/json"},   {"xml", "application/xml"},
      {"pdf", "application/pdf"},   {"zip", "application/zip"},     {"gz", "application/gzip"},
      {"png", "image/png"},         {"jpg", "image/jpeg"},          {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"webp", "image/webp"},         {"svg", "image/svg+xml"},
      {"heic", "image/heic"},       {"mp3", "audio/mpeg"},          {"m4a", "audio/mp4"},
      {"wav", "audio/wav"},         {"mp4", "video/mp4"},           {"mov", "video/quicktime"},
  };
  std::size_t dot = name.rfind('.');
  // Only the text after the last dot counts: "a.tar.gz" is looked up as "gz", and "name." has no
  // extension and falls through to the default.
  if (dot != std::string_view::npos && dot + 1 < name.size()) {
    std::string ext = lower_ascii(name.substr(dot + 1));
    for (const auto& [e, type] : kTypes)
      if (ext == e) return type;
  }
  return "application/octet-stream";
}

}  // namespace vellora::dav
