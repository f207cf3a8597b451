// A streaming, type-directed JSON reader. Each record reader walks the text
// once and stops at the first problem, reporting it where it stopped, the way
// the files written by earlier versions expect to be diagnosed.
#include "src/config/json_reader.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

namespace vellora::json {
namespace {

// A failure with its place in the text. Errors made by custom() start without one, and
// Reader::fix() fills it in later, when the cursor has reached the spot to report.
struct ReadError {
  std::string message;
  std::size_t line = 0;  // 0: not placed yet
  std::size_t column = 0;

  std::string text(bool with_position) const {
    if (!with_position || line == 0) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
  }
};

template <class T>
using R = std::expected<T, ReadError>;

// A number as the reader found it.
struct Number {
  // Tells which one of u, i and f holds the value; the other two stay 0.
  enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  std::string unexpected() const {
    switch (kind) {
      case Kind::Unsigned:
        return "integer `" + std::to_string(u) + "`";
      case Kind::Signed:
        return "integer `" + std::to_string(i) + "`";
      case Kind::Float: {
        if (std::isnan(f)) return "floating point `NaN`";
        if (std::isinf(f)) return f > 0 ? "floating point `inf`" : "floating point `-inf`";
        // The shortest form of a double fits easily in 64 characters, so the error code is not
        // examined.
        char buf[64];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
        std::string s(buf, end);
        // The shortest form of 2.0 is "2", which would read as an integer in the message, so it
        // becomes "2.0". A form such as "1e+300" already shows that it is a float.
        if (s.find_first_of(".e") == std::string::npos) s += ".0";
        return "floating point `" + s + "`";
      }
    }
    return {};
  }
};

}  // namespace

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

namespace {

ReadError custom(std::string message) { return ReadError{std::move(message)}; }

ReadError invalid_type(const std::string& found, std::string_view expected) {
  return custom("invalid type: " + found + ", expected " + std::string(expected));
}

// A cursor over text that the caller must keep alive. The typed reads skip leading white space,
// look at one character to choose a path, and on success leave the cursor just behind the value.
// There is no going back: after an error the cursor stays where reading stopped, and that spot is
// often the place reported.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // --- positions -----------------------------------------------------------
  ReadError at(std::size_t index, std::string message) const {
    ReadError e{std::move(message), 1, 0};
    for (std::size_t k = 0; k < index && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++e.line;
        e.column = 0;
      } else {
        ++e.column;
      }
    }
    return e;
  }
  // Places the error at the last byte consumed; use it after next() or eat() took the offending
  // character.
  ReadError error(std::string message) const { return at(i_, std::move(message)); }
  // Places the error at the byte just looked at but not consumed, or at the end of the text when
  // nothing is left.
  ReadError peek_error(std::string message) const {
    return at(std::min(s_.size(), i_ + 1), std::move(message));
  }
  // Errors made without a place get the place where reading stopped.
  ReadError fix(ReadError e) const {
    // An error that has a place keeps it, so passing it through here several times on the way out
    // is harmless.
    if (e.line != 0) return e;
    return error(std::move(e.message));
  }

  // --- scanning -------------------------------------------------------------
  std::optional<char> ws() {
    // Returns the first other character without consuming it, so callers can branch on it and must
    // still call eat().
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++i_;
    }
    return std::nullopt;
  }
  std::optional<char> peek() const {
    if (i_ < s_.size()) return s_[i_];
    return std::nullopt;
  }
  // Has no bounds check: call it only after peek() or ws() has returned a character.
  void eat() { ++i_; }
  std::optional<char> next() {
    if (i_ < s_.size()) return s_[i_++];
    return std::nullopt;
  }

  // Takes what follows the first letter, "ull" for null, as the caller has eaten that letter. It
  // does not look beyond the word: in "nullx" the x is refused by whatever is read next.
  R<void> ident(std::string_view rest) {
    for (char want : rest) {
      auto c = next();
      if (!c) return std::unexpected(error("EOF while parsing a value"));
      if (*c != want) return std::unexpected(error("expected ident"));
    }
    return {};
  }

  // After the opening quote.
  R<std::string> string_body() {
    // Bytes outside escapes are copied unchanged, and whether they form valid UTF-8 is not checked
    // here.
    std::string out;
    for (;;) {
      auto c = next();
      if (!c) return std::unexpected(error("EOF while parsing a string"));
      unsigned char b = static_cast<unsigned char>(*c);
      if (b == '"') return out;
      // A raw line break or tab inside a string ends up here; JSON allows them only as escapes.
      if (b < 0x20)
        return std::unexpected(
            error("control character (\\u0000-\\u001F) found while parsing a string"));
      if (b != '\\') {
        out.push_back(*c);
        continue;
      }
      auto e = next();
      if (!e) return std::unexpected(error("EOF while parsing a string"));
      switch (*e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto hi = hex4();
          if (!hi) return std::unexpected(hi.error());
          std::uint32_t cp = *hi;
          // The second half of a surrogate pair cannot come first.
          if (cp >= 0xDC00 && cp <= 0xDFFF)
            return std::unexpected(error("lone leading surrogate in hex escape"));
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // Both characters are taken before either is tested, so the error is placed behind the
            // pair, not between its halves.
            auto b1 = next();
            auto b2 = next();
            if (!b1 || !b2 || *b1 != '\\' || *b2 != 'u')
              return std::unexpected(error("unexpected end of hex escape"));
            auto lo = hex4();
            if (!lo) return std::unexpected(lo.error());
            if (*lo < 0xDC00 || *lo > 0xDFFF)
              return std::unexpected(error("lone leading surrogate in hex escape"));
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return std::unexpected(error("invalid escape"));
      }
    }
  }

  R<std::uint32_t> hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      auto c = next();
      if (!c) return std::unexpected(error("EOF while parsing a string"));
      char ch = *c;
      int d;
      if (ch >= '0' && ch <= '9')
        d = ch - '0';
      else if (ch >= 'a' && ch <= 'f')
        d = ch - 'a' + 10;
      else if (ch >= 'A' && ch <= 'F')
        d = ch - 'A' + 10;
      else
        return std::unexpected(error("invalid escape"));
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
  }

  // Writes one to four bytes depending on the size of cp: 0xE9 becomes C3 A9. Surrogates do not
  // get here, since string_body() has joined or refused them.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // At the first digit (the sign, if any, already eaten).
  R<Number> number(bool positive) {
    // The sign lies before start, so digits below holds the magnitude alone and positive decides
    // the sign at the end.
    std::size_t start = i_;
    auto c = peek();
    if (!c) return std::unexpected(error("invalid number"));
    if (*c == '0') {
      eat();
      // A zero may be followed by a fraction or an exponent but not by another digit, so "012" is
      // refused.
      if (auto d = peek(); d && *d >= '0' && *d <= '9')
        return std::unexpected(peek_error("invalid number"));
    } else if (*c >= '1' && *c <= '9') {
      while (auto d = peek()) {
        if (*d < '0' || *d > '9') break;
        eat();
      }
    } else {
      // Consumed first so that the error points at the character that is not a digit, as in "-x".
      eat();
      return std::unexpected(error("invalid number"));
    }
    bool is_float = false;
    if (auto d = peek(); d && *d == '.') {
      is_float = true;
      eat();
      bool any = false;
      while (auto e = peek()) {
        if (*e < '0' || *e > '9') break;
        eat();
        any = true;
      }
      // A point needs a digit behind it. "1." at the end of the text is reported as an early end,
      // "1.x" as an invalid number.
      if (!any) {
        if (!peek()) return std::unexpected(error("EOF while parsing a value"));
        return std::unexpected(peek_error("invalid number"));
      }
    }
    if (auto d = peek(); d && (*d == 'e' || *d == 'E')) {
      is_float = true;
      eat();
      // The sign is optional, but "1e+" without a digit still fails below.
      if (auto e = peek(); e && (*e == '+' || *e == '-')) eat();
      bool any = false;
      while (auto e = peek()) {
        if (*e < '0' || *e > '9') break;
        eat();
        any = true;
      }
      if (!any) {
        if (!peek()) return std::unexpected(error("EOF while parsing a value"));
        return std::unexpected(peek_error("invalid number"));
      }
    }
    std::string_view digits = s_.substr(start, i_ - start);
    Number n;
    // An integer too large for its 64-bit type is not an error: it falls through and is read as a
    // float, as 18446744073709551616 is.
    if (!is_float) {
      std::uint64_t u = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
      if (ec == std::errc()) {
        if (positive) {
          n.kind = Number::Kind::Unsigned;
          n.u = u;
          return n;
        }
        // -0 is a float, as the writer of these files reads it.
        if (u != 0 && u <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
          n.kind = Number::Kind::Signed;
          // Negates in unsigned arithmetic, where wrapping is defined. For 5 this is 2^64 - 5,
          // which converts to -5; for 2^63 it gives INT64_MIN, which negating a signed value could
          // not reach without overflow.
          n.i = static_cast<std::int64_t>(0 - u);
          return n;
        }
      }
    }
    double f = 0;
    // from_chars ignores the locale, so the decimal point is read the same everywhere. A value
    // such as 1e400 is refused and does not become infinity.
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), f);
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && std::isinf(f)))
      return std::unexpected(error("number out of range"));
    n.kind = Number::Kind::Float;
    n.f = positive ? f : -f;
    return n;
  }

  // The found value for an invalid-type message, consuming scalars as the
  // reader would; containers are not consumed.
  ReadError invalid(std::string_view expected) {
    // Expects the cursor at the first character of the value. A scalar that is itself malformed
    // returns its syntax error in place of the type error, so "nul" is reported as a broken word.
    auto c = peek();
    ReadError e;
    if (!c) return fix(peek_error("expected value"));
    switch (*c) {
      case 'n': {
        eat();
        if (auto r = ident("ull"); !r) return r.error();
        e = invalid_type("null", expected);
        break;
      }
      case 't': {
        eat();
        if (auto r = ident("rue"); !r) return r.error();
        e = invalid_type("boolean `true`", expected);
        break;
      }
      case 'f': {
        eat();
        if (auto r = ident("alse"); !r) return r.error();
        e = invalid_type("boolean `false`", expected);
        break;
      }
      case '-': {
        eat();
        auto n = number(false);
        if (!n) return n.error();
        e = invalid_type(n->unexpected(), expected);
        break;
      }
      case '"': {
        eat();
        auto s = string_body();
        if (!s) return s.error();
        e = invalid_type("string " + debug_quote(*s), expected);
        break;
      }
      case '[':
        // The bracket stays unread, so the place reported lies before the container, while for
        // scalars it lies behind the value.
        e = invalid_type("sequence", expected);
        break;
      case '{':
        e = invalid_type("map", expected);
        break;
      default:
        if (*c >= '0' && *c <= '9') {
          auto n = number(true);
          if (!n) return n.error();
          e = invalid_type(n->unexpected(), expected);
          break;
        }
        return peek_error("expected value");
    }
    return fix(std::move(e));
  }

  // --- typed reads ----------------------------------------------------------
  R<std::string> str(std::string_view expected = "a string") {
    // The expected text is used just for the message on a value of another type; it does not
    // change what is accepted.
    auto c = ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    if (*c != '"') return std::unexpected(invalid(expected));
    eat();
    auto s = string_body();
    if (!s) return std::unexpected(fix(s.error()));
    return s;
  }

  // Accepts whole numbers from 0 to 4294967295. A number outside that range is an invalid value,
  // while 1.0 and -0, which number() reads as floats, are an invalid type.
  R<std::uint32_t> u32() {
    auto c = ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    Number n;
    if (*c == '-') {
      eat();
      auto r = number(false);
      if (!r) return std::unexpected(r.error());
      n = *r;
    } else if (*c >= '0' && *c <= '9') {
      auto r = number(true);
      if (!r) return std::unexpected(r.error());
      n = *r;
    } else {
      return std::unexpected(invalid("u32"));
    }
    switch (n.kind) {
      case Number::Kind::Unsigned:
        if (n.u <= UINT32_MAX) return static_cast<std::uint32_t>(n.u);
        return std::unexpected(fix(custom("invalid value: " + n.unexpected() + ", expected u32")));
      case Number::Kind::Signed:
        return std::unexpected(fix(custom("invalid value: " + n.unexpected() + ", expected u32")));
      case Number::Kind::Float:
        return std::unexpected(fix(invalid_type(n.unexpected(), "u32")));
    }
    return 0u;
  }

  // Skips one value of any kind, checking its syntax.
  R<void> ignore(int depth = 0) {
    // Each nested container is one more call, so the limit keeps deeply nested text from
    // exhausting the stack. The outermost value has depth 0, and a value at depth 129 is refused.
    if (depth > 128) return std::unexpected(error("recursion limit exceeded"));
    auto c = ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    switch (*c) {
      case 'n':
        eat();
        return ident("ull");
      case 't':
        eat();
        return ident("rue");
      case 'f':
        eat();
        return ident("alse");
      case '"': {
        eat();
        auto s = string_body();
        if (!s) return std::unexpected(s.error());
        return {};
      }
      case '-': {
        eat();
        auto n = number(false);
        if (!n) return std::unexpected(n.error());
        return {};
      }
      case '[': {
        eat();
        // seq_next() clears this flag itself; it must start as true for each container so that no
        // comma is demanded before the first element.
        bool first = true;
        for (;;) {
          auto more = seq_next(first);
          if (!more) return std::unexpected(more.error());
          if (!*more) break;
          if (auto r = ignore(depth + 1); !r) return r;
        }
        // seq_next() stopped in front of the bracket without eating it, so the close is still to
        // be read.
        return end_seq();
      }
      case '{': {
        eat();
        bool first = true;
        for (;;) {
          auto key = map_next_key(first);
          if (!key) return std::unexpected(key.error());
          if (!*key) break;
          // The key has been consumed but its value has not, so colon and value must follow before
          // the next key is asked for.
          if (auto r = colon(); !r) return r;
          if (auto r = ignore(depth + 1); !r) return r;
        }
        return end_map();
      }
      default:
        if (*c >= '0' && *c <= '9') {
          auto n = number(true);
          if (!n) return std::unexpected(n.error());
          return {};
        }
        return std::unexpected(peek_error("expected value"));
    }
  }

  // --- containers -----------------------------------------------------------
  // True when another element follows (positioned at it), false at "]".
  R<bool> seq_next(bool& first) {
    // Handles the comma between elements, so callers just loop. The closing bracket is left for
    // end_seq(), and an element reported as present must be read before the next call.
    auto c = ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a list"));
    if (*c == ']') return false;
    // A comma in front of the first element is let through, so "[,1]" fails when the element
    // itself is read.
    if (*c == ',' && !first) {
      eat();
      c = ws();
    } else if (!first) {
      return std::unexpected(peek_error("expected `,` or `]`"));
    }
    first = false;
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    // The bracket here follows a comma, as in "[1,]".
    if (*c == ']') return std::unexpected(peek_error("trailing comma"));
    return true;
  }

  // Also reached with elements left over, when a reader stops after the number it wants; those are
  // refused as trailing characters.
  R<void> end_seq() {
    auto c = ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a list"));
    if (*c == ']') {
      eat();
      return {};
    }
    // Looks past the comma to tell "1,]" (trailing comma) from "1,2]" (too many elements).
    if (*c == ',') {
      eat();
      auto d = ws();
      if (d && *d == ']') return std::unexpected(peek_error("trailing comma"));
    }
    return std::unexpected(peek_error("trailing characters"));
  }

  // The next key, or none at "}".
  R<std::optional<std::string>> map_next_key(bool& first) {
    // Failure and the end of the object are separate: an error is the outer expected, "}" is an
    // empty optional inside it. An empty key "" is a real key and does not end the loop.
    auto c = ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
    if (*c == '}') return std::optional<std::string>();
    if (*c == ',' && !first) {
      eat();
      c = ws();
    } else if (!first) {
      return std::unexpected(peek_error("expected `,` or `}`"));
    }
    first = false;
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    if (*c == '}') return std::unexpected(peek_error("trailing comma"));
    if (*c != '"') return std::unexpected(peek_error("key must be a string"));
    eat();
    auto s = string_body();
    if (!s) return std::unexpected(s.error());
    return std::optional<std::string>(std::move(*s));
  }

  R<void> colon() {
    auto c = ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
    if (*c != ':') return std::unexpected(peek_error("expected `:`"));
    eat();
    return {};
  }

  R<void> end_map() {
    auto c = ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
    if (*c == '}') {
      // Eats the brace that map_next_key() left in place.
      eat();
      return {};
    }
    if (*c == ',') return std::unexpected(peek_error("trailing comma"));
    return std::unexpected(peek_error("trailing characters"));
  }

  // Runs body for a map/seq and then closes it; a body error wins over a
  // closing error but is placed after the close was attempted.
  template <class T>
  R<T> close_with(R<T> body, bool map) {
    // The opening bracket and the body have been read by now. Closing is tried even for a failed
    // body because it moves the cursor: a missing field is found in front of "}", and once the
    // brace is eaten the error is placed at it. An error that already has its place is not
    // affected.
    auto closed = map ? end_map() : end_seq();
    if (!body) return std::unexpected(fix(body.error()));
    if (!closed) return std::unexpected(closed.error());
    return body;
  }

  // End of the document: only white space may follow.
  R<void> end() {
    if (ws()) return std::unexpected(peek_error("trailing characters"));
    return {};
  }

  // --- records --------------------------------------------------------------
  R<std::unordered_map<std::string, std::string>> string_map(std::string_view expected) {
    auto c = ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    if (*c != '{') return std::unexpected(invalid(expected));
    eat();
    // Called at once, so that each early return inside still passes through close_with() and gets
    // its place there.
    auto body = [&]() -> R<std::unordered_map<std::string, std::string>> {
      std::unordered_map<std::string, std::string> out;
      bool first = true;
      for (;;) {
        auto key = map_next_key(first);
        if (!key) return std::unexpected(key.error());
        if (!*key) return out;
        if (auto r = colon(); !r) return std::unexpected(r.error());
        auto v = str();
        if (!v) return std::unexpected(v.error());
        // A repeated key is not an error here: the last value wins.
        out.insert_or_assign(std::move(**key), std::move(*v));
      }
    }();
    return close_with(std::move(body), true);
  }

  // Takes the kind as a plain string, "s3", or as an object with one member whose value is null,
  // {"s3": null}.
  R<ConnType> conn_type() {
    auto c = ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    if (*c == '"') {
      auto name = str("variant identifier");
      if (!name) return std::unexpected(name.error());
      auto t = conn_type_from_name(*name);
      if (!t) return std::unexpected(fix(custom(t.error())));
      return *t;
    }
    if (*c == '{') {
      eat();
      auto key_c = ws();
      if (!key_c) return std::unexpected(peek_error("EOF while parsing a value"));
      R<std::string> name = *key_c == '"' ? str("variant identifier")
                                         : R<std::string>(std::unexpected(invalid("variant identifier")));
      if (!name) return std::unexpected(name.error());
      auto t = conn_type_from_name(*name);
      if (!t) return std::unexpected(fix(custom(t.error())));
      if (auto r = colon(); !r) return std::unexpected(r.error());
      auto v = ws();
      if (!v) return std::unexpected(peek_error("EOF while parsing a value"));
      // The member's value carries nothing, so anything but null is refused as a wrong type.
      if (*v != 'n') return std::unexpected(invalid("unit"));
      eat();
      if (auto r = ident("ull"); !r) return std::unexpected(r.error());
      auto close = ws();
      if (!close) return std::unexpected(error("EOF while parsing an object"));
      // A second member is refused here, since only the brace may follow the null.
      if (*close != '}') return std::unexpected(error("expected value"));
      eat();
      return *t;
    }
    return std::unexpected(peek_error("expected value"));
  }

  // A record may be an object with named members or an array with the values in the order of
  // kConnectionKeys.
  R<Connection> connection() {
    auto c = ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    if (*c == '{') {
      eat();
      return close_with(connection_map(), true);
    }
    if (*c == '[') {
      eat();
      return close_with(connection_seq(), false);
    }
    return std::unexpected(invalid("struct Connection"));
  }

  R<std::vector<Connection>> connection_list() {
    auto c = ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    if (*c != '[') return std::unexpected(invalid("a sequence"));
    eat();
    auto body = [&]() -> R<std::vector<Connection>> {
      std::vector<Connection> out;
      bool first = true;
      for (;;) {
        auto more = seq_next(first);
        if (!more) return std::unexpected(more.error());
        // The end of the list is returned from inside the loop, so "[]" gives an empty vector.
        if (!*more) return out;
        auto conn = connection();
        if (!conn) return std::unexpected(conn.error());
        out.push_back(std::move(*conn));
      }
    }();
    return close_with(std::move(body), false);
  }

  R<std::vector<Connection>> config_file() {
    auto c = ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    if (*c == '{') {
      eat();
      auto body = [&]() -> R<std::vector<Connection>> {
        // An optional, so that a list that was seen but empty differs from none seen; otherwise a
        // second "connections" after an empty one would go unnoticed.
        std::optional<std::vector<Connection>> list;
        bool first = true;
        for (;;) {
          auto key = map_next_key(first);
          if (!key) return std::unexpected(key.error());
          if (!*key) break;
          if (**key == "connections") {
            if (list) return std::unexpected(custom("duplicate field `connections`"));
            if (auto r = colon(); !r) return std::unexpected(r.error());
            auto l = connection_list();
            if (!l) return std::unexpected(l.error());
            list = std::move(*l);
          } else {
            if (auto r = colon(); !r) return std::unexpected(r.error());
            // Unknown members are skipped, but their syntax is still checked, so a broken one
            // fails the whole file.
            if (auto r = ignore(); !r) return std::unexpected(r.error());
          }
        }
        // An object without the member is an empty list, not an error.
        return list ? std::move(*list) : std::vector<Connection>{};
      }();
      return close_with(std::move(body), true);
    }
    if (*c == '[') {
      eat();
      auto body = [&]() -> R<std::vector<Connection>> {
        // In the array form the list is the sole element, so it reads [[...]]. "[]" gives an empty
        // list, and a second element is refused when the array is closed.
        bool first = true;
        auto more = seq_next(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) return std::vector<Connection>{};
        return connection_list();
      }();
      return close_with(std::move(body), false);
    }
    return std::unexpected(invalid("struct ConfigFile"));
  }

  R<std::uint32_t> settings() {
    // Stands in when the object lacks the member or the array is empty; a value that is present
    // but wrong is an error and does not fall back to it.
    constexpr std::uint32_t kDefault = 512;
    auto c = ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    if (*c == '{') {
      eat();
      auto body = [&]() -> R<std::uint32_t> {
        // Stays empty until the member is seen, so a repeated member is caught even if its first
        // value was 0 or equal to the default.
        std::optional<std::uint32_t> limit;
        bool first = true;
        for (;;) {
          auto key = map_next_key(first);
          if (!key) return std::unexpected(key.error());
          if (!*key) break;
          if (**key == "memory_limit_mb") {
            if (limit) return std::unexpected(custom("duplicate field `memory_limit_mb`"));
            if (auto r = colon(); !r) return std::unexpected(r.error());
            auto v = u32();
            if (!v) return std::unexpected(v.error());
            limit = *v;
          } else {
            if (auto r = colon(); !r) return std::unexpected(r.error());
            if (auto r = ignore(); !r) return std::unexpected(r.error());
          }
        }
        return limit.value_or(kDefault);
      }();
      return close_with(std::move(body), true);
    }
    if (*c == '[') {
      eat();
      auto body = [&]() -> R<std::uint32_t> {
        bool first = true;
        auto more = seq_next(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) return kDefault;
        return u32();
      }();
      return close_with(std::move(body), false);
    }
    return std::unexpected(invalid("struct Settings"));
  }

 private:
  // The order matters in three ways: read_field() and text_field() switch on the index, the array
  // form takes its values in this order, and the first four are the required ones. Moving or
  // adding an entry means changing all of these and the counts of 10 and 4.
  static constexpr std::string_view kConnectionKeys[] = {
      "id",     "name",   "type",       "endpoint",   "region",
      "access_key", "bucket", "fields", "updated_at", "secret_updated_at"};

  // Indexes 2 and 7 are the members that are not strings; the rest are read as strings and stored
  // through text_field().
  R<void> read_field(Connection& conn, std::size_t index) {
    switch (index) {
      case 2: {
        auto t = conn_type();
        if (!t) return std::unexpected(t.error());
        conn.type = *t;
        return {};
      }
      case 7: {
        auto m = string_map("a map");
        if (!m) return std::unexpected(m.error());
        conn.fields = std::move(*m);
        return {};
      }
      default: {
        auto v = str();
        if (!v) return std::unexpected(v.error());
        text_field(conn, index) = std::move(*v);
        return {};
      }
    }
  }

  static std::string& text_field(Connection& conn, std::size_t index) {
    switch (index) {
      case 0: return conn.id;
      case 1: return conn.name;
      case 3: return conn.endpoint;
      case 4: return conn.region;
      case 5: return conn.access_key;
      case 6: return conn.bucket;
      case 8: return conn.updated_at;
      // Stands for index 9. Indexes 2 and 7 would also land here, so read_field() must deal with
      // them first.
      default: return conn.secret_updated_at;
    }
  }

  R<Connection> connection_map() {
    Connection conn;
    bool seen[10] = {};
    bool first = true;
    for (;;) {
      auto key = map_next_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      // One past the last index marks a key that is not in the table.
      std::size_t index = 10;
      for (std::size_t k = 0; k < 10; ++k)
        if (kConnectionKeys[k] == **key) index = k;
      if (index == 10) {
        if (auto r = colon(); !r) return std::unexpected(r.error());
        if (auto r = ignore(); !r) return std::unexpected(r.error());
        continue;
      }
      if (seen[index])
        return std::unexpected(custom("duplicate field `" + std::string(kConnectionKeys[index]) + "`"));
      // Set before the value is read; a repeat is refused at its key, whatever its value.
      seen[index] = true;
      if (auto r = colon(); !r) return std::unexpected(r.error());
      if (auto r = read_field(conn, index); !r) return std::unexpected(r.error());
    }
    // Checked in table order, so when several required members are absent the first of them is
    // named.
    for (std::size_t k = 0; k < 4; ++k)
      if (!seen[k])
        return std::unexpected(custom("missing field `" + std::string(kConnectionKeys[k]) + "`"));
    return conn;
  }

  R<Connection> connection_seq() {
    Connection conn;
    bool first = true;
    // Stops after ten values without looking for more; an eleventh is refused by end_seq() in
    // close_with().
    for (std::size_t k = 0; k < 10; ++k) {
      auto more = seq_next(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        // Three values give "invalid length 3"; with four to nine, the members not reached keep
        // their defaults.
        if (k < 4)
          return std::unexpected(custom("invalid length " + std::to_string(k) +
                                        ", expected struct Connection with 10 elements"));
        break;
      }
      if (auto r = read_field(conn, k); !r) return std::unexpected(r.error());
    }
    return conn;
  }

  // A view, not a copy: the text passed in must live as long as the reader.
  std::string_view s_;
  // Index of the next unread byte; it only moves forward.
  std::size_t i_ = 0;
};

// Runs one read over the whole text. T has to be named by the caller, while F is deduced. This is
// also where a placed error becomes plain text, with or without its position.
template <class T, class F>
std::expected<T, std::string> run(std::string_view text, bool with_position, F read) {
  Reader r(text);
  auto v = read(r);
  if (!v) return std::unexpected(v.error().text(with_position));
  // A complete value followed by more text is refused, so the value already read is thrown away.
  if (auto e = r.end(); !e) return std::unexpected(e.error().text(with_position));
  return std::move(*v);
}

}  // namespace

// The caller chooses whether errors name their position; the other readers below always include
// it.
std::expected<Connection, std::string> read_connection(std::string_view text, bool with_position) {
  return run<Connection>(text, with_position, [](Reader& r) { return r.connection(); });
}

std::expected<std::vector<Connection>, std::string> read_config_file(std::string_view text) {
  return run<std::vector<Connection>>(text, true, [](Reader& r) { return r.config_file(); });
}

std::expected<std::map<std::string, std::string>, std::string> read_string_map(
    std::string_view text) {
  auto m = run<std::unordered_map<std::string, std::string>>(
      text, true, [](Reader& r) { return r.string_map("a map"); });
  if (!m) return std::unexpected(m.error());
  // Copied into an ordered map, so callers go through the keys sorted and not in the order of the
  // file.
  return std::map<std::string, std::string>(m->begin(), m->end());
}

std::expected<std::uint32_t, std::string> read_settings(std::string_view text) {
  return run<std::uint32_t>(text, true, [](Reader& r) { return r.settings(); });
}

// Keeps the order of members as given. If a key occurs twice, the later value takes the place of
// the earlier one.
std::string pretty_string_map(const std::vector<std::pair<std::string, std::string>>& members) {
  auto j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : members) j[k] = v;
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Returns the text as a JSON string with its surrounding quotes, on one line. Invalid UTF-8 is
// replaced by U+FFFD, so odd bytes in an error message do not throw.
std::string quote(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false,
                                                nlohmann::json::error_handler_t::replace);
}

}  // namespace vellora::json
