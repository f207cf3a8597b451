#include "src/base/html_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "src/base/text.h"

namespace vellora::html {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Position of needle in hay from `from` on, ASCII case ignored.
std::size_t ifind(std::string_view hay, std::string_view needle, std::size_t from = 0) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && lower(hay[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

// The start of an element named name ("<name>" or "<name ..."), from `from` on.
std::size_t find_open(std::string_view body, std::string_view name, std::size_t from = 0) {
  const std::string open = "<" + std::string(name);
  for (std::size_t at = ifind(body, open, from); at != std::string_view::npos;
       at = ifind(body, open, at + 1)) {
    const std::size_t after = at + open.size();
    if (after >= body.size()) return std::string_view::npos;
    const char c = body[after];
    if (c == '>' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '/') return at;
  }
  return std::string_view::npos;
}

// The markup inside the first element named name, none when it is missing
// or not closed.
std::optional<std::string_view> element_inner(std::string_view body, std::string_view name) {
  const std::size_t at = find_open(body, name);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = body.find('>', at);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t end = ifind(body, "</" + std::string(name), start + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return body.substr(start + 1, end - start - 1);
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

struct Entity {
  std::string_view name;
  std::uint32_t cp;
};
constexpr std::array<Entity, 6> kEntities{{
    {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"nbsp", ' '},
}};

// The longest entity this knows, "&#x10FFFF;" or a name, in bytes.
constexpr std::size_t kEntityMax = 11;

// Decodes the entity at text[i] == '&' into out; answers the bytes it used,
// 0 when it is not one this knows (the '&' then stays as written). Looks no
// further than an entity can reach, so that a text of '&'s costs linear time.
std::size_t decode_entity(std::string_view text, std::size_t i, std::string& out) {
  const std::size_t semi = text.substr(0, std::min(text.size(), i + kEntityMax)).find(';', i);
  if (semi == std::string_view::npos) return 0;
  std::string_view name = text.substr(i + 1, semi - i - 1);
  if (name.size() > 1 && name[0] == '#') {
    std::uint32_t cp = 0;
    const bool hex = name[1] == 'x' || name[1] == 'X';
    std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return 0;
    for (char c : digits) {
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (hex && lower(c) >= 'a' && lower(c) <= 'f') d = lower(c) - 'a' + 10;
      if (d < 0 || cp > 0x10FFFF) return 0;
      cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
    }
    append_utf8(out, cp);
    return semi - i + 1;
  }
  for (const auto& e : kEntities) {
    if (e.name == name) {
      append_utf8(out, e.cp);
      return semi - i + 1;
    }
  }
  return 0;
}

// The text of a piece of markup: tags dropped (each one a word break), the
// insides of scripts, styles and comments dropped, entities decoded.
std::string strip_tags(std::string_view markup) {
  std::string out;
  std::size_t i = 0;
  while (i < markup.size()) {
    const char c = markup[i];
    if (c == '<') {
      if (markup.substr(i, 4) == "<!--") {
        const std::size_t end = markup.find("-->", i + 4);
        i = end == std::string_view::npos ? markup.size() : end + 3;
      } else {
        std::size_t end = markup.find('>', i);
        if (end == std::string_view::npos) break;
        for (std::string_view skipped : {std::string_view("script"), std::string_view("style")}) {
          if (find_open(markup.substr(i, end + 1 - i), skipped) == 0) {
            const std::size_t close = ifind(markup, "</" + std::string(skipped), end);
            end = close == std::string_view::npos ? markup.size() - 1 : markup.find('>', close);
            if (end == std::string_view::npos) end = markup.size() - 1;
          }
        }
        i = end + 1;
      }
      out += ' ';
    } else if (c == '&') {
      const std::size_t used = decode_entity(markup, i, out);
      if (used == 0) out += c;
      i += used == 0 ? 1 : used;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// Runs of Unicode white space become one space; none at the ends.
std::string collapse_space(std::string_view text) {
  std::string out;
  bool pending = false;
  std::size_t i = 0;
  while (i < text.size()) {
    if (const std::size_t n = text::white_space_at(text.substr(i)); n > 0) {
      pending = !out.empty();
      i += n;
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out += text[i++];
  }
  return out;
}

// At most max characters (code points), cut at a character boundary, with
// "…" marking a cut.
std::string limit(std::string text, std::size_t max) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == max) {
      text.resize(static_cast<std::size_t>(text::trim_end(std::string_view(text).substr(0, i)).size()));
      return text + "\u2026";
    }
    ++chars;
  }
  return text;
}

std::string readable(std::string_view markup) { return collapse_space(strip_tags(markup)); }

}  // namespace

bool looks_like_page(std::string_view body) {
  std::string_view rest = body.substr(0, kPageReadMax);
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);  // a byte-order mark
  // What may come before the root element: declarations and comments.
  for (;;) {
    rest = text::trim(rest);
    if (!rest.starts_with('<')) return false;  // plain text, JSON
    std::string_view end_mark;
    if (rest.starts_with("<?")) end_mark = "?>";
    else if (rest.starts_with("<!--")) end_mark = "-->";
    else if (ifind(rest.substr(0, 14), "<!doctype html") == 0) return true;
    else if (rest.starts_with("<!")) end_mark = ">";
    else break;
    const std::size_t end = rest.find(end_mark, 2);
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end + end_mark.size());
  }
  // The root: XML that merely holds a <title> or <body> is not a page.
  constexpr std::string_view kRoot = "<html";
  return ifind(rest.substr(0, kRoot.size()), kRoot) == 0 &&
         find_open(rest.substr(0, kRoot.size() + 1), "html") == 0;
}

std::optional<std::string> page_text(std::string_view body, bool html_by_type) {
  body = body.substr(0, kPageReadMax);
  if (!html_by_type && !looks_like_page(body)) return std::nullopt;
  if (auto title = element_inner(body, "title")) {
    if (std::string t = readable(*title); !t.empty()) return limit(std::move(t), kPageTextMax);
  }
  // The first heading of the page, whatever its level.
  std::optional<std::pair<std::size_t, std::string>> first;
  for (std::string_view h : {"h1", "h2", "h3", "h4", "h5", "h6"}) {
    const std::size_t at = find_open(body, h);
    if (at == std::string_view::npos || (first && first->first < at)) continue;
    if (auto heading = element_inner(body.substr(at), h)) {
      if (std::string t = readable(*heading); !t.empty()) first.emplace(at, std::move(t));
    }
  }
  if (first) return limit(std::move(first->second), kPageTextMax);
  std::string_view inside = body;
  if (auto b = element_inner(body, "body")) inside = *b;
  return limit(readable(inside), kPageTextMax);
}

}  // namespace vellora::html
