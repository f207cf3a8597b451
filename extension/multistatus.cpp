/*
 * Turns the XML body of a PROPFIND answer into entries, using callbacks from an XML reader. Text
 * collects in one buffer, and each closing tag stores that buffer in a field of the response being
 * read, if the tag is one it knows. The closing response tag builds an entry from those fields;
 * its href is split, resolved, stripped of the base path and decoded, in that order. The entries
 * are handed out after the whole body was read without a fault and its root element proved to be a
 * multistatus.
 */
#include "extension/multistatus.h"

#include <cctype>
#include <charconv>
#include <string>

#include "src/base/http_date.h"
#include "src/base/percent.h"
#include "src/base/text.h"
#include "src/base/xml.h"

namespace vellora::ext {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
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
    // The leading word is a scheme only when a colon ends it: "a/b:c" stops at the slash and stays
    // a path.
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
  // Moves one segment at a time from `in` to `out`. For "/a/b/../c", `out` grows to "/a/b", the
  // ".." cuts it back to "/a", and "/c" makes it "/a/c".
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
      // Takes the last segment together with its slash. With `out` already empty nothing is lost,
      // so surplus ".." segments stop at the root.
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

// Everything after the last slash of the request path is replaced: "a.txt" against "/t/docs/"
// gives "/t/docs/a.txt", but against "/t/docs" it gives "/t/a.txt".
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

// Gives 0 for whatever is not a whole number that fits 64 bits: empty text, "12a" or too many
// digits. A leading plus is dropped first because std::from_chars does not accept one.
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

// Percent-decodes an href path; none when an escape is malformed or the
// result is not UTF-8.
std::optional<std::string> decode_path(std::string_view text) {
  auto out = percent::decode(text);
  if (!out || !text::is_valid_utf8(*out)) return std::nullopt;
  return out;
}

struct Parser final : xml::Handler {
  std::string base_path;
  std::optional<std::string> request_path;
  std::vector<DavEntry> out;
  std::string text_;
  std::string href;
  bool is_dir = false;
  std::int64_t size = 0;
  std::optional<SystemTime> modified;
  std::optional<std::string> etag;
  int depth = 0;
  bool root_checked = false;
  bool root_ok = false;

  // Works from the href of the response being read, so it must run before the next response clears
  // it.
  std::string drive_path() const {
    bool relative = false;
    std::string path(href_path(href, relative));
    if (relative && request_path) path = resolve_relative(*request_path, path);
    // Compared while still percent-encoded, the form base_path has too. The slash test keeps a
    // sibling out: base "/t" matches "/t/a" but not "/tx/a".
    if (path == base_path)
      path.clear();
    else if (path.size() > base_path.size() && path.starts_with(base_path) &&
             path[base_path.size()] == '/')
      path.erase(0, base_path.size());
    // A path that cannot be decoded stays in its encoded form, so its entry is kept rather than
    // lost.
    if (auto decoded = decode_path(path)) path = std::move(*decoded);
    // Folders often come with a trailing slash; one is dropped so that "/docs/" and "/docs" give
    // the same path. The size test spares the root.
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
    // Text before a child element is discarded here, so a value is what stood between the last tag
    // and the closing one.
    text_.clear();
    // Without this reset a response that lacks a property would inherit it from the response
    // before.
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
    std::string_view value = trim(text_);
    if (name == "href") {
      href = std::string(value);
    } else if (name == "getcontentlength") {
      size = parse_length(value);
    } else if (name == "getlastmodified") {
      modified = http_date::parse(value);
    } else if (name == "getetag") {
      etag = value.empty() ? std::nullopt : std::optional<std::string>(std::string(value));
    } else if (name == "response") {
      // Built at the closing tag, so the order of href and properties inside the response does not
      // matter.
      out.push_back(DavEntry{drive_path(), is_dir, size, modified, etag});
    }
    text_.clear();
  }

  void start_element(std::string_view, std::string_view name,
                     const std::vector<xml::Attribute>&) override {
    start(name);
  }
  void end_element(std::string_view, std::string_view name) override { end(name); }
  // Appends, since an XML reader may deliver one run of text in several pieces.
  void text(std::string_view data) override { text_.append(data); }
};

}  // namespace

Result<std::vector<DavEntry>> parse_multistatus(std::string_view body, std::string_view base_path,
                                                std::optional<std::string_view> request_path) {
  Parser parser;
  parser.base_path = std::string(base_path);
  // drive_path looks for the slash after the base itself, so the base is held without one; a base
  // of "/" becomes empty and strips nothing.
  if (parser.base_path.ends_with('/')) parser.base_path.pop_back();
  if (request_path) parser.request_path = std::string(*request_path);

  xml::Parser reader(parser);
  if (!reader.finish(body)) {
    const xml::Fault& f = *reader.fault();
    if (f.kind == xml::Fault::Kind::no_parser)
      return std::unexpected(Error::bad_response("out of memory"));
    return std::unexpected(Error::bad_response("multistatus not well-formed: " + f.reason +
                                               " at line " + std::to_string(f.line)));
  }

  // Well-formed XML of another kind would otherwise pass for an empty folder.
  if (!parser.root_ok)
    return std::unexpected(Error::bad_response("the answer is not a multistatus document"));
  return std::move(parser.out);
}

}  // namespace vellora::ext
