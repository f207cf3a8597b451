/*
 * Turns JSON text into a Value tree and back into compact text. parse drives nlohmann's event
 * reader with a Builder, which hangs each new value on the innermost open container and keeps a
 * stack of those containers; the finished tree is moved out only when the reader succeeds. dump
 * walks a tree recursively and hands strings and keys to write_string. Member order, repeated keys
 * and the text of floats survive the round trip.
 */
#include "mega/json.h"

#include <nlohmann/json.hpp>

#include "src/base/json.h"

namespace vellora::mega::json {

namespace {

// Builds a Value from nlohmann's SAX events, so that repeated keys and the
// written form of numbers survive.
class Builder {
 public:
  using nj = nlohmann::json;
  explicit Builder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return put(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.type = Value::Type::Bool;
    v.boolean = b;
    return put(std::move(v));
  }
  bool number_integer(nj::number_integer_t n) {
    Value v;
    // The sign decides the type, so a zero that arrives here (written as -0) becomes Uint and is
    // dumped as 0.
    v.type = n < 0 ? Value::Type::Int : Value::Type::Uint;
    v.int_value = n;
    v.uint_value = n < 0 ? 0 : static_cast<std::uint64_t>(n);
    return put(std::move(v));
  }
  bool number_unsigned(nj::number_unsigned_t n) {
    Value v;
    v.type = Value::Type::Uint;
    v.uint_value = n;
    return put(std::move(v));
  }
  // Keeps the source text beside the double because dump_into writes that text: 1.50 comes out as
  // 1.50.
  bool number_float(nj::number_float_t f, const nj::string_t& text) {
    Value v;
    v.type = Value::Type::Float;
    v.float_value = f;
    v.string = text;
    return put(std::move(v));
  }
  bool string(nj::string_t& s) {
    Value v;
    v.type = Value::Type::String;
    v.string = std::move(s);
    return put(std::move(v));
  }
  bool binary(nj::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Value::Type::Object); }
  // The key waits in key_ until the event for its value arrives and place moves it into the
  // member. A nested object can reuse key_, since place has consumed it before the inner keys
  // start.
  bool key(nj::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Value::Type::Array); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (message_.empty()) message_ = ex.what();
    return false;
  }

  Value root;
  std::string message_;

 private:
  bool open(Value::Type t) {
    // The stack has one entry for each container still open, so with a max_depth of 128 the 128th
    // nested level is accepted and the 129th is refused.
    if (stack_.size() >= max_depth_) {
      message_ = "recursion limit exceeded";
      return false;
    }
    Value v;
    v.type = t;
    Value* slot = place(std::move(v));
    stack_.push_back(slot);
    return true;
  }
  bool put(Value v) {
    place(std::move(v));
    return true;
  }
  // Stores v as the root, the next item or the next member, and returns its address for open. The
  // addresses in stack_ stay valid because a container gains elements only while it is the
  // innermost one, when no entry points into its own vector.
  Value* place(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Value& parent = *stack_.back();
    if (parent.type == Value::Type::Array) {
      parent.items.push_back(std::move(v));
      return &parent.items.back();
    }
    parent.members.emplace_back(std::move(key_), std::move(v));
    return &parent.members.back().second;
  }

  std::size_t max_depth_;
  std::vector<Value*> stack_;
  std::string key_;
};

void dump_into(std::string& out, const Value& v) {
  using T = Value::Type;
  switch (v.type) {
    case T::Null: out += "null"; break;
    case T::Bool: out += v.boolean ? "true" : "false"; break;
    case T::Int: out += std::to_string(v.int_value); break;
    case T::Uint: out += std::to_string(v.uint_value); break;
    case T::Float: out += v.string; break;
    case T::String: write_string(out, v.string); break;
    case T::Array: {
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        dump_into(out, v.items[i]);
      }
      out += ']';
      break;
    }
    case T::Object: {
      out += '{';
      for (std::size_t i = 0; i < v.members.size(); ++i) {
        if (i) out += ',';
        write_string(out, v.members[i].first);
        out += ':';
        dump_into(out, v.members[i].second);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

// Goes through all members and does not stop at the first match, so {"a":1,"a":2} gives the 2. The
// pointer holds until members changes.
const Value* Value::find(std::string_view key) const {
  const Value* found = nullptr;
  for (const auto& [k, v] : members)
    if (k == key) found = &v;
  return found;
}

std::string_view Value::type_name() const {
  switch (type) {
    case Type::Null: return "null";
    case Type::Bool: return "a boolean";
    case Type::Int:
    case Type::Uint: return "an integer";
    case Type::Float: return "a floating point number";
    case Type::String: return "a string";
    case Type::Array: return "a sequence";
    case Type::Object: return "a map";
  }
  return "a value";
}

Result<Value> parse(std::string_view text, std::size_t max_depth) {
  Builder b(max_depth);
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b,
                                      nlohmann::json::input_format_t::json, true);
  if (!ok) return std::unexpected(Error::json(b.message_.empty() ? "invalid JSON" : b.message_));
  return std::move(b.root);
}

void write_string(std::string& out, std::string_view s) { out += ::vellora::json::quote(s); }

std::string dump(const Value& v) {
  std::string out;
  dump_into(out, v);
  return out;
}

}  // namespace vellora::mega::json
