// The generic JSON reader: typed values and their error texts, syntax errors
// and where they are placed, records read through field tables, and the one
// string escaper.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/base/json.h"

namespace vellora::json {
namespace {

using namespace std::string_literals;

// A whole document read by read, the error with its position.
template <class T>
std::expected<T, std::string> read_whole(std::string_view text,
                                         const std::function<Read<T>(Reader&)>& read) {
  // read_document() reports just success or an error, so the value leaves through out. store()
  // puts a read value there or passes the read's error on. T cannot be deduced from a lambda, so
  // callers name it.
  T out{};
  auto done = read_document(text, true, [&](Reader& r) { return store(read(r), out); });
  if (!done) return std::unexpected(done.error());
  return out;
}

// want holds either the value or the full error text, so one comparison covers both outcomes,
// position included.
template <class T>
struct Case {
  std::string text;
  std::expected<T, std::string> want;
};

TEST(JsonValues, Strings) {
  // Columns count bytes, starting at 1 on each line. Bad UTF-8 is reported at the closing quote:
  // in the "bad" row the wrong byte is the 5th and the error says column 6. An opening bracket
  // where a string is expected gives column 0, as it has not been consumed yet. The pair d83d,
  // de00 combines to U+1F600; half a pair is an error. The bytes C0 AF are an overlong form of the
  // slash, which UTF-8 forbids.
  const Case<std::string> cases[] = {
      {R"("plain")", "plain"},
      {R"( "a\"b\\c\/d\b\f\n\r\t" )", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u20AC\ud83d\ude00")", "\u00e9\u20AC\U0001F600"},
      {"\"caf\xC3\xA9\"", "caf\xC3\xA9"},
      {"\"bad\xff\"", std::unexpected("invalid unicode code point at line 1 column 6")},
      {"\"\xC0\xAF\"", std::unexpected("invalid unicode code point at line 1 column 4")},
      {R"("\udc00")", std::unexpected("lone leading surrogate in hex escape at line 1 column 7")},
      {R"("\ud83d")", std::unexpected("unexpected end of hex escape at line 1 column 8")},
      {R"("\ud83d\u0041")", std::unexpected("lone leading surrogate in hex escape at line 1 column 13")},
      {R"("\u12G4")", std::unexpected("invalid escape at line 1 column 6")},
      {"\"a\tb\"", std::unexpected("control character (\\u0000-\\u001F) found while parsing a string "
                                   "at line 1 column 3")},
      {R"("open)", std::unexpected("EOF while parsing a string at line 1 column 5")},
      {"7", std::unexpected("invalid type: integer `7`, expected a string at line 1 column 1")},
      {"\n\n  null", std::unexpected("invalid type: null, expected a string at line 3 column 6")},
      {"[\"x\"]", std::unexpected("invalid type: sequence, expected a string at line 1 column 0")},
      {"{}", std::unexpected("invalid type: map, expected a string at line 1 column 0")},
      {"", std::unexpected("EOF while parsing a value at line 1 column 0")},
      {"\"a\" \"b\"", std::unexpected("trailing characters at line 1 column 5")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_whole<std::string>(c.text, [](Reader& r) { return r.string(); }), c.want)
        << c.text;
}

TEST(JsonValues, Numbers) {
  // A whole number outside the range is an invalid value, but a number with a fraction or exponent
  // is an invalid type, even 1e3, which is whole. -0 counts as floating point because an integer
  // cannot hold its sign. Errors on a complete number point at its last digit.
  const Case<std::uint32_t> u32s[] = {
      {"0", 0u},
      {"4294967295", 4294967295u},
      {"4294967296", std::unexpected("invalid value: integer `4294967296`, expected u32 at line 1 "
                                     "column 10")},
      {"-1", std::unexpected("invalid value: integer `-1`, expected u32 at line 1 column 2")},
      {"1e3", std::unexpected("invalid type: floating point `1000.0`, expected u32 at line 1 column 3")},
      {"-0", std::unexpected("invalid type: floating point `-0.0`, expected u32 at line 1 column 2")},
      {"01", std::unexpected("invalid number at line 1 column 2")},
      {"1.", std::unexpected("EOF while parsing a value at line 1 column 2")},
      {"1.x", std::unexpected("invalid number at line 1 column 3")},
      {"1e999", std::unexpected("number out of range at line 1 column 5")},
      {"true", std::unexpected("invalid type: boolean `true`, expected u32 at line 1 column 4")},
  };
  for (const auto& c : u32s)
    EXPECT_EQ(read_whole<std::uint32_t>(c.text, [](Reader& r) { return r.u32(); }), c.want) << c.text;

  // 9223372036854775808 is one more than INT64_MAX. It still reads as an integer, so the error
  // concerns its value and not its type.
  const Case<std::int64_t> i64s[] = {
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::unexpected("invalid value: integer `9223372036854775808`, "
                                              "expected i64 at line 1 column 19")},
      {"2.5", std::unexpected("invalid type: floating point `2.5`, expected i64 at line 1 column 3")},
      {"\"5\"", std::unexpected("invalid type: string \"5\", expected i64 at line 1 column 3")},
  };
  for (const auto& c : i64s)
    EXPECT_EQ(read_whole<std::int64_t>(c.text, [](Reader& r) { return r.i64(); }), c.want) << c.text;

  // UINT64_MAX must come through exactly; passing it through a double would round it to 2^64.
  const Case<std::uint64_t> u64s[] = {
      {"18446744073709551615", UINT64_MAX},
      {"-3", std::unexpected("invalid value: integer `-3`, expected u64 at line 1 column 2")},
  };
  for (const auto& c : u64s)
    EXPECT_EQ(read_whole<std::uint64_t>(c.text, [](Reader& r) { return r.u64(); }), c.want) << c.text;

  // Integers are accepted as doubles, though the reverse is refused above. null is not turned into
  // NaN or zero.
  const Case<double> f64s[] = {
      {"2", 2.0},
      {"-2", -2.0},
      {"1.5e2", 150.0},
      {"null", std::unexpected("invalid type: null, expected f64 at line 1 column 4")},
  };
  for (const auto& c : f64s)
    EXPECT_EQ(read_whole<double>(c.text, [](Reader& r) { return r.f64(); }), c.want) << c.text;
}

TEST(JsonValues, BooleansAndNull) {
  // A literal cut short by the end of the text is an EOF error; a wrong letter is reported at that
  // letter, column 4 in "trux". The number 1 does not pass for true.
  const Case<bool> cases[] = {
      {"true", true},
      {" false ", false},
      {"tru", std::unexpected("EOF while parsing a value at line 1 column 3")},
      {"trux", std::unexpected("expected ident at line 1 column 4")},
      {"1", std::unexpected("invalid type: integer `1`, expected a boolean at line 1 column 1")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_whole<bool>(c.text, [](Reader& r) { return r.boolean(); }), c.want) << c.text;

  // null stands for an absent value; anything else is read as the value.
  auto optional_text = [](std::string_view text) {
    return read_whole<std::optional<std::string>>(text, [](Reader& r) -> Read<std::optional<std::string>> {
      std::optional<std::string> out;
      // unless_null() consumes a null and leaves out empty; otherwise it runs the callback, whose
      // errors come back unchanged. That is why 5 is reported as not being a string.
      auto done = unless_null(r, [&] { return store(r.string(), out); });
      if (!done) return std::unexpected(done.error());
      return out;
    });
  };
  EXPECT_EQ(optional_text("null").value(), std::nullopt);
  EXPECT_EQ(optional_text("\"x\"").value(), "x");
  EXPECT_EQ(optional_text("nul").error(), "EOF while parsing a value at line 1 column 3");
  EXPECT_EQ(optional_text("5").error(), "invalid type: integer `5`, expected a string at line 1 column 1");
}

TEST(JsonContainers, SyntaxErrorsArePlacedWhereReadingStopped) {
  auto skip = [](std::string_view text) {
    // skip() walks over a value without keeping it but still checks its syntax, so these errors do
    // not depend on any expected type.
    return read_document(text, true, [](Reader& r) { return r.skip(); });
  };
  // A wrong character is reported at its own column: the bracket in "[1,]" is the 4th byte. At the
  // end of the text the column is that of the last byte. The nesting error names column 129
  // although the 130th bracket is the one too deep, because that bracket has not been consumed.
  const std::pair<std::string, std::string> cases[] = {
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\n \"a\": [\n  x]}", "expected value at line 3 column 3"},
      {"@", "expected value at line 1 column 1"},
      {std::string(130, '[') + std::string(130, ']'), "recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& [text, error] : cases) {
    auto r = skip(text);
    // error() may be called just when there is no value, so this has to stop the test first.
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
  EXPECT_TRUE(skip(R"( {"a":[1,-2.5e-3,true,false,null,{"b":"c"}],"a":{}} )"));
  // 129 levels are the deepest nesting accepted, one less than the failing row above.
  EXPECT_TRUE(skip(std::string(129, '[') + std::string(129, ']')));
}

TEST(JsonContainers, ObjectsHandOverEveryMemberAndStringMapsKeepTheLast) {
  std::vector<std::string> keys;
  auto done = read_document(R"({"a":1,"b":2,"a":3})", true, [&](Reader& r) {
    // object() does not filter repeated keys; the callback sees each member in document order. The
    // callback must consume the member's value itself, here with skip(), before the reader can go
    // on to the next one.
    return r.object("a map", [&](std::string key) {
      keys.push_back(std::move(key));
      return r.skip();
    });
  });
  ASSERT_TRUE(done);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "a"}));

  // Assigning by key makes the later "a" replace the earlier one, so the result has two entries
  // from three members.
  EXPECT_EQ(read_string_map(R"({"a":"1","b":"2","a":"3"})"),
            (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));
  EXPECT_EQ(read_string_map(R"({"a":null})").error(),
            "invalid type: null, expected a string at line 1 column 9");
  EXPECT_EQ(read_string_map("\"m\"").error(),
            "invalid type: string \"m\", expected a map at line 1 column 3");
}

// A record with two required fields, an optional one and a defaulted one.
struct Sample {
  std::string a;
  std::uint32_t b = 0;
  std::optional<std::string> c;
  // This initial value remains when the input has no "d"; reading a record does not reset it.
  std::string d = "default";
  // Needed so that whole expected results can be compared with EXPECT_EQ.
  bool operator==(const Sample&) const = default;
};

// Each row gives a field's name, whether it is required and how to read it. The order matters too:
// in the sequence form the elements are matched to rows by position. "c" accepts null as absent
// through unless_null(), while "d" may be left out but must be a string when present.
constexpr Field<Sample> kSampleFields[] = {
    {"a", true, [](Reader& r, Sample& s) { return store(r.string(), s.a); }},
    {"b", true, [](Reader& r, Sample& s) { return store(r.u32(), s.b); }},
    {"c", false,
     [](Reader& r, Sample& s) { return unless_null(r, [&] { return store(r.string(), s.c); }); }},
    {"d", false, [](Reader& r, Sample& s) { return store(r.string(), s.d); }},
};

std::expected<Sample, std::string> read_sample(std::string_view text, Reader::Form form) {
  return read_whole<Sample>(text, [form](Reader& r) -> Read<Sample> {
    Sample s;
    // The name given here appears in the error texts that the cases below expect.
    if (auto done = read_record(r, "struct Sample", kSampleFields, s, form); !done)
      return std::unexpected(done.error());
    return s;
  });
}

TEST(JsonRecords, FieldTables) {
  using enum Reader::Form;
  // Unknown members are skipped, even when repeated, but a repeated known field is an error. A
  // missing required field is noticed at the closing brace, column 9 in {"a":"x"}. An array is
  // accepted just in the form map_or_sequence. It may end early once the required fields are
  // filled: two elements suffice, one does not, though the message speaks of 4. A fifth element is
  // refused as trailing characters.
  const struct {
    std::string text;
    Reader::Form form;
    std::expected<Sample, std::string> want;
  } cases[] = {
      {R"({"b":2,"a":"x"})", map, Sample{"x", 2, std::nullopt, "default"}},
      {R"({"a":"x","b":2,"c":null,"d":"e","z":[{"a":1}]})", map, Sample{"x", 2, std::nullopt, "e"}},
      {R"({"a":"x","b":2,"c":"y"})", map, Sample{"x", 2, "y", "default"}},
      {R"({"a":"x","z":1,"z":2,"b":2})", map, Sample{"x", 2, std::nullopt, "default"}},
      {R"({"a":"x"})", map, std::unexpected("missing field `b` at line 1 column 9")},
      {R"({"b":1})", map, std::unexpected("missing field `a` at line 1 column 7")},
      {R"({"a":"x","a" :"y","b":1})", map,
       std::unexpected("duplicate field `a` at line 1 column 13")},
      {R"({"a":"x","b":-1})", map,
       std::unexpected("invalid value: integer `-1`, expected u32 at line 1 column 15")},
      {R"(["x",2])", map, std::unexpected("invalid type: sequence, expected struct Sample at line 1 column 0")},
      {R"(["x",2])", map_or_sequence, Sample{"x", 2, std::nullopt, "default"}},
      {R"(["x",2,"y","e"])", map_or_sequence, Sample{"x", 2, "y", "e"}},
      {R"(["x"])", map_or_sequence,
       std::unexpected("invalid length 1, expected struct Sample with 4 elements at line 1 column 5")},
      {R"(["x",2,null,"e",5])", map_or_sequence, std::unexpected("trailing characters at line 1 column 17")},
      {"true", map_or_sequence,
       std::unexpected("invalid type: boolean `true`, expected struct Sample at line 1 column 4")},
  };
  for (const auto& c : cases) EXPECT_EQ(read_sample(c.text, c.form), c.want) << c.text;
}

TEST(JsonRecords, UnitVariants) {
  // The position in this list is the value returned, so reordering the names changes the results.
  constexpr std::string_view kinds[] = {"one", "two"};
  auto variant = [&](std::string_view text) {
    // A variant is written as a plain string or as an object with one key whose value is null.
    // Names are compared by exact case, so "One" is unknown, and other content under a valid key
    // is refused.
    return read_whole<std::size_t>(text, [&](Reader& r) { return r.unit_variant(kinds); });
  };
  EXPECT_EQ(variant(R"("two")"), 1u);
  EXPECT_EQ(variant(R"({"one":null})"), 0u);
  EXPECT_EQ(variant(R"("One")").error(),
            "unknown variant `One`, expected one of `one`, `two` at line 1 column 5");
  EXPECT_EQ(variant(R"({"one":1})").error(), "invalid type: integer `1`, expected unit at line 1 column 8");
  EXPECT_EQ(variant("1").error(), "expected value at line 1 column 1");
  EXPECT_EQ(unknown_variant("x", kinds), "unknown variant `x`, expected one of `one`, `two`");
}

// The accessors do not convert. Asked for another kind, string() answers a null pointer, and u64()
// and boolean() answer nullopt. u64() also refuses -7 and 7.5, which are numbers but do not fit.
TEST(JsonValue, WholeValuesAnswerNoneForAnotherKind) {
  auto v = parse(R"({"s":"t","b":true,"n":7,"neg":-7,"f":7.5,"a":[1,"x"],"o":{"k":null},"s":"last"})");
  // The members cover one value of each kind, plus a repeated "s" to show which of the two is
  // kept.
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->is_object());
  EXPECT_EQ(*v->find("s")->string(), "last");  // a repeated key: the last one
  EXPECT_EQ(v->find("b")->boolean(), true);
  EXPECT_EQ(v->find("n")->u64(), 7u);
  EXPECT_EQ(v->find("neg")->u64(), std::nullopt);
  EXPECT_EQ(v->find("f")->u64(), std::nullopt);
  EXPECT_EQ(v->find("a")->array()->size(), 2u);
  EXPECT_TRUE(v->find("o")->find("k")->is_null());
  EXPECT_EQ(v->find("missing"), nullptr);
  EXPECT_EQ(v->find("n")->string(), nullptr);
  EXPECT_EQ(v->find("s")->boolean(), std::nullopt);
  // Array elements cannot be reached by using their index as a key; find() answers null for
  // anything but an object's member.
  EXPECT_EQ(v->find("a")->find("0"), nullptr);

  for (const char* bad : {"", "{", "[1,]", "{\"a\":1} x", "\"\xff\"", "nul"}) EXPECT_FALSE(parse(bad)) << bad;
  // Building whole values has the same nesting limit as skipping them: 129 levels pass and 130
  // fail.
  EXPECT_TRUE(parse(std::string(129, '[') + std::string(129, ']')));
  EXPECT_FALSE(parse(std::string(130, '[') + std::string(130, ']')));
}

TEST(JsonValue, ObjectMembersKeepEachValuesText) {
  // Values are returned as the text they had in the source, without the white space around them:
  // -1.5e3 is not rewritten as a number, and a string keeps its quotes. The brace inside the
  // string "}" must not end the inner object. Of the two members "a" the later one is kept.
  auto m = object_members(R"( { "a" : [1, {"b":"}"}] , "c":-1.5e3, "a" : "again" } )");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("a"), R"("again")");
  EXPECT_EQ(m->at("c"), "-1.5e3");
  // Although values stay text, their syntax is checked, so the cut literal tru fails. So do a
  // document that is not an object and anything after the closing brace.
  for (const char* bad : {"[]", "{\"a\":tru}", "{\"a\":1} {}"}) EXPECT_FALSE(object_members(bad)) << bad;
}

TEST(JsonText, QuoteIsTheOneEscaper) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t\x01\x1f\x7f", "\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\""},
      {"Müller ☁", "\"Müller ☁\""},
      {"bad\xff", "\"bad\xEF\xBF\xBD\""},
      {"", "\"\""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(quote(text), want) << text;
  EXPECT_EQ(debug_quote("a\"\\\n\r\t\0\x01\x7f"s), R"("a\"\\\n\r\t\0\u{1}\u{7f}")");
  // Members keep the order they were given in, "b" before "a", unlike in a std::map. Values go
  // through the same replacement of invalid bytes as in quote().
  EXPECT_EQ(pretty_string_map({{"b", "1"}, {"a", "\xff"}}), "{\n  \"b\": \"1\",\n  \"a\": \"\xEF\xBF\xBD\"\n}");
  // An empty map stays on one line, without the line break that members would bring.
  EXPECT_EQ(pretty_string_map({}), "{}");
}

}  // namespace
}  // namespace vellora::json
