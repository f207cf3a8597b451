// The one JSON reader: a strict, streaming reader that walks the text once,
// stops at the first problem and words it the way the application's files and
// command arguments have always been diagnosed ("missing field `id`",
// "invalid type: null, expected a string", " at line L column C").
//
// Records are read through a table of their fields (json::Field) with
// read_record: a field read twice is refused, a missing required field is
// named, unknown fields are skipped. Duplicate keys of plain objects are the
// caller's to decide (object() hands every member over).
//
// Readers that take what they understand and pass over the rest (options
// from the page, files other programs may have touched) read a whole Value
// and look into it.
//
// Writing: quote() is the one JSON string escaper for text built by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vellora::json {

// A reading failure and where reading stopped: line counted from 1, column
// from 0 at the line's start (the number of bytes read on that line).
struct ReadError {
  std::string message;
  std::size_t line = 0;  // 0: not placed yet; the reader places it where it stops
  std::size_t column = 0;

  // The message, with " at line L column C" when asked for and placed.
  std::string text(bool with_position) const;
};

template <class T>
using Read = std::expected<T, ReadError>;

// "invalid type: {found}, expected {expected}"-style texts name what was found:
// "null", "boolean `true`", "integer `7`", "floating point `1.5`",
// "string \"x\"", "sequence", "map".
// A found string as those texts quote it: "..." with \" \\ \n \r \t \0
// escaped and other control characters as \u{x}.
std::string debug_quote(std::string_view text);

// "unknown variant `{name}`, expected one of `a`, `b`, ..."
std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants);

// The JSON string literal of a text (with the quotes): quotation mark,
// backslash and control characters escaped, every other character as its
// UTF-8 bytes; invalid UTF-8 becomes U+FFFD.
std::string quote(std::string_view text);

// Pretty JSON with two-space indentation and no final line feed: an object of
// text members in the order given.
std::string pretty_string_map(const std::vector<std::pair<std::string, std::string>>& members);

class Value;

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // How many bytes have been read.
  std::size_t offset() const { return i_; }

  // --- values ---------------------------------------------------------------
  // Each reads one value of its type; any other value is an invalid-type
  // error naming `expected`.
  Read<std::string> string(std::string_view expected = "a string");
  Read<bool> boolean();
  Read<std::uint32_t> u32();
  Read<std::uint64_t> u64();
  Read<std::int64_t> i64();
  Read<double> f64();
  // True, with the null read, when the next value is null (an absent
  // optional value); false, with nothing read, otherwise.
  Read<bool> null();
  // Skips one value of any kind, checking its syntax.
  Read<void> skip();
  // One value of any kind, whole.
  Read<Value> value();

  // An object; member(key) reads each member's value. A repeated key is
  // handed over again.
  Read<void> object(std::string_view expected,
                    const std::function<Read<void>(std::string key)>& member);
  // An array; element() reads each element.
  Read<void> sequence(std::string_view expected, const std::function<Read<void>()>& element);
  // A unit variant of an enum: "name" or {"name": null}; the index of the
  // name in variants.
  Read<std::size_t> unit_variant(std::span<const std::string_view> variants);

  // A record: an object whose members are the fields (unknown ones skipped),
  // or, in Form::map_or_sequence, also an array of the field values in
  // order. read_field(i) reads field i's value.
  struct FieldName {
    std::string_view name;
    bool required = false;
  };
  enum class Form { map, map_or_sequence };
  Read<void> record(std::string_view expected, std::span<const FieldName> fields, Form form,
                    const std::function<Read<void>(std::size_t)>& read_field);

  // End of the document: only white space may follow.
  Read<void> end();

  // Skips white space; the next byte, none at the end.
  std::optional<char> ws();

 private:
  struct Number;

  // The error for the value ahead when it is not of the expected type.
  ReadError invalid(std::string_view expected);
  // A message placed where reading stopped.
  ReadError error(std::string message) const { return at(i_, std::move(message)); }
  // Errors made without a place get the place where reading stopped.
  ReadError fix(ReadError e) const;

  ReadError at(std::size_t index, std::string message) const;
  ReadError peek_error(std::string message) const;
  std::optional<char> peek() const;
  void eat() { ++i_; }
  std::optional<char> next();
  Read<void> ident(std::string_view rest);
  Read<std::string> string_body();
  Read<std::uint32_t> hex4();
  Read<Number> number(bool positive);
  Read<Number> number_value(std::string_view expected);
  Read<std::uint64_t> u64_as(std::string_view type, std::uint64_t max);
  Read<Value> value_at(int depth);
  Read<bool> next_item(bool& first, char close);
  Read<void> end_container(char close);
  Read<std::optional<std::string>> map_next_key(bool& first);
  Read<void> colon();
  Read<void> close_with(Read<void> body, bool map);
  Read<void> container(bool map, std::string_view expected,
                       const std::function<Read<bool>(bool& first)>& item);
  Read<void> record_seq(std::string_view expected, std::span<const FieldName> fields,
                        const std::function<Read<void>(std::size_t)>& read_field);

  std::string_view s_;
  std::size_t i_ = 0;
};

// A value read whole, for readers that look into it rather than demand a
// shape: every accessor answers none for a value of another kind.
class Value {
 public:
  struct Member;
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;  // in the order read, repeated keys kept

  Value() = default;  // null
  explicit Value(bool b) : v_(b) {}
  explicit Value(std::string s) : v_(std::move(s)) {}
  explicit Value(Array a) : v_(std::move(a)) {}
  explicit Value(Object o) : v_(std::move(o)) {}
  // A number: its unsigned value when it is a non-negative integer that fits.
  Value(double number, std::optional<std::uint64_t> whole) : v_(Number{number, whole}) {}

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_object() const { return std::holds_alternative<Object>(v_); }
  const std::string* string() const { return std::get_if<std::string>(&v_); }
  std::optional<bool> boolean() const;
  std::optional<std::uint64_t> u64() const;
  const Array* array() const { return std::get_if<Array>(&v_); }
  const Object* object() const { return std::get_if<Object>(&v_); }
  // The member of an object (the last one of a repeated key); none for a
  // missing key or a value that is no object.
  const Value* find(std::string_view key) const;

 private:
  struct Number {
    double value = 0;
    std::optional<std::uint64_t> whole;
  };
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

struct Value::Member {
  std::string key;
  Value value;
};

// A whole document as a Value, or why it is not one valid JSON value (with
// the position).
std::expected<Value, std::string> parse(std::string_view text);

// The members of a JSON object text with each value's own text (a repeated
// key keeps its last value); none when the text is not one valid JSON object.
std::optional<std::map<std::string, std::string, std::less<>>> object_members(std::string_view text);

// Stores a value read into out; an error passes through.
template <class T, class U>
Read<void> store(Read<T> value, U& out) {
  if (!value) return std::unexpected(std::move(value.error()));
  out = std::move(*value);
  return {};
}

// Reads a value with read() unless it is null, which stands for an absent
// optional value.
template <class F>
Read<void> unless_null(Reader& r, F read) {
  auto null = r.null();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) return {};
  return read();
}

// One field of a record type T: its name, whether it must be present, and
// how its value is read into the record.
template <class T>
struct Field {
  std::string_view name;
  bool required = false;
  Read<void> (*read)(Reader&, T&) = nullptr;
};

// Reads a record through its field table; fields not present keep the values
// out already has.
template <class T, std::size_t N>
Read<void> read_record(Reader& r, std::string_view expected, const Field<T> (&fields)[N], T& out,
                       Reader::Form form = Reader::Form::map_or_sequence) {
  Reader::FieldName names[N];
  for (std::size_t k = 0; k < N; ++k) names[k] = {fields[k].name, fields[k].required};
  return r.record(expected, names, form, [&](std::size_t k) { return fields[k].read(r, out); });
}

// A whole document: read, then only white space may follow. The error text
// carries the position when with_position is set.
std::expected<void, std::string> read_document(std::string_view text, bool with_position,
                                               const std::function<Read<void>(Reader&)>& read);

// An object whose values are all texts; a repeated member replaces the
// earlier one.
Read<std::map<std::string, std::string>> read_string_map(Reader& r);
std::expected<std::map<std::string, std::string>, std::string> read_string_map(
    std::string_view text);

}  // namespace vellora::json
