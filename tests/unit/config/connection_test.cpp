/*
 * Feeds JSON text to the readers for connection records, string maps and settings, and compares
 * the parsed values or the exact error text. Connection records also make the trip back: serialize
 * writes the text and deserialize must return an equal object. The error tables pin down positions
 * as well as wording, because a reported column counts the characters consumed when the reader
 * gave up. The tests share no mutable state, so they can run in whatever order.
 */
#include <gtest/gtest.h>

#include "src/config/connection.h"
#include "src/base/json.h"
#include "src/config/settings.h"

namespace vellora {
namespace {

// Order matters: the unknown variant message lists the names in this sequence, and
// NamesAndFunctionalTypes expects the same sequence from functional_types().
const std::string kTypes =
    "`s3`, `webdav`, `dropbox`, `onedrive`, `googledrive`, `box`, `mega`, `backblaze`, "
    "`openstack`, `ftp`, `sftp`, `pcloud`";

// Only id, name, type and endpoint are required, and an endpoint that is present but empty counts
// as given. A bucket left out becomes "/", not an empty string.
TEST(ConnectionRead, MinimalRecordTakesDefaults) {
  auto c = Connection::deserialize(R"({"id":"a","name":"n","type":"ftp","endpoint":""})");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->type, ConnType::Ftp);
  EXPECT_EQ(c->region, "");
  EXPECT_EQ(c->access_key, "");
  EXPECT_EQ(c->bucket, "/");
  EXPECT_TRUE(c->fields.empty());
  EXPECT_EQ(c->updated_at, "");
  EXPECT_EQ(c->secret_updated_at, "");
}

TEST(ConnectionRead, AcceptedForms) {
  // The type may also be an object whose single key is the name, as in {"sftp":null}. The unknown
  // member "extra" is skipped together with its nested values.
  auto full = Connection::deserialize(
      R"({"id":"i","name":"N","type":{"sftp":null},"endpoint":"h:2222","region":"r",)"
      R"("access_key":"u","bucket":"/home","fields":{"key":"~/.ssh/id","port":"22"},)"
      R"("updated_at":"2026-03-01T10:00:00.000Z","secret_updated_at":"s","extra":[1,{"a":null}]})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->type, ConnType::Sftp);
  EXPECT_EQ(full->field("port"), "22");
  // An absent field reads as an empty string, so field() cannot tell absent from empty. Code that
  // needs the difference has to look into fields itself.
  EXPECT_EQ(full->field("absent"), "");
  EXPECT_EQ(full->secret_updated_at, "s");

  // In the array form values are assigned by position: id, name, type, endpoint. The places after
  // the fourth may be left out and then take the defaults.
  auto arr = Connection::deserialize(R"(["i","N","webdav","https://h/dav"])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->type, ConnType::Webdav);
  EXPECT_EQ(arr->endpoint, "https://h/dav");
  EXPECT_EQ(arr->bucket, "/");

  auto escaped = Connection::deserialize(
      "{\"id\":\"\\u00e9\\ud83d\\ude00\",\"name\":\"a\\\"b\\\\\\n\",\"type\":\"s3\",\"endpoint\":\"\"}");
  ASSERT_TRUE(escaped) << escaped.error();
  EXPECT_EQ(escaped->id, "\u00e9\U0001F600");
  EXPECT_EQ(escaped->name, "a\"b\\\n");
}

// A missing field is noticed at the closing brace: the first text is 34 characters long, hence
// column 34. A wrong value is reported at its last character, so the null in columns 18 to 21
// gives 21. A duplicate is reported at the closing quote of the second key, before its value is
// read.
TEST(ConnectionRead, ErrorTexts) {
  struct Case {
    std::string json, error;
  } cases[] = {
      {R"({"id":"a","name":"n","type":"ftp"})", "missing field `endpoint` at line 1 column 34"},
      {R"({"name":"n","type":"ftp"})", "missing field `id` at line 1 column 25"},
      {R"({"id":"a","name":null})", "invalid type: null, expected a string at line 1 column 21"},
      {R"({"id":7})", "invalid type: integer `7`, expected a string at line 1 column 7"},
      {R"({"id":-1.5})", "invalid type: floating point `-1.5`, expected a string at line 1 column 10"},
      {R"({"id":true})", "invalid type: boolean `true`, expected a string at line 1 column 10"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {R"({"type":"S3"})", "unknown variant `S3`, expected one of " + kTypes + " at line 1 column 12"},
      {R"({"type":{"S3":null}})",
       "unknown variant `S3`, expected one of " + kTypes + " at line 1 column 13"},
      {R"({"type":null})", "expected value at line 1 column 9"},
      {R"({"fields":{"port":22}})",
       "invalid type: integer `22`, expected a string at line 1 column 20"},
      {R"({"fields":[]})", "invalid type: sequence, expected a map at line 1 column 10"},
      {R"(["a","n","s3"])",
       "invalid length 3, expected struct Connection with 10 elements at line 1 column 14"},
      {R"("x")", "invalid type: string \"x\", expected struct Connection at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"id\":\"a\",\n \"name\":\"n\",\"type\":\"s3\",\"endpoint\":\"\"} x",
       "trailing characters at line 2 column 40"},
      {R"({"id":"a",})", "trailing comma at line 1 column 11"},
      {R"({"id" "a"})", "expected `:` at line 1 column 7"},
      {R"({"id":"a)", "EOF while parsing a string at line 1 column 8"},
      {R"({"id":"\q"})", "invalid escape at line 1 column 9"},
      {R"({"x":01})", "invalid number at line 1 column 7"},
      {R"({"x":nul})", "expected ident at line 1 column 9"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
  };
  for (const auto& c : cases) {
    // The second argument asks for the position suffix.
    auto r = Connection::deserialize(c.json, true);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
  // Command arguments carry the same texts without a position.
  auto r = Connection::deserialize(R"({"id":"a","name":null})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid type: null, expected a string");
}

// A record has ten places, so the eleventh value is left over once the record is complete. Too few
// values give a length error instead.
TEST(ConnectionRead, ElevenValuesAreTooMany) {
  auto r = Connection::deserialize(R"(["a","n","s3","e","r","k","b",{},"u","s","extra"])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "trailing characters");
}

TEST(ConnectionWrite, KeyOrderAndOmissions) {
  Connection c;
  c.id = "c1";
  c.name = "Caf\u00e9 \"x\"";
  c.type = ConnType::Backblaze;
  c.endpoint = "s3.example";
  // Given as b, a and written as a, b: the keys are sorted, so insertion order cannot change the
  // text.
  c.fields = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(c.serialize(),
            "{\"id\":\"c1\",\"name\":\"Caf\u00e9 \\\"x\\\"\",\"type\":\"backblaze\",\"endpoint\":"
            "\"s3.example\",\"region\":\"\",\"access_key\":\"\",\"bucket\":\"/\",\"fields\":{\"a\":"
            "\"1\",\"b\":\"2\"}}");
  c.updated_at = "t";
  // The brace directly after updated_at shows that the still empty secret_updated_at is left out.
  // An empty region or access_key, by contrast, is written.
  EXPECT_NE(c.serialize().find(",\"updated_at\":\"t\"}"), std::string::npos);
  auto back = Connection::deserialize(c.serialize());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

TEST(ConnType, NamesAndFunctionalTypes) {
  EXPECT_EQ(functional_types(),
            (std::vector<std::string>{"s3", "webdav", "dropbox", "onedrive", "googledrive", "box",
                                      "mega", "backblaze", "openstack", "ftp", "sftp", "pcloud"}));
  // The enum value doubles as the index into kConnTypeNames, so reordering one without the other
  // breaks this round trip.
  for (std::size_t i = 0; i < kConnTypeNames.size(); ++i) {
    auto t = conn_type_from_name(kConnTypeNames[i]);
    ASSERT_TRUE(t);
    EXPECT_EQ(static_cast<std::size_t>(*t), i);
  }
  EXPECT_EQ(conn_type_from_name("Sftp").error(), "unknown variant `Sftp`, expected one of " + kTypes);
  EXPECT_TRUE(is_oauth_kind(ConnType::Box));
  EXPECT_FALSE(is_oauth_kind(ConnType::Pcloud));
}

// A repeated key is legal here and the last value wins, whereas a repeated member of a connection
// record is an error.
TEST(StringMapRead, LaterMemberWinsAndValuesMustBeStrings) {
  auto m = json::read_string_map(R"({"a":"1","b":"2","a":"3"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("a"), "3");
  EXPECT_EQ(json::read_string_map(R"({"a":5})").error(),
            "invalid type: integer `5`, expected a string at line 1 column 6");
  EXPECT_EQ(json::read_string_map("{}\n\n").value().size(), 0u);
  // Column 0 because the bracket is only looked at, not consumed, before the type is refused.
  EXPECT_EQ(json::read_string_map("[]").error(),
            "invalid type: sequence, expected a map at line 1 column 0");
}

// This reader checks form, not range: 100 comes back unchanged although load() would raise it to
// 128. The value 4294967296 is 2^32, one more than a u32 holds, and 512.0 is refused even though
// it is a whole number.
TEST(SettingsRead, Forms) {
  struct Case {
    std::string json;
    std::expected<std::uint32_t, std::string> want;
  } cases[] = {
      {"{}", 512u},
      {R"({"memory_limit_mb": 700, "other": [1]})", 700u},
      {"[1024]", 1024u},
      {" { \"memory_limit_mb\" : 100 } \n", 100u},
      {"", std::unexpected("EOF while parsing a value at line 1 column 0")},
      {R"({"memory_limit_mb": -5})",
       std::unexpected("invalid value: integer `-5`, expected u32 at line 1 column 22")},
      {R"({"memory_limit_mb": 512.0})",
       std::unexpected("invalid type: floating point `512.0`, expected u32 at line 1 column 25")},
      {R"({"memory_limit_mb": 4294967296})",
       std::unexpected("invalid value: integer `4294967296`, expected u32 at line 1 column 30")},
      {R"({"memory_limit_mb": 1, "memory_limit_mb": 2})",
       std::unexpected("duplicate field `memory_limit_mb` at line 1 column 40")},
      {R"({"memory_limit_mb": 1} x)", std::unexpected("trailing characters at line 1 column 24")},
  };
  for (const auto& c : cases) EXPECT_EQ(settings::read_settings(c.json), c.want) << c.json;
}

}  // namespace
}  // namespace vellora
