// A JSON value tree that keeps what a plain map loses: the members of an
// object in their order with repeated keys, and how each number was written.
// The MEGA answers are read from it by rules that depend on both.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mega/error.h"

namespace vellora::mega::json {

struct Value {
  enum class Type : std::uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::int64_t int_value = 0;    // Int: a negative integer
  std::uint64_t uint_value = 0;  // Uint: a non-negative integer
  double float_value = 0;        // Float: a fraction or an exponent
  std::string string;            // String; Float keeps its text here
  std::vector<Value> items;      // Array
  std::vector<std::pair<std::string, Value>> members;  // Object, in order, repeats kept

  bool is_null() const { return type == Type::Null; }
  bool is_integer() const { return type == Type::Int || type == Type::Uint; }
  bool is_number() const { return is_integer() || type == Type::Float; }
  // The last member of that key, if any.
  const Value* find(std::string_view key) const;
  // The type's name for error texts ("a string", "an integer", ...).
  std::string_view type_name() const;
};

// Parses one JSON text; white space around it is allowed, anything else after
// it is an error. Nesting deeper than max_depth is an error. Errors are
// JsonError with the reader's message and position.
Result<Value> parse(std::string_view text, std::size_t max_depth = 512);

// Writes a JSON string literal with the standard escapes (UTF-8 passed as is).
void write_string(std::string& out, std::string_view s);

// Compact JSON text of a value (members in order, repeats kept).
std::string dump(const Value& v);

}  // namespace vellora::mega::json
