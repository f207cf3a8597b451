// Command objects as written, answers and events as read.
#include "mega/commands.h"

#include <gtest/gtest.h>

namespace vellora::mega {
namespace {

// A new writer starts without a comma, so the result is the bare object even though the same call
// also serves whole batches.
std::string write_one(const Request& r) {
  BatchWriter w;
  serialize_requests(w, r);
  return w.out;
}

// The request decides which answer type the text is read as; its field values play no part in
// these tests, which mostly pass it empty. A syntax error and a reading error come back through
// the same Result, so a caller sees no difference between them.
Result<Response> read(const Request& r, std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  return parse_responses(r, *v);
}

TEST(MegaCommands, WrittenBytes) {
  // The two empty optionals here are written differently: the node's last field becomes "fa":null,
  // while the request's own last field, "i", is left out altogether. The table holds a second
  // UploadComplete with both set.
  cmd::UploadComplete p{"parent", {NodeKind::Folder, "attrs", "key", "xxxxxxxx", std::nullopt}, std::nullopt};
  // The texts are compared byte for byte, so key order and the choice between null and an absent
  // key are part of what is checked. Login drops its empty optionals, UploadFileAttributes writes
  // them as null. The Upload size is the largest 64-bit value, which would lose digits if it went
  // through a double.
  struct Case {
    Request r;
    std::string_view want;
  } cases[] = {
      {cmd::Login{"u@x", "hash", std::nullopt, std::nullopt, std::nullopt}, R"({"a":"us","user":"u@x","uh":"hash"})"},
      {cmd::UploadFileAttributes{std::nullopt, std::nullopt, std::nullopt, 1, std::nullopt},
       R"({"a":"ufa","h":null,"fah":null,"s":null,"ssl":1,"r":null})"},
      {cmd::KillSessions{}, R"({"a":"usr"})"},
      {cmd::KillSessions{1, {"a", "b"}}, R"({"a":"usr","ko":1,"s":["a","b"]})"},
      {cmd::PreLogin{"q\"\\\n\x01é"}, "{\"a\":\"us0\",\"user\":\"q\\\"\\\\\\n\\u0001é\"}"},
      {cmd::FetchNodes{1, std::nullopt}, R"({"a":"f","c":1})"},
      {cmd::Download{1, 0, std::nullopt, "h1"}, R"({"a":"g","g":1,"ssl":0,"n":"h1"})"},
      {cmd::Upload{18446744073709551615ull, 1}, R"({"a":"u","s":18446744073709551615,"ssl":1})"},
      {p, R"({"a":"p","t":"parent","n":[{"t":1,"a":"attrs","k":"key","h":"xxxxxxxx","fa":null}]})"},
      {cmd::UploadComplete{"t", {NodeKind::Unknown, "a", "k", "h", "fa"}, "req"},
       R"({"a":"p","t":"t","n":[{"t":255,"a":"a","k":"k","h":"h","fa":"fa"}],"i":"req"})"},
      {cmd::Move{"n", "t", "i"}, R"({"a":"m","n":"n","t":"t","i":"i"})"},
      {cmd::Logout{}, R"({"a":"sml"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_one(c.r), c.want);

  BatchWriter w;
  // Clearing first stands for a request that follows another in the batch, which must bring its
  // own separating comma.
  w.first = false;
  serialize_requests(w, cmd::Logout{});
  EXPECT_EQ(w.out, R"(,{"a":"sml"})");
  // An empty batch is still an array. With two requests, the comma comes from the second one, and
  // none is left before the closing bracket.
  EXPECT_EQ(serialize_batch({}), "[]");
  EXPECT_EQ(serialize_batch({cmd::Logout{}, cmd::Quota{1, 0}}), R"([{"a":"sml"},{"a":"uq","xfer":1,"strg":0}])");
}

// The server may answer any command with a bare number instead of the expected structure.
// FetchNodes stands in for all commands here.
TEST(MegaCommands, ErrorCodesInPlaceOfAnswers) {
  struct Case {
    std::string_view text;
    std::optional<ErrorCode> want;  // none: a reading error
  } cases[] = {
      {"0", ErrorCode::Ok},      {"-9", ErrorCode::NotFound}, {"-25", ErrorCode::Unknown},
      {"5", ErrorCode::Unknown}, {"-29", ErrorCode::PaywallQuota}, {"-130", std::nullopt},
      {"300", std::nullopt},     {"-3.0", std::nullopt},
  };
  // As with bare error numbers in the client, the value must be an integer within a signed byte.
  // So -25 and 5 read as Unknown, but -130 and 300 are out of range and -3.0 is refused for its
  // form, although its value is whole.
  for (const auto& c : cases) {
    auto r = read(cmd::FetchNodes{}, c.text);
    if (!c.want) {
      EXPECT_FALSE(r) << c.text;
      continue;
    }
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(std::get<ErrorCode>(*r), *c.want) << c.text;
  }
}

// Structures read from an object or, for most types, from an array in field order; UserAttributes
// takes only an object. Key case counts, so "V" does not serve as "v". Repeating a declared field
// is an error, while repeated keys inside free-form maps are accepted. Optional fields may be
// null, but UserInfo's "firstname" may only be absent. A node kind must fit an unsigned byte: 7
// reads, while -1 and 256 do not.
TEST(MegaCommands, ReadingRules) {
  struct Case {
    Request r;
    std::string_view text;
    // Held without the "JSON error: " prefix, which the comparison below adds. The wording is
    // compared in full, so a change to any message in the reader shows up here.
    std::string_view error;  // empty: reads
  } cases[] = {
      {cmd::PreLogin{}, R"({"v":2,"s":"salt"})", ""},
      {cmd::PreLogin{}, R"({"v":2,"v":1})", "duplicate field `v`"},
      {cmd::PreLogin{}, R"({"s":"x"})", "missing field `v`"},
      {cmd::PreLogin{}, R"({"V":1})", "missing field `v`"},
      {cmd::PreLogin{}, R"([1])", "invalid length 1, expected struct PreLoginResponse with 2 elements"},
      {cmd::PreLogin{}, R"([1,null])", ""},
      {cmd::PreLogin{}, R"([1,null,3])", "invalid length 3, expected fewer elements in array"},
      {cmd::PreLogin{}, R"("x")", "invalid type: string \"x\", expected struct PreLoginResponse"},
      {cmd::PreLogin{}, R"({"v":"1"})", "invalid type: string \"1\", expected i32"},
      {cmd::PreLogin{}, R"({"v":1.5})", "invalid type: floating point `1.5`, expected i32"},
      {cmd::PreLogin{}, R"({"v":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {cmd::PreLogin{}, R"({"v":1,"s":5})", "invalid type: integer `5`, expected a string"},
      {cmd::Upload{}, R"([])", "invalid length 0, expected struct UploadResponse with 1 element"},
      {cmd::Upload{}, R"({"p":null})", "invalid type: null, expected a string"},
      {cmd::Download{}, R"({"g":"u","s":-1,"at":"x"})", "invalid value: integer `-1`, expected u64"},
      {cmd::Download{}, R"({"g":"u","s":1,"at":"x","e":null})", ""},
      {cmd::FetchNodes{}, R"({"f":[],"ok":null,"sn":"c"})", ""},
      {cmd::FetchNodes{}, R"({"sn":"c"})", "missing field `f`"},
      {cmd::FetchNodes{}, R"({"f":{},"sn":"c"})", "invalid type: map, expected a sequence"},
      {cmd::FetchNodes{}, R"({"f":[{"t":7,"a":"","h":"h","p":"","ts":1,"u":"u"}],"sn":"c"})", ""},
      {cmd::FetchNodes{}, R"({"f":[{"t":-1,"a":"","h":"h","p":"","ts":1,"u":"u"}],"sn":"c"})",
       "invalid value: integer `-1`, expected u8"},
      {cmd::FetchNodes{}, R"({"f":[{"t":256,"a":"","h":"h","p":"","ts":1,"u":"u"}],"sn":"c"})",
       "invalid value: integer `256`, expected u8"},
      {cmd::FetchNodes{}, R"({"f":[{"t":0,"a":"","h":"h","p":"","u":"u"}],"sn":"c"})", "missing field `ts`"},
      {cmd::UserInfo{}, R"({"u":"u","s":1,"email":"e","name":"n","k":"k","c":1,"pubk":"p","privk":"q","ts":"t"})", ""},
      {cmd::UserInfo{}, R"({"u":"u","s":1,"email":"e","firstname":null,"name":"n","k":"k","c":1,"pubk":"p","privk":"q","ts":"t"})",
       "invalid type: null, expected a string"},
      {cmd::UserInfo{}, R"(["u",1,"e"])", "invalid length 3, expected struct UserInfoResponse with 16 elements"},
      {cmd::Move{}, R"({})", ""},
      {cmd::Move{}, R"({"anything":[1,2]})", ""},
      {cmd::Move{}, R"([])", ""},
      {cmd::Delete{}, R"([1])", "invalid length 1, expected fewer elements in array"},
      {cmd::PutFileAttributes{}, R"("fa-text")", ""},
      {cmd::UserAttributes{}, R"({"v":"1","av":"x","^x":{"y":1},"^x":2})", ""},
      {cmd::UserAttributes{}, R"(["1","x"])", "invalid type: sequence, expected struct UserAttributesResponse"},
      {cmd::UserAttributes{}, R"({"v":"1"})", "missing field `av`"},
      {cmd::SessionList{}, R"([{"timestamp":1,"mru":2,"user_agent":"a","ip":"i","country":"c","current":1,"id":"x","alive":1}])", ""},
      {cmd::Quota{}, R"({"mstrg":1,"cstrg":2,"cstrgn":{"a":[1],"a":[2,3]}})", ""},
  };
  for (const auto& c : cases) {
    // Only success or the error text is judged here; what the fields hold after a good read is
    // checked in ReadValues.
    auto r = read(c.r, c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), "JSON error: " + std::string(c.error)) << c.text;
    }
  }
}

TEST(MegaCommands, ReadValues) {
  // One list mixes both forms of a node. The second has eleven positions in field order, with null
  // for each optional that is not set and the size last.
  auto fetched = read(cmd::FetchNodes{},
                      R"({"f":[{"t":7,"a":"A","h":"h","p":"","ts":-5,"u":"u","s":null},)"
                      R"([1,"B",null,"h2","p2",3,"u2","k",null,null,12]],"sn":"c"})");
  ASSERT_TRUE(fetched) << fetched.error().text();
  const auto& f = std::get<FetchNodesResponse>(*fetched);
  // The size must be settled before the elements are indexed, so this one stops the test on
  // failure.
  ASSERT_EQ(f.f.size(), 2u);
  // Kind 7 has no name of its own and is folded into Unknown, which is written as 255. The
  // original number is therefore not kept.
  EXPECT_EQ(f.f[0].t, NodeKind::Unknown);
  EXPECT_EQ(f.f[0].ts, -5);
  // Here "s" was given as null, and "ok" below was not given at all; both end up as an empty
  // optional.
  EXPECT_FALSE(f.f[0].s);
  EXPECT_FALSE(f.ok);
  EXPECT_EQ(f.f[1].t, NodeKind::Folder);
  // The 12 from the last position, which shows that the nulls before it each used up a place.
  EXPECT_EQ(f.f[1].s, 12u);
  // The positional form of a node: "t" given as text is refused...
  EXPECT_FALSE(read(cmd::FetchNodes{}, R"({"f":[["1","B",null,"h2","p2",3,"u2"]],"sn":"c"})"));

  auto info = read(cmd::UserInfo{}, R"({"u":"u","s":1,"email":"e","name":"n","k":"k","c":1,"pubk":"p","privk":"q","ts":"t"})");
  // An absent first name becomes an empty string, since the field is a plain string and not an
  // optional.
  EXPECT_EQ(std::get<UserInfoResponse>(*info).firstname, "");

  auto quota = read(cmd::Quota{}, R"({"mstrg":1,"cstrg":2,"cstrgn":{"a":[1],"a":[2,3]}})");
  // The later list replaces the earlier one under the same key; they are not joined into 1, 2, 3.
  EXPECT_EQ(std::get<QuotaResponse>(*quota).cstrgn.at("a"), (std::vector<std::uint64_t>{2, 3}));

  auto attrs = read(cmd::UserAttributes{}, R"({"v":"1","av":"x","^x":{"y":1},"^x":2})");
  // Keys other than the declared ones are kept as raw JSON of whatever type. Here too the last
  // value wins, so the object {"y":1} is gone and the number 2 remains.
  EXPECT_EQ(json::dump(std::get<UserAttributesResponse>(*attrs).attributes.at("^x")), "2");

  auto pre = read(cmd::PreLogin{}, R"([2,"salt"])");
  EXPECT_EQ(std::get<PreLoginResponse>(*pre).s, "salt");
}

// A batch is either ready, with events and a cursor, or a wait answer with an address. When a text
// carries the fields of both, as the first case does, it counts as ready.
TEST(MegaEvents, BatchReading) {
  // Whatever goes wrong inside a batch, the reader reports this one text. A missing field, a
  // repeated tag and a negative tag thus cannot be told apart by their message.
  const std::string_view ok = "data did not match any variant of untagged enum EventBatchResponse";
  struct Case {
    std::string_view text;
    int want;  // 0 ready, 1 wait, -1 error
  } cases[] = {
      {R"({"a":[],"sn":"c","w":"addr"})", 0},
      {R"({"w":"addr"})", 1},
      {R"({"a":[{"a":"x","whatever":1}],"sn":"c"})", 0},
      {R"({"a":[{"i":"r"}],"sn":"c"})", -1},
      {R"({"a":[{"a":"d","n":"h"}],"sn":"c"})", -1},
      {R"({"a":[{"a":"d","a":"d","n":"h","ou":"o"}],"sn":"c"})", -1},
      {R"({"a":[{"a":-1}],"sn":"c"})", -1},
      {R"({"a":[{"a":1.0}],"sn":"c"})", -1},
      {R"({})", -1},
  };
  // One bad event spoils the whole batch: a missing tag, a missing field such as "ou" or a tag
  // that is not a whole number. An unfamiliar text tag is no such fault, and its other fields are
  // not examined.
  for (const auto& c : cases) {
    auto r = parse_event_batch(c.text);
    if (c.want < 0) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), "JSON error: " + std::string(ok));
    } else {
      ASSERT_TRUE(r) << c.text;
      // The variant's position doubles as the expected number, so the order of the alternatives in
      // the response type must stay ready, then wait.
      EXPECT_EQ(static_cast<int>(r->index()), c.want) << c.text;
    }
  }

  // Tags come as text or as numbers: 1 selects Update and 2 selects Deletion. The nodes of a
  // new-nodes event sit one level deeper, in a list "f" under "t".
  auto r = parse_event_batch(
      R"({"a":[{"a":"t","ou":"o","t":{"f":[{"t":0,"a":"A","h":"h","p":"p","ts":1,"u":"u"}]}},)"
      R"({"a":1,"n":"h","u":"u","at":"A","ts":2},{"a":2,"n":"h","m":null,"ou":"o"},{"a":9},{"a":"x"}],"sn":"next"})");
  ASSERT_TRUE(r) << r.error().text();
  const auto& ready = std::get<EventBatchResponseReady>(*r);
  // Unknown events keep their place in the list, so all five are counted and the indices below
  // match the order in the text.
  ASSERT_EQ(ready.a.size(), 5u);
  EXPECT_EQ(std::get<event::NewNodes>(ready.a[0]).t.f.at(0).h, "h");
  EXPECT_EQ(std::get<event::Update>(ready.a[1]).ts, 2);
  EXPECT_FALSE(std::get<event::Deletion>(ready.a[2]).m);
  // A number beyond the known tags (9) and an unfamiliar text ("x") both become Unknown instead of
  // failing the batch.
  EXPECT_TRUE(std::holds_alternative<event::Unknown>(ready.a[3]));
  EXPECT_TRUE(std::holds_alternative<event::Unknown>(ready.a[4]));
  EXPECT_EQ(ready.sn, "next");
}

TEST(MegaErrors, Texts) {
  // An API error puts its own prefix before the text of the code. Even Ok has a text, so building
  // an error from it still gives a readable message.
  EXPECT_EQ(Error::api(ErrorCode::NotFound).text(), "MEGA error: not found");
  EXPECT_EQ(Error::api(ErrorCode::Unknown).text(), "MEGA error: unknown error");
  EXPECT_EQ(Error::api(ErrorCode::Ok).text(), "MEGA error: no error");
  struct Case {
    // Signed and one byte wide, the range that codes are accepted in when read. Values with no
    // assigned meaning, such as 1, -25, -30 and 127, all share the text of Unknown.
    std::int8_t wire;
    std::string_view text;
  } codes[] = {
      {0, "no error"}, {1, "unknown error"}, {-1, "internal error"}, {-2, "invalid argument"},
      {-3, "request failed, retrying"}, {-4, "rate limit exceeded"}, {-5, "failed permanently"},
      {-6, "too many concurrent connections or transfers"}, {-7, "out of range"}, {-8, "expired"},
      {-9, "not found"}, {-10, "circular linkage detected"}, {-11, "access denied"},
      {-12, "already exists"}, {-13, "incomplete"}, {-14, "invalid key / decryption error"},
      {-15, "bad session ID"}, {-16, "blocked"}, {-17, "over quota"}, {-18, "temporarily not available"},
      {-19, "connection overflow"}, {-20, "write error"}, {-21, "read error"},
      {-22, "invalid application key"}, {-23, "SSL verification failed"}, {-24, "not enough quota"},
      {-25, "unknown error"}, {-26, "multi-factor authentication required"},
      {-27, "access denied for users"}, {-28, "business account has expired"},
      {-29, "storage quota exceeded"}, {-30, "unknown error"}, {127, "unknown error"},
  };
  // The cast makes a failure print the number; an int8_t would be streamed as a character.
  for (const auto& c : codes) EXPECT_EQ(error_code_text(error_code_from_wire(c.wire)), c.text) << int(c.wire);

  using V = Error::Variant;
  struct Variant {
    // Built with a detail only where the text has a place for one, such as a field name between
    // backquotes or the cause after a colon.
    Error e;
    std::string_view text;
  } variants[] = {
      {Error::of(V::MissingUserSession), "missing user session (consider logging in first)"},
      {Error::of(V::InvalidUrlFormat), "invalid URL format"},
      {Error::of(V::UrlTooShort), "the URL too short"},
      {Error::of(V::InvalidAlgorithmVersion), "invalid algorithm version"},
      {Error::of(V::InvalidSessionKind), "invalid session kind"},
      {Error::of(V::InvalidPublicUrlFormat), "invalid (or unsupported) public URL format"},
      {Error::of(V::InvalidChecksumFormat), "invalid node checksum format"},
      {Error::of(V::InvalidServerResponseType), "invalid server response type"},
      {Error::of(V::InvalidResponseFormat), "invalid response format"},
      {Error::of(V::MissingResponseField, "csid"), "missing response field: `csid`"},
      {Error::of(V::UnknownUserLoginVersion, "3"), "unknown user login version: `3`"},
      {Error::of(V::InvalidRsaPrivateKeyFormat), "invalid RSA private key format"},
      {Error::of(V::CondensedMacMismatch), "condensed MAC mismatch"},
      {Error::of(V::NodeNotFound), "failed to find node"},
      {Error::of(V::NodeAttributesNotFound), "failed to find node attribute"},
      {Error::of(V::MaxRetriesReached), "could not get a meaningful response after maximum retries"},
      {Error::of(V::EventCursorMismatch),
       "the involved event cursors do not match, continuing would result in inconsistencies"},
      {Error::of(V::Utf8Error, "x"), "UTF-8 validation error: x"},
      {Error::of(V::ParseIntError, "x"), "integer parse error: x"},
      {Error::of(V::HttpError, "x"), "HTTP client error: x"},
      {Error::of(V::UrlParseError, "x"), "URL parse error: x"},
      {Error::of(V::JsonError, "x"), "JSON error: x"},
      {Error::of(V::Base64EncodeError, "x"), "base64 encode error: x"},
      {Error::of(V::Base64DecodeError, "x"), "base64 decode error: x"},
      {Error::of(V::HkdfInvalidLength), "HKDF error: invalid number of blocks, too large output"},
      {Error::of(V::HkdfInvalidPrkLength), "HKDF error: invalid pseudorandom key length, too short"},
      {Error::of(V::HmacMismatch), "HMAC mismatch (invalid link or wrong password)"},
      {Error::of(V::AesGcmError), "AES-GCM error: authentication failed"},
      {Error::api(ErrorCode::BadSession), "MEGA error: bad session ID"},
      {Error::of(V::IoError, "x"), "IO error: x"},
      {Error::of(V::Other, "x"), "other error: x"},
  };
  // The texts are fixed word for word, prefixes included, so rewording a message means changing
  // its row as well.
  for (const auto& v : variants) EXPECT_EQ(v.e.text(), v.text);
}

}  // namespace
}  // namespace vellora::mega
