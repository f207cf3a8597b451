#include "extension/multistatus.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <string>

namespace vellora::ext {

namespace {

constexpr char kNsSeparator = '\x01';

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Expat hands names as "<namespace URI><separator><local name>" when the
// element has a namespace.
std::string_view local_name(const XML_Char* name) {
  std::string_view n(name);
  auto sep = n.rfind(kNsSeparator);
  return sep == std::string_view::npos ? n : n.substr(sep + 1);
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path part of an href: after a scheme and authority when there are
// some, before any query or fragment.
std::string_view href_path(std::string_view href, bool& relative) {
  relative = false;
  std::size_t i = 0;
  bool scheme = false;
  if (!href.empty() && std::isalpha(static_cast<unsigned char>(href[0]))) {
    i = 1;
    while (i < href.size() && (std::isalnum(static_cast<unsigned char>(href[i])) ||
                               href[i] == '+' || href[i] == '-' || href[i] == '.'))
      ++i;
    scheme = i < href.size() && href[i] == ':';
  }
  std::string_view rest = scheme ? href.substr(i + 1) : href;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto end = rest.find_first_of("/?#");
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  relative = !scheme && !rest.empty() && rest.front() != '/';
  return rest;
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      std::size_t start = in.front() == '/' ? 1 : 0;
      auto next = in.find('/', start);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

std::string resolve_relative(std::string_view request_path, std::string_view ref) {
  std::string merged;
  auto slash = request_path.rfind('/');
  if (slash == std::string_view::npos)
    merged = "/";
  else
    merged = std::string(request_path.substr(0, slash + 1));
  merged += ref;
  return remove_dot_segments(merged);
}

std::int64_t parse_length(std::string_view v) {
  std::string_view digits = v;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  for (char c : digits)
    if (c < '0' || c > '9') return 0;
  // Parse with the sign so that the most negative value is in range too.
  std::string text = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

struct Parser {
  std::string base_path;
  std::optional<std::string> request_path;
  std::vector<DavEntry> out;
  std::string text;
  std::string href;
  bool is_dir = false;
  std::int64_t size = 0;
  std::optional<SystemTime> modified;
  std::optional<std::string> etag;
  int depth = 0;
  bool root_checked = false;
  bool root_ok = false;

  std::string drive_path() const {
    bool relative = false;
    std::string path(href_path(href, relative));
    if (relative && request_path) path = resolve_relative(*request_path, path);
    if (path == base_path)
      path.clear();
    else if (path.size() > base_path.size() && path.starts_with(base_path) &&
             path[base_path.size()] == '/')
      path.erase(0, base_path.size());
    if (auto decoded = percent_decode(path)) path = std::move(*decoded);
    if (path.size() >= 2 && path.back() == '/') path.pop_back();
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    return path;
  }

  void start(std::string_view name) {
    if (!root_checked) {
      root_checked = true;
      root_ok = name == "multistatus";
    }
    ++depth;
    text.clear();
    if (name == "response") {
      href.clear();
      is_dir = false;
      size = 0;
      modified.reset();
      etag.reset();
    } else if (name == "collection") {
      is_dir = true;
    }
  }

  void end(std::string_view name) {
    --depth;
    std::string_view value = trim(text);
    if (name == "href") {
      href = std::string(value);
    } else if (name == "getcontentlength") {
      size = parse_length(value);
    } else if (name == "getlastmodified") {
      modified = parse_http_date(value);
    } else if (name == "getetag") {
      etag = value.empty() ? std::nullopt : std::optional<std::string>(std::string(value));
    } else if (name == "response") {
      out.push_back(DavEntry{drive_path(), is_dir, size, modified, etag});
    }
    text.clear();
  }

  static void on_start(void* self, const XML_Char* name, const XML_Char**) {
    static_cast<Parser*>(self)->start(local_name(name));
  }
  static void on_end(void* self, const XML_Char* name) {
    static_cast<Parser*>(self)->end(local_name(name));
  }
  static void on_text(void* self, const XML_Char* s, int len) {
    static_cast<Parser*>(self)->text.append(s, static_cast<std::size_t>(len));
  }
};

struct ExpatParser {
  XML_Parser p = XML_ParserCreateNS("UTF-8", kNsSeparator);
  ~ExpatParser() {
    if (p) XML_ParserFree(p);
  }
};

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (!valid_utf8(out)) return std::nullopt;
  return out;
}

std::optional<SystemTime> parse_http_date(std::string_view t) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  static constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu",
                                                            "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto number = [&](std::size_t& i, std::size_t min, std::size_t max) -> std::optional<int> {
    std::size_t start = i;
    int v = 0;
    while (i < t.size() && i - start < max && t[i] >= '0' && t[i] <= '9') v = v * 10 + (t[i++] - '0');
    if (i - start < min) return std::nullopt;
    return v;
  };
  auto literal = [&](std::size_t& i, std::string_view lit) {
    if (t.substr(i, lit.size()) != lit) return false;
    i += lit.size();
    return true;
  };
  std::size_t i = 0;
  bool day_ok = false;
  for (auto d : kDays)
    if (t.substr(0, 3) == d) day_ok = true;
  if (!day_ok) return std::nullopt;
  i = 3;
  if (!literal(i, ", ")) return std::nullopt;
  auto day = number(i, 1, 2);
  if (!day || !literal(i, " ")) return std::nullopt;
  int month = 0;
  for (std::size_t m = 0; m < kMonths.size(); ++m)
    if (t.substr(i, 3) == kMonths[m]) month = static_cast<int>(m) + 1;
  if (month == 0) return std::nullopt;
  i += 3;
  if (!literal(i, " ")) return std::nullopt;
  auto year = number(i, 4, 4);
  if (!year || !literal(i, " ")) return std::nullopt;
  auto hh = number(i, 2, 2);
  if (!hh || !literal(i, ":")) return std::nullopt;
  auto mm = number(i, 2, 2);
  if (!mm || !literal(i, ":")) return std::nullopt;
  auto ss = number(i, 2, 2);
  if (!ss || !literal(i, " ")) return std::nullopt;
  std::string_view zone = t.substr(i);
  if (zone != "GMT" && zone != "UTC") return std::nullopt;
  if (*hh > 23 || *mm > 59 || *ss > 59) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(*year),
                                  std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(*day))};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(*hh) + std::chrono::minutes(*mm) +
         std::chrono::seconds(*ss);
}

Result<std::vector<DavEntry>> parse_multistatus(std::string_view body, std::string_view base_path,
                                                std::optional<std::string_view> request_path) {
  Parser parser;
  parser.base_path = std::string(base_path);
  if (parser.base_path.ends_with('/')) parser.base_path.pop_back();
  if (request_path) parser.request_path = std::string(*request_path);

  ExpatParser xml;
  if (!xml.p) return std::unexpected(Error::bad_response("out of memory"));
  XML_SetUserData(xml.p, &parser);
  XML_SetElementHandler(xml.p, &Parser::on_start, &Parser::on_end);
  XML_SetCharacterDataHandler(xml.p, &Parser::on_text);

  // Expat takes an int length; feed large bodies in pieces.
  constexpr std::size_t kPiece = 1 << 20;
  std::size_t pos = 0;
  do {
    std::size_t n = std::min(kPiece, body.size() - pos);
    bool last = pos + n == body.size();
    if (XML_Parse(xml.p, body.data() + pos, static_cast<int>(n), last) != XML_STATUS_OK) {
      return std::unexpected(Error::bad_response(
          std::string("multistatus not well-formed: ") + XML_ErrorString(XML_GetErrorCode(xml.p)) +
          " at line " + std::to_string(XML_GetCurrentLineNumber(xml.p))));
    }
    pos += n;
  } while (pos < body.size());

  if (!parser.root_ok)
    return std::unexpected(Error::bad_response("the answer is not a multistatus document"));
  return std::move(parser.out);
}

}  // namespace vellora::ext
