// The shared transport rules without a network: answer checks, message cuts,
// body time-outs, local files as bodies and streaming answers into files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "src/storage/http_helpers.h"
#include "src/http/http.h"
#include "support/temp_env.h"

namespace vellora {
namespace {

using http::Response;

TEST(BackendCheckResponse, PassesOnly2xx) {
  struct Case {
    std::uint16_t status;
    bool passes;
  };
  // The cases sit on both edges of the range: 199 and 300 fail, 200 and 299 pass. A 304 counts as
  // a failure like any other status outside it.
  for (auto c : {Case{199, false}, Case{200, true}, Case{204, true}, Case{299, true},
                 Case{300, false}, Case{304, false}, Case{404, false}, Case{500, false}}) {
    auto r = backend::check_response(Response::canned(c.status, {}, "body"), "Dropbox");
    EXPECT_EQ(r.has_value(), c.passes) << c.status;
    if (c.passes) {
      // Handed back untouched, body unread.
      EXPECT_EQ(r->read_all(http::kMaxAnswerBody).value(), "body");
    } else {
      // The whole error value is compared, so provider, status and message must all come through.
      EXPECT_EQ(r.error(), Error::api("Dropbox", c.status, "body")) << c.status;
    }
  }
}

TEST(BackendCheckResponse, MessageIsFirst400Characters) {
  const std::string three_byte = "\xE2\x82\xAC";  // U+20AC, 3 bytes
  std::string four_hundred_euros;
  for (int i = 0; i < 400; ++i) four_hundred_euros += three_byte;

  struct Case {
    std::string name;
    std::string body;
    std::string message;
  };
  // The limit counts characters, not bytes: 400 euro signs take 1200 bytes and stay whole, while
  // 401 take 1203 and lose the last three. A cut at 400 bytes would split the 134th sign, since
  // 133 of them fill 399 bytes.
  std::vector<Case> cases{
      {"ascii 1000", std::string(1000, 'a'), std::string(400, 'a')},
      {"exactly 400 three-byte chars", four_hundred_euros, four_hundred_euros},
      {"401 three-byte chars", four_hundred_euros + three_byte, four_hundred_euros},
      {"shorter text whole", "short", "short"},
      {"empty", "", ""},
      // Invalid bytes become U+FFFD before counting: "a", FFFD, "b".
      {"invalid utf8", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
  };
  // 399 valid characters then an invalid byte: the replacement is the 400th.
  cases.push_back({"replacement counts as one", std::string(399, 'x') + "\xC3" + "yz",
                   std::string(399, 'x') + "\xEF\xBF\xBD"});
  for (const auto& c : cases) {
    auto r = backend::check_response(Response::canned(500, {}, c.body), "Box");
    ASSERT_FALSE(r.has_value()) << c.name;
    // The error keeps the bare message and the provider apart; the full sentence is put together
    // only by fmt().
    EXPECT_EQ(r.error().text, c.message) << c.name;
    EXPECT_EQ(r.error().provider, "Box");
  }
}

// A refused answer's body reads as a page's text only when it is a page: by
// its content type, or by its own <html> root; XML that holds a <title> or
// <body> element stays as it came.
TEST(BackendCheckResponse, OnlyAnHtmlPageReadsAsItsText) {
  // The fragment has no html root, so only its content type can make it a page. Read as one, it
  // yields the heading alone, and the paragraph after it is left out.
  const std::string fragment = "<h1>Quota exceeded</h1><p>try later</p>";
  const std::string dav_xml =
      "<?xml version=\"1.0\"?><d:error xmlns:d=\"DAV:\"><title>locked</title></d:error>";
  struct Case {
    const char* what;
    http::Headers headers;
    std::string body;
    std::string sentence;
  } cases[] = {
      {"a fragment sent as text/html", {{"Content-Type", "Text/HTML; charset=utf-8"}}, fragment,
       "Box API error (status 503): Quota exceeded"},
      {"the same fragment sent as plain text", {{"Content-Type", "text/plain"}}, fragment,
       "Box API error (status 503): " + fragment},
      {"XML with a title, sent as XML", {{"Content-Type", "application/xml"}}, dav_xml,
       "Box API error (status 503): " + dav_xml},
      {"a page by its root, whatever its type", {}, "<html><title>Busy</title></html>",
       "Box API error (status 503): Busy"},
  };
  for (const auto& c : cases) {
    // The content type is matched without regard to case and with its charset parameter ignored,
    // as the first case sends Text/HTML; charset=utf-8.
    auto r = backend::check_response(Response::canned(503, c.headers, c.body), "Box");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().fmt(), c.sentence) << c.what;
  }
}

TEST(BackendUtf8Lossy, ReplacesEachMaximalSubpart) {
  struct Case {
    std::string in, out;
  };
  const std::string R = "\xEF\xBF\xBD";
  // A broken sequence gets one replacement for as long as its bytes could still start a valid
  // character. E2 82 is such a beginning, so it becomes one, and the A after it survives. ED may
  // not be followed by A0, nor F4 by 90, and C0 can start nothing, so in those cases every byte is
  // replaced singly.
  for (const auto& c : std::vector<Case>{
           {"plain", "plain"},
           {"\xC3\xA9", "\xC3\xA9"},                 // é stays
           {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}, // 4-byte stays
           {"\x80", R},                              // lone continuation
           {"\xE2\x82" "A", R + "A"},                // truncated 3-byte sequence: one U+FFFD
           {"\xC0\xAF", R + R},                      // overlong: two
           {"\xED\xA0\x80", R + R + R},              // surrogate: three
           {"\xF4\x90\x80\x80", R + R + R + R},      // above U+10FFFF
           {"ab\xE2", "ab" + R},                     // cut at the end
       }) {
    EXPECT_EQ(backend::utf8_lossy(c.in), c.out);
  }
}

TEST(HttpBodyTimeout, ThreeHundredSecondsPlusOnePerFull51200Bytes) {
  struct Case {
    std::uint64_t size;
    long long seconds;
  };
  // Only full steps count: 51,199 bytes add nothing and 51,200 add one second. For 67,108,864
  // bytes the division gives 1310.72, so 1310 seconds are added to 300, which makes 1610.
  for (auto c : {Case{0, 300}, Case{51'199, 300}, Case{51'200, 301}, Case{102'399, 301},
                 Case{67'108'864, 1610}}) {
    EXPECT_EQ(http::body_timeout(c.size), std::chrono::seconds(c.seconds)) << c.size;
  }
}

TEST(HttpBodyTimeout, FollowsShortenedTimings) {
  http::Timeouts t;
  t.body_base = std::chrono::milliseconds(100);
  t.body_step = std::chrono::milliseconds(10);
  t.body_step_bytes = 10;
  // 25 bytes hold two full steps of 10, so the result is 100 + 2 * 10 = 120 ms. The test above
  // expects the usual 300 seconds, so these values must not outlast this test.
  http::ScopedTimeouts scoped(t);
  EXPECT_EQ(http::body_timeout(25), std::chrono::milliseconds(120));
}

TEST(BackendLocalSource, WholeFileAndErrors) {
  test::TempDir dir;
  test::write_file(dir / "f.bin", std::string(12, 'a'));
  auto s = backend::local_source((dir / "f.bin").string());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->path, (dir / "f.bin").string());
  // A plain local source covers the file from its first byte to its last, with no framing before
  // or after it.
  EXPECT_EQ(s->offset, 0u);
  EXPECT_EQ(s->length, 12u);
  EXPECT_TRUE(s->prefix.empty());
  EXPECT_TRUE(s->suffix.empty());

  // A symbolic link reports the size of what it points at.
  std::filesystem::create_symlink(dir / "f.bin", dir / "link");
  EXPECT_EQ(backend::local_source((dir / "link").string())->length, 12u);

  const std::string missing = (dir / "missing").string();
  // The error text is the path followed by the system's own wording, and its kind is NotFound, so
  // a caller can tell a missing file without reading the text.
  auto m = backend::local_source(missing);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error(), Error::other(missing + ": No such file or directory", Error::Kind::NotFound));
  EXPECT_EQ(backend::local_metadata(missing).error(), m.error());

  // Opening the body fails with the same error as asking for the size, so a file that vanishes in
  // between is reported alike.
  auto body = backend::file_body({.path = missing});
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error(), m.error());
}

TEST(BackendStreamToFile, WritesBodyAndReplacesExistingFile) {
  test::TempDir dir;
  const std::string path = (dir / "out").string();
  // The old content is longer on purpose. Writing over it without truncating would leave "new
  // content that is longer", which the comparison below would catch.
  test::write_file(path, "old content that is longer");

  auto r = Response::canned(200, {}, "new");
  auto n = backend::stream_to_file(r, path);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(test::read_file(path), "new");

  // An empty body is a success with a count of zero, and it still empties the existing file
  // instead of leaving the old bytes or removing it.
  auto empty = Response::canned(200, {}, "");
  EXPECT_EQ(backend::stream_to_file(empty, path).value(), 0u);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

// The answer's version goes to the caller before any of its bytes, as sent.
TEST(BackendStreamToFile, TellsTheAnswersValidatorsFirst) {
  // Both callbacks append to this one list, so its order shows which of them ran first.
  std::vector<std::string> seen;
  backend::DownloadOptions options;
  options.validators = [&](std::string_view etag, std::string_view modified) {
    seen.push_back(std::string(etag) + "|" + std::string(modified));
  };
  // With an empty path the bytes go to this callback. It takes what is in the piece and clears it.
  options.into = [&](std::string& piece) -> Result<bool> {
    seen.push_back("bytes " + piece);
    piece.clear();
    return true;
  };
  auto told = Response::canned(200, {{"ETag", "\"v2\""}, {"Last-Modified", "Tue, 02 Jan 2024 03:09:00 GMT"}}, "new");
  ASSERT_TRUE(backend::stream_to_file(told, "", options));
  auto silent = Response::canned(200, {}, "old");
  ASSERT_TRUE(backend::stream_to_file(silent, "", options));
  // The ETag keeps its quotes. An answer without either header still makes the call, with two
  // empty values, which is why a lone bar stands before the second body.
  EXPECT_EQ(seen, (std::vector<std::string>{"\"v2\"|Tue, 02 Jan 2024 03:09:00 GMT", "bytes new", "|",
                                            "bytes old"}));
}

TEST(BackendStreamToFile, LocalFailureNamesThePath) {
  test::TempDir dir;
  // The parent folder does not exist and is not created. The error names the full target path, not
  // the folder that is absent.
  const std::string path = (dir / "no-such-folder" / "out").string();
  auto r = Response::canned(200, {}, "x");
  auto n = backend::stream_to_file(r, path);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), Error::other(path + ": No such file or directory", Error::Kind::NotFound));
}

TEST(BackendSizeCap, Sentence) {
  // The size comes first and the cap second, both written as plain digits without separators.
  EXPECT_EQ(backend::size_cap_error(2'000'000, 1'048'576).fmt(),
            "file is 2000000 bytes, above the 1048576 byte cap \u2014 open the full file another way");
}

TEST(HttpHeaders, LookupIgnoresCase) {
  // The two spellings of ETag are the same name to the lookup, so the later one is hidden by the
  // first, whichever spelling is asked for.
  http::Headers h{{"Content-Type", "text/plain"}, {"ETag", "\"a\""}, {"etag", "second"}};
  EXPECT_EQ(http::find_header(h, "content-type"), "text/plain");
  EXPECT_EQ(http::find_header(h, "ETAG"), "\"a\"");  // the first one
  EXPECT_FALSE(http::find_header(h, "location").has_value());
  auto r = Response::canned(200, {{"Content-Length", "42"}}, "");
  EXPECT_EQ(r.content_length(), 42u);
  // The whole value must be a number. Reading only the leading digits would give 4, a wrong
  // length, so 4x counts as no length at all.
  EXPECT_FALSE(Response::canned(200, {{"Content-Length", "4x"}}, "").content_length());
}

TEST(HttpMethod, TokensOnly) {
  // The last method holds the punctuation that HTTP allows in a token beside letters and digits.
  for (auto m : {"GET", "PROPFIND", "MKCOL", "X-CUSTOM", "m!#$%&'*+.^_`|~"})
    EXPECT_TRUE(http::valid_method(m)) << m;
  // Spaces and line breaks must be refused because they would end the method early and let the
  // rest be read as other parts of the request.
  for (auto m : {"", "GE T", "GET\r\n", "G(ET", "\xC3\xA9"}) EXPECT_FALSE(http::valid_method(m)) << m;
}

TEST(HttpRedact, RemovesUrlAndItsParts) {
  const std::string url = "https://user:pw@s3.example.com/bucket/key.txt?X-Amz-Signature=abc123";
  // An error text may quote just a piece of the URL, so the path with its query, the query, the
  // path and the credentials must each be found on their own, not only the full address.
  for (const auto& text : {
           "Failed on " + url,
           std::string("path /bucket/key.txt?X-Amz-Signature=abc123 bad"),
           std::string("query X-Amz-Signature=abc123"),
           std::string("path only /bucket/key.txt"),
           std::string("creds user:pw"),
       }) {
    // Only the absence of the sensitive parts is checked, so the wording put in their place is
    // free to change.
    auto out = http::redact_url(text, url);
    EXPECT_EQ(out.find("abc123"), std::string::npos) << out;
    EXPECT_EQ(out.find("/bucket/key.txt"), std::string::npos) << out;
    EXPECT_EQ(out.find("user:pw"), std::string::npos) << out;
  }
  // Host names alone stay: they tell the user which server failed.
  EXPECT_EQ(http::redact_url("Could not resolve host: s3.example.com", url),
            "Could not resolve host: s3.example.com");
}

}  // namespace
}  // namespace vellora
