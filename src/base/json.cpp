#include "src/base/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "src/base/text.h"

namespace vellora::json {

namespace {

// Leaves line at 0, which marks the error as unplaced; fix() later gives it the position reached
// by then.
ReadError custom(std::string message) { return ReadError{std::move(message)}; }

ReadError invalid_type(const std::string& found, std::string_view expected) {
  return custom("invalid type: " + found + ", expected " + std::string(expected));
}

// Picks the sequence length from the size of cp: 0x20AC is below 0x10000, so it becomes the three
// bytes E2 82 AC. Surrogates and values above 0x10FFFF are not checked here; string_body() refuses
// lone surrogates and joins pairs before it calls.
void append_utf8(std::string& out, std::uint32_t cp) {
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

}  // namespace

std::string ReadError::text(bool with_position) const {
  if (!with_position || line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  // The byte must be unsigned: with a signed char, bytes from 0x80 up would be negative, pass the
  // c < 0x20 test and be escaped instead of copied.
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

std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  std::string out = "unknown variant `" + std::string(name) + "`, expected one of ";
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(variants[i]) + "`";
  }
  return out;
}

std::string quote(std::string_view text) {
  // An indent of -1 keeps the output on one line, and the replace handler matters because the
  // library's default handler throws on invalid UTF-8.
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string pretty_string_map(const std::vector<std::pair<std::string, std::string>>& members) {
  // ordered_json keeps the order of insertion, where plain json would sort the keys. A repeated
  // key keeps its first place but takes the last value.
  auto j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : members) j[k] = v;
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A number as the reader found it.
struct Reader::Number {
  // Tells which one of u, i and f holds the value; the other two stay zero. number() uses Signed
  // for negative integers only, so a non-negative one is found in u.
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
        char buf[64];
        // Without a precision, to_chars writes the shortest digits that read back as the same
        // double.
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
        std::string s(buf, end);
        // A whole double prints without a point, so 2.0 comes out as "2" and gets ".0" to tell it
        // from an integer in the message; 1e+20 already has its "e".
        if (s.find_first_of(".e") == std::string::npos) s += ".0";
        return "floating point `" + s + "`";
      }
    }
    return {};
  }
};

// --- positions ---------------------------------------------------------------

ReadError Reader::at(std::size_t index, std::string message) const {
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

// Counts the byte ahead as read, so the column lands on the offending byte rather than before it.
// The min keeps the index within the text when there is no byte ahead.
ReadError Reader::peek_error(std::string message) const {
  return at(std::min(s_.size(), i_ + 1), std::move(message));
}

ReadError Reader::fix(ReadError e) const {
  // A place already set wins, so an error passing through several nested containers keeps the
  // innermost position.
  if (e.line != 0) return e;
  return error(std::move(e.message));
}

// --- scanning ------------------------------------------------------------------

std::optional<char> Reader::ws() {
  while (i_ < s_.size()) {
    char c = s_[i_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++i_;
  }
  return std::nullopt;
}

std::optional<char> Reader::peek() const {
  if (i_ < s_.size()) return s_[i_];
  return std::nullopt;
}

// Consumes the byte whatever it is, so an error() made after looking at it is placed just past it;
// peek_error() gives the same place for a byte that was only peeked at.
std::optional<char> Reader::next() {
  if (i_ < s_.size()) return s_[i_++];
  return std::nullopt;
}

// The caller has eaten the first letter and passes the rest, such as "ull". What follows the word
// is not looked at: the "x" of "nullx" is left for the enclosing container or end() to refuse.
Read<void> Reader::ident(std::string_view rest) {
  for (char want : rest) {
    auto c = next();
    if (!c) return std::unexpected(error("EOF while parsing a value"));
    if (*c != want) return std::unexpected(error("expected ident"));
  }
  return {};
}

// After the opening quote.
Read<std::string> Reader::string_body() {
  std::string out;
  bool wide = false;  // raw bytes above ASCII, checked once the string is whole
  for (;;) {
    auto c = next();
    if (!c) return std::unexpected(error("EOF while parsing a string"));
    // Unsigned for the same reason as in debug_quote(): a raw byte above ASCII must not count as a
    // control character.
    unsigned char b = static_cast<unsigned char>(*c);
    if (b == '"') break;
    if (b < 0x20)
      return std::unexpected(
          error("control character (\\u0000-\\u001F) found while parsing a string"));
    if (b != '\\') {
      wide = wide || b >= 0x80;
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
        // A low surrogate may only come second in a pair, so one met here has no partner.
        if (cp >= 0xDC00 && cp <= 0xDFFF)
          return std::unexpected(error("lone leading surrogate in hex escape"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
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
  // Text is UTF-8; escapes always give valid sequences, raw bytes may not.
  if (wide && !text::is_valid_utf8(out)) return std::unexpected(error("invalid unicode code point"));
  return out;
}

// Takes exactly four digits of either case, shifting the value by one hex digit each turn: "00e9"
// gives 14 * 16 + 9 = 233.
Read<std::uint32_t> Reader::hex4() {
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

// At the first digit (the sign, if any, already eaten).
Read<Reader::Number> Reader::number(bool positive) {
  std::size_t start = i_;
  auto c = peek();
  if (!c) return std::unexpected(error("invalid number"));
  // A leading zero must stand alone before any point or exponent: "0.5" goes on, "01" is refused
  // at the "1".
  if (*c == '0') {
    eat();
    if (auto d = peek(); d && *d >= '0' && *d <= '9')
      return std::unexpected(peek_error("invalid number"));
  } else if (*c >= '1' && *c <= '9') {
    while (auto d = peek()) {
      if (*d < '0' || *d > '9') break;
      eat();
    }
  } else {
    // Eats the wrong byte so that error(), which places at the index, counts it in the column.
    eat();
    return std::unexpected(error("invalid number"));
  }
  bool is_float = false;
  // The digits after a "." or an exponent mark.
  auto digits_after = [&]() -> Read<void> {
    // The spelling decides, not the value: "1.0" and "1e2" become Float, so u64() and i64() refuse
    // them although they are whole.
    is_float = true;
    bool any = false;
    while (auto e = peek()) {
      if (*e < '0' || *e > '9') break;
      eat();
      any = true;
    }
    if (any) return {};
    // At least one digit is required; "1." at the end of the text is reported as cut short, "1.x"
    // as an invalid number.
    if (!peek()) return std::unexpected(error("EOF while parsing a value"));
    return std::unexpected(peek_error("invalid number"));
  };
  if (auto d = peek(); d && *d == '.') {
    eat();
    if (auto r = digits_after(); !r) return std::unexpected(r.error());
  }
  if (auto d = peek(); d && (*d == 'e' || *d == 'E')) {
    eat();
    if (auto e = peek(); e && (*e == '+' || *e == '-')) eat();
    if (auto r = digits_after(); !r) return std::unexpected(r.error());
  }
  // Leaves out the sign, which lies before start; it is applied separately below.
  std::string_view digits = s_.substr(start, i_ - start);
  Number n;
  if (!is_float) {
    std::uint64_t u = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
    // An integer above UINT64_MAX fails here and falls through to be read as a double, losing
    // exact digits but not refused as a number.
    if (ec == std::errc()) {
      if (positive) {
        n.kind = Number::Kind::Unsigned;
        n.u = u;
        return n;
      }
      // -0 is a float, as the writer of these files reads it.
      if (u != 0 && u <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        n.kind = Number::Kind::Signed;
        // Negates while still unsigned, where wrapping is defined; for 7 the result is 2^64 - 7,
        // which casts to -7. Negating a signed value would overflow for INT64_MIN.
        n.i = static_cast<std::int64_t>(0 - u);
        return n;
      }
    }
  }
  double f = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), f);
  // A double too large to hold, such as 1e400, is refused rather than turned into infinity.
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && std::isinf(f)))
    return std::unexpected(error("number out of range"));
  n.kind = Number::Kind::Float;
  // Negating the double keeps the sign of zero, so "-0" gives -0.0.
  n.f = positive ? f : -f;
  return n;
}

// A number value, or the invalid-type error for anything else.
Read<Reader::Number> Reader::number_value(std::string_view expected) {
  auto c = ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  if (*c == '-') {
    eat();
    return number(false);
  }
  if (*c >= '0' && *c <= '9') return number(true);
  // Covers every start that is not a minus or a digit; invalid() decides between a wrong type and
  // a syntax error.
  return std::unexpected(invalid(expected));
}

// The found value for an invalid-type message, consuming scalars as the
// reader would; containers are not consumed.
ReadError Reader::invalid(std::string_view expected) {
  auto c = peek();
  ReadError e;
  if (!c) return fix(peek_error("expected value"));
  switch (*c) {
    case 'n':
    case 't':
    case 'f': {
      // The three words and how the message names them.
      static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
          {"null", "null"}, {"true", "boolean `true`"}, {"false", "boolean `false`"}};
      const auto& [word, found] = kWords[*c == 'n' ? 0 : *c == 't' ? 1 : 2];
      eat();
      // A misspelt word such as "nulx" is a syntax error and takes precedence over the type
      // mismatch; the same goes for broken numbers and strings below.
      if (auto r = ident(word.substr(1)); !r) return r.error();
      e = invalid_type(std::string(found), expected);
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
      // The bracket stays unread, so this error is placed just before it, while a scalar's error
      // is placed after the scalar.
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
      // The byte starts no JSON value at all, so the expected type is not mentioned.
      return peek_error("expected value");
  }
  return fix(std::move(e));
}

// --- typed reads ---------------------------------------------------------------

Read<std::string> Reader::string(std::string_view expected) {
  auto c = ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  if (*c != '"') return std::unexpected(invalid(expected));
  eat();
  auto s = string_body();
  if (!s) return std::unexpected(fix(s.error()));
  return s;
}

Read<bool> Reader::boolean() {
  auto c = ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  if (*c == 't' || *c == 'f') {
    eat();
    // c is a copy taken before eat(), so it still holds the first letter here and in the return.
    if (auto r = ident(*c == 't' ? "rue" : "alse"); !r) return std::unexpected(r.error());
    return *c == 't';
  }
  return std::unexpected(invalid("a boolean"));
}

Read<std::uint32_t> Reader::u32() {
  auto n = u64_as("u32", UINT32_MAX);
  if (!n) return std::unexpected(n.error());
  // The cast loses nothing, since u64_as() has refused anything above UINT32_MAX.
  return static_cast<std::uint32_t>(*n);
}

Read<std::uint64_t> Reader::u64() { return u64_as("u64", UINT64_MAX); }

// Integers outside the range are an "invalid value", floats an "invalid type". For u32, -1 gives
// "invalid value: integer `-1`, expected u32", while 1.5 gives "invalid type: floating point
// `1.5`, expected u32". The number is already consumed, so both are placed after it.
Read<std::uint64_t> Reader::u64_as(std::string_view type, std::uint64_t max) {
  auto n = number_value(type);
  if (!n) return std::unexpected(n.error());
  auto out_of_range = [&] {
    return fix(custom("invalid value: " + n->unexpected() + ", expected " + std::string(type)));
  };
  switch (n->kind) {
    case Number::Kind::Unsigned:
      if (n->u <= max) return n->u;
      return std::unexpected(out_of_range());
    case Number::Kind::Signed:
      return std::unexpected(out_of_range());
    case Number::Kind::Float:
      break;
  }
  return std::unexpected(fix(invalid_type(n->unexpected(), type)));
}

Read<std::int64_t> Reader::i64() {
  auto n = number_value("i64");
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    case Number::Kind::Unsigned:
      // Unsigned holds values up to 2^64 - 1, so the upper half must be refused before the cast;
      // Signed values fit as they are.
      if (n->u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(n->u);
      return std::unexpected(fix(custom("invalid value: " + n->unexpected() + ", expected i64")));
    case Number::Kind::Signed:
      return n->i;
    case Number::Kind::Float:
      break;
  }
  return std::unexpected(fix(invalid_type(n->unexpected(), "i64")));
}

Read<double> Reader::f64() {
  auto n = number_value("f64");
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    // Integers are accepted as doubles; those beyond 2^53 may be rounded.
    case Number::Kind::Unsigned: return static_cast<double>(n->u);
    case Number::Kind::Signed: return static_cast<double>(n->i);
    case Number::Kind::Float: return n->f;
  }
  return 0.0;
}

Read<bool> Reader::null() {
  auto c = ws();
  // The end of the text also answers false; the read that follows reports it. White space before
  // the value is consumed either way.
  if (!c || *c != 'n') return false;
  eat();
  if (auto r = ident("ull"); !r) return std::unexpected(r.error());
  return true;
}

// What is skipped is read like any value and let go.
Read<void> Reader::skip() {
  // Builds the whole value and drops it, so a skipped value costs memory in proportion to its size
  // and is bound by the same nesting limit.
  auto v = value();
  if (!v) return std::unexpected(std::move(v.error()));
  return {};
}

Read<Value> Reader::value() { return value_at(0); }

Read<Value> Reader::value_at(int depth) {
  // Each level of nesting is a level of recursion, so the limit keeps deeply nested text from
  // exhausting the stack. The outermost value has depth 0; a value inside 129 open brackets has
  // depth 129 and is refused.
  if (depth > 128) return std::unexpected(error("recursion limit exceeded"));
  auto c = ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  switch (*c) {
    case 'n':
      eat();
      if (auto r = ident("ull"); !r) return std::unexpected(r.error());
      return Value();
    case 't':
    case 'f': {
      // The first letter is not eaten here, unlike for null above, because boolean() reads the
      // word from its start.
      auto b = boolean();
      if (!b) return std::unexpected(b.error());
      return Value(*b);
    }
    case '"': {
      auto s = string();
      if (!s) return std::unexpected(s.error());
      return Value(std::move(*s));
    }
    case '[': {
      Value::Array items;
      auto read = sequence("a sequence", [&]() -> Read<void> {
        auto item = value_at(depth + 1);
        if (!item) return std::unexpected(item.error());
        items.push_back(std::move(*item));
        return {};
      });
      if (!read) return std::unexpected(read.error());
      return Value(std::move(items));
    }
    case '{': {
      Value::Object members;
      auto read = object("a map", [&](std::string key) -> Read<void> {
        auto member = value_at(depth + 1);
        if (!member) return std::unexpected(member.error());
        // Repeated keys are all kept in reading order; Value::find() settles which one counts.
        members.push_back({std::move(key), std::move(*member)});
        return {};
      });
      if (!read) return std::unexpected(read.error());
      return Value(std::move(members));
    }
    default: {
      // Words, strings and containers are handled above, so a byte that starts no number comes
      // back from invalid() as "expected value".
      auto n = number_value("a value");
      if (!n) return std::unexpected(n.error());
      switch (n->kind) {
        // Keeps the exact integer beside the double, which cannot hold every integer above 2^53.
        // Negative integers and floats carry none, so Value::u64() answers none for them.
        case Number::Kind::Unsigned: return Value(static_cast<double>(n->u), n->u);
        case Number::Kind::Signed: return Value(static_cast<double>(n->i), std::nullopt);
        case Number::Kind::Float: return Value(n->f, std::nullopt);
      }
      return Value();
    }
  }
}

// --- containers ----------------------------------------------------------------

// Steps over the separator before the next item of an array (close ']') or
// an object (close '}'): true positioned at the item, false at the close.
Read<bool> Reader::next_item(bool& first, char close) {
  const bool map = close == '}';
  auto c = ws();
  if (!c) return std::unexpected(peek_error(map ? "EOF while parsing an object" : "EOF while parsing a list"));
  if (*c == close) return false;
  // A comma before the first item is not eaten; it is handed on as if it were the item, and the
  // value or key read there refuses it.
  if (*c == ',' && !first) {
    eat();
    c = ws();
  } else if (!first) {
    return std::unexpected(peek_error(map ? "expected `,` or `}`" : "expected `,` or `]`"));
  }
  first = false;
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  // The close was ruled out before the comma, so meeting it here means text like "[1,]".
  if (*c == close) return std::unexpected(peek_error("trailing comma"));
  return true;
}

// Closes an array (close ']') or an object (close '}') after its items.
Read<void> Reader::end_container(char close) {
  const bool map = close == '}';
  auto c = ws();
  if (!c) return std::unexpected(peek_error(map ? "EOF while parsing an object" : "EOF while parsing a list"));
  if (*c == close) {
    eat();
    return {};
  }
  if (*c == ',') {
    if (map) return std::unexpected(peek_error("trailing comma"));
    eat();
    if (auto d = ws(); d && *d == ']') return std::unexpected(peek_error("trailing comma"));
  }
  return std::unexpected(peek_error("trailing characters"));
}

// The next key, or none at "}".
Read<std::optional<std::string>> Reader::map_next_key(bool& first) {
  auto more = next_item(first, '}');
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::optional<std::string>();
  // next_item() has skipped the white space, so the byte ahead is the start of the key.
  if (peek() != '"') return std::unexpected(peek_error("key must be a string"));
  eat();
  auto s = string_body();
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

Read<void> Reader::colon() {
  auto c = ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
  if (*c != ':') return std::unexpected(peek_error("expected `:`"));
  eat();
  return {};
}

// Closes the container whose body was read; a body error wins over a closing
// error but is placed after the close was attempted.
Read<void> Reader::close_with(Read<void> body, bool map) {
  // Must run before the body is looked at, because it moves the index that fix() uses.
  auto closed = end_container(map ? '}' : ']');
  if (!body) return std::unexpected(fix(body.error()));
  return closed;
}

// Shared loop of object(), sequence() and record(). item() reads one item and returns true, or
// returns false with the close still ahead.
Read<void> Reader::container(bool map, std::string_view expected,
                             const std::function<Read<bool>(bool& first)>& item) {
  auto c = ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  if (*c != (map ? '{' : '[')) return std::unexpected(invalid(expected));
  eat();
  // Runs at once as its own function, so that an error leaves only the loop and close_with() still
  // gets its turn.
  auto body = [&]() -> Read<void> {
    bool first = true;
    for (;;) {
      auto more = item(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
    }
  }();
  return close_with(std::move(body), map);
}

Read<void> Reader::object(std::string_view expected,
                          const std::function<Read<void>(std::string key)>& member) {
  return container(true, expected, [&](bool& first) -> Read<bool> {
    auto key = map_next_key(first);
    if (!key) return std::unexpected(key.error());
    if (!*key) return false;
    if (auto r = colon(); !r) return std::unexpected(r.error());
    // The member callback must consume the whole value; anything it leaves is met by next_item(),
    // which expects a comma or the close.
    if (auto r = member(std::move(**key)); !r) return std::unexpected(r.error());
    return true;
  });
}

Read<void> Reader::sequence(std::string_view expected, const std::function<Read<void>()>& element) {
  return container(false, expected, [&](bool& first) -> Read<bool> {
    auto more = next_item(first, ']');
    // Passes on both an error and the false that ends the array.
    if (!more || !*more) return more;
    if (auto r = element(); !r) return std::unexpected(r.error());
    return true;
  });
}

Read<std::size_t> Reader::unit_variant(std::span<const std::string_view> variants) {
  auto index_of = [&](const std::string& name) -> Read<std::size_t> {
    for (std::size_t k = 0; k < variants.size(); ++k)
      if (variants[k] == name) return k;
    // Placed right after the name, since nothing beyond it has been read.
    return std::unexpected(fix(custom(unknown_variant(name, variants))));
  };
  auto c = ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  if (*c == '"') {
    auto name = string("variant identifier");
    if (!name) return std::unexpected(name.error());
    return index_of(*name);
  }
  if (*c != '{') return std::unexpected(peek_error("expected value"));
  eat();
  auto key_c = ws();
  if (!key_c) return std::unexpected(peek_error("EOF while parsing a value"));
  Read<std::string> name = *key_c == '"' ? string("variant identifier")
                                         : Read<std::string>(std::unexpected(invalid("variant identifier")));
  if (!name) return std::unexpected(name.error());
  // The name is checked before the colon, so an unknown variant is reported ahead of any fault in
  // the rest of the object.
  auto index = index_of(*name);
  if (!index) return index;
  if (auto r = colon(); !r) return std::unexpected(r.error());
  auto v = ws();
  if (!v) return std::unexpected(peek_error("EOF while parsing a value"));
  // Only null may follow: {"a": 1} gives "invalid type: integer `1`, expected unit".
  if (*v != 'n') return std::unexpected(invalid("unit"));
  eat();
  if (auto r = ident("ull"); !r) return std::unexpected(r.error());
  auto close = ws();
  if (!close) return std::unexpected(error("EOF while parsing an object"));
  // A second member is refused too, as its comma is not the closing brace.
  if (*close != '}') return std::unexpected(error("expected value"));
  eat();
  return index;
}

Read<void> Reader::record(std::string_view expected, std::span<const FieldName> fields, Form form,
                          const std::function<Read<void>(std::size_t)>& read_field) {
  auto c = ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  if (*c == '[' && form == Form::map_or_sequence) return record_seq(expected, fields, read_field);
  if (*c != '{') return std::unexpected(invalid(expected));
  // One flag per entry of fields, used for both repeated and missing fields. Unknown keys have no
  // flag, so they may repeat.
  std::vector<bool> seen(fields.size());
  // As object(), but a repeated field is refused where its key ends.
  auto read = container(true, expected, [&](bool& first) -> Read<bool> {
    auto key = map_next_key(first);
    if (!key) return std::unexpected(key.error());
    if (!*key) return false;
    // The search below leaves index at fields.size() for an unknown key, whose value is then
    // skipped.
    std::size_t index = 0;
    while (index < fields.size() && fields[index].name != **key) ++index;
    if (index < fields.size()) {
      if (seen[index]) return std::unexpected(custom("duplicate field `" + **key + "`"));
      seen[index] = true;
    }
    if (auto r = colon(); !r) return std::unexpected(r.error());
    if (auto r = index < fields.size() ? read_field(index) : skip(); !r)
      return std::unexpected(r.error());
    return true;
  });
  if (!read) return read;
  // Runs after the closing brace was eaten, so the error is placed behind the record. With several
  // fields missing, the first in table order is named.
  for (std::size_t k = 0; k < fields.size(); ++k)
    if (fields[k].required && !seen[k])
      return std::unexpected(error("missing field `" + std::string(fields[k].name) + "`"));
  return {};
}

// The array form: the fields' values in order; it may stop before a field
// that is not required, and nothing may follow the last field.
Read<void> Reader::record_seq(std::string_view expected, std::span<const FieldName> fields,
                              const std::function<Read<void>(std::size_t)>& read_field) {
  std::size_t count = 0;
  auto read = sequence(expected, [&]() -> Read<void> {
    // Reaching this with all fields filled means there is one element too many; it is refused
    // before it is read.
    if (count == fields.size()) return std::unexpected(peek_error("trailing characters"));
    // Passes the old count, so the first element goes to field 0.
    return read_field(count++);
  });
  if (!read) return read;
  // count is now the index of the first field without a value, and it is looked up only when such
  // a field exists.
  if (count < fields.size() && fields[count].required)
    return std::unexpected(error("invalid length " + std::to_string(count) + ", expected " +
                                 std::string(expected) + " with " + std::to_string(fields.size()) +
                                 " elements"));
  return {};
}

Read<void> Reader::end() {
  if (ws()) return std::unexpected(peek_error("trailing characters"));
  return {};
}

// --- values --------------------------------------------------------------------

std::optional<bool> Value::boolean() const {
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

std::optional<std::uint64_t> Value::u64() const {
  if (const Number* n = std::get_if<Number>(&v_)) return n->whole;
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
  const Object* members = object();
  if (!members) return nullptr;
  // Searches from the back so that the last of a repeated key wins, as in object_members(). The
  // pointer refers into this Value and is good only while that is alive and unchanged.
  for (auto it = members->rbegin(); it != members->rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

std::expected<Value, std::string> parse(std::string_view text) {
  Value out;
  // out is filled before the text after the value is checked; on trailing characters it is dropped
  // and the error returned.
  auto read = read_document(text, true, [&](Reader& r) { return store(r.value(), out); });
  if (!read) return std::unexpected(read.error());
  return out;
}

std::optional<std::map<std::string, std::string, std::less<>>> object_members(std::string_view text) {
  std::map<std::string, std::string, std::less<>> out;
  auto read = read_document(text, false, [&](Reader& r) {
    return r.object("a map", [&](std::string key) -> Read<void> {
      // Moves past the white space after the colon, so that start is the first byte of the value
      // itself.
      r.ws();
      const std::size_t start = r.offset();
      if (auto skipped = r.skip(); !skipped) return skipped;
      // Offsets of r index text directly, as the reader was made over the same bytes. In {"a": [1,
      // 2] } the value starts at 6 and skip() stops at 12, so "a" maps to "[1, 2]".
      out.insert_or_assign(std::move(key), std::string(text.substr(start, r.offset() - start)));
      return {};
    });
  });
  if (!read) return std::nullopt;
  return out;
}

// --- documents -----------------------------------------------------------------

std::expected<void, std::string> read_document(std::string_view text, bool with_position,
                                               const std::function<Read<void>(Reader&)>& read) {
  Reader r(text);
  // The callback may already have stored results when it or end() fails, so callers should use
  // them only on success.
  if (auto v = read(r); !v) return std::unexpected(v.error().text(with_position));
  if (auto e = r.end(); !e) return std::unexpected(e.error().text(with_position));
  return {};
}

Read<std::map<std::string, std::string>> read_string_map(Reader& r) {
  std::map<std::string, std::string> out;
  auto read = r.object("a map", [&](std::string key) {
    // Indexing creates the entry even when the read fails, which does no harm as the whole map is
    // dropped on error.
    return store(r.string(), out[std::move(key)]);
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

std::expected<std::map<std::string, std::string>, std::string> read_string_map(
    std::string_view text) {
  std::map<std::string, std::string> out;
  // Adds to the Reader overload the check for trailing text and the position in the message.
  auto read = read_document(text, true, [&](Reader& r) { return store(read_string_map(r), out); });
  if (!read) return std::unexpected(read.error());
  return out;
}

}  // namespace vellora::json
