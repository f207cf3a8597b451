/*
 * Tests the WebDAV client at two levels. The parsing of listings, the decoding of addresses and
 * the building of requests are checked on values in memory, with small helpers that assemble the
 * XML and reduce the parsed entries to what a case compares. Whole listings then run against a
 * local fake server that sends answers without end or an error page, where the exact error shows
 * which limit stopped the reading. The server's own count of bytes sent, read after the client has
 * gone, confirms that the reading really ended there.
 */
#include "src/storage/webdav/webdav.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/base64.h"
#include "src/http/http.h"
#include "src/storage/paging.h"
#include "support/http_fake_server.h"

namespace vellora::webdav {
namespace {

// One <response> of a multistatus answer.
std::string response(const std::string& href, bool dir, const std::string& props = "") {
  // The href goes in as it is, without XML escaping, so a case with an ampersand has to write it
  // as %26.
  std::string r = "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>";
  // Whether an entry is a folder is told by the collection element; the slash at the end of an
  // href is up to the case.
  r += dir ? "<D:resourcetype><D:collection/></D:resourcetype>" : "<D:resourcetype/>";
  r += props + "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
  return r;
}

std::string multistatus(const std::vector<std::string>& responses) {
  // Declares the prefix D that the fragments from response use; on their own they would not be
  // valid namespaced XML.
  std::string s = R"(<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:">)";
  for (const auto& r : responses) s += r;
  return s + "</D:multistatus>";
}

// The part of an Entry that the listing cases compare. Sizes and dates have tests of their own.
struct Listed {
  std::string name;
  std::string path;
  bool is_dir;
};

// Keeps the order of the entries, so comparing the result also checks how the parser sorts.
std::vector<Listed> names(const std::vector<Entry>& entries) {
  std::vector<Listed> out;
  for (const auto& e : entries) out.push_back({e.name, e.path, e.is_dir});
  return out;
}

// Has to be in the namespace of Listed, where comparing two vectors finds it by argument-dependent
// lookup.
bool operator==(const Listed& a, const Listed& b) {
  return a.name == b.name && a.path == b.path && a.is_dir == b.is_dir;
}
// GoogleTest calls this by name when a comparison fails; without it the message would show raw
// bytes.
void PrintTo(const Listed& l, std::ostream* os) {
  *os << "{" << l.name << ", " << l.path << ", " << (l.is_dir ? "dir" : "file") << "}";
}

TEST(WebDavMultistatus, WhichResponsesBecomeEntries) {
  struct Case {
    const char* what;
    std::string base_url;
    // May end in a slash or be empty; "/a" and "/a/" name the same folder, and "" means the root.
    std::string folder;
    std::vector<std::string> responses;
    // In the order the parser returns: folders first, then by name within each group, whatever
    // order the server sent. The case with escapes sends the accented name before "100%.txt" and
    // gets them back the other way round.
    std::vector<Listed> want;
  } cases[] = {
      {"own response left out, grandchild ignored, folders first",
       "https://10.0.0.7/dav",
       "/a",
       {response("/dav/a/", true), response("/dav/a/x.txt", false), response("/dav/a/sub/", true),
        response("/dav/a/sub/deep.txt", false)},
       {{"sub", "/a/sub", true}, {"x.txt", "/a/x.txt", false}}},
      {"absolute hrefs, query cut",
       "https://10.0.0.7/dav",
       "/a/",
       {response("http://10.0.0.7/dav/a/", true), response("http://10.0.0.7/dav/a/x.txt", false),
        response("/dav/a/y.txt?v=2", false)},
       {{"x.txt", "/a/x.txt", false}, {"y.txt", "/a/y.txt", false}}},
      {"escapes decoded, a lone % kept",
       "https://h/dav",
       "/a",
       {response("/dav/a/r%C3%A9sum%C3%A9.pdf", false), response("/dav/a/100%.txt", false),
        response("/dav/a/My%20Files/", true), response("/dav/a/%e2%82%ac", false)},
       {{"My Files", "/a/My Files", true},
        {"100%.txt", "/a/100%.txt", false},
        {"r\xC3\xA9sum\xC3\xA9.pdf", "/a/r\xC3\xA9sum\xC3\xA9.pdf", false},
        {"\xE2\x82\xAC", "/a/\xE2\x82\xAC", false}}},
      {"root listing of a server root",
       "http://127.0.0.1:8080",
       "/",
       {response("/", true), response("/a.txt", false), response("/d/", true),
        response("/d/x", false)},
       {{"d", "/d", true}, {"a.txt", "/a.txt", false}}},
      {"root listing with an empty folder path",
       "http://127.0.0.1:8080/dav/",
       "",
       {response("/dav/", true), response("/dav/a.txt", false)},
       {{"a.txt", "/a.txt", false}}},
      // The base URL keeps the escapes as typed; hrefs come back escaped
      // or not, with either case of hex digits.
      {"base URL with escapes",
       "http://127.0.0.1:8080/dav/my%20files",
       "/",
       {response("/dav/my%20files/", true), response("/dav/my%20files/a.txt", false),
        response("/dav/my files/b.txt", false), response("/dav/my%20files/s%c3%bcb/", true)},
       {{"s\xC3\xBC"
         "b",
         "/s\xC3\xBC"
         "b",
         true},
        {"a.txt", "/a.txt", false},
        {"b.txt", "/b.txt", false}}},
      {"base URL with escapes, subfolder",
       "http://127.0.0.1:8080/dav/caf%C3%A9%20%26%20co",
       "/x y",
       {response("http://127.0.0.1:8080/dav/caf%c3%a9%20%26%20co/x%20y/", true),
        response("http://127.0.0.1:8080/dav/caf%c3%a9%20%26%20co/x%20y/z", false)},
       {{"z", "/x y/z", false}}},
      {"base path only at a segment boundary",
       "http://h/dav",
       "/",
       {response("/dav/", true), response("/davx/a.txt", false), response("/dav/b.txt", false)},
       {{"b.txt", "/b.txt", false}}},
      {"no href: the response is the root and skipped",
       "http://h/dav",
       "/",
       {"<D:response><D:propstat/></D:response>", response("/dav/a", false)},
       {{"a", "/a", false}}},
  };
  for (const auto& c : cases) {
    auto got = parse_multistatus(multistatus(c.responses), c.folder, c.base_url);
    // Ends the test at the first case that fails to parse, since the result is dereferenced next.
    ASSERT_TRUE(got) << c.what << ": " << got.error().fmt();
    EXPECT_EQ(names(*got), c.want) << c.what;
  }
}

TEST(WebDavMultistatus, SizesAndDates) {
  // Values that cannot be read never fail the listing. A bad size becomes 0, and a bad date is
  // passed on as trimmed text: 15 Nov 1994 was a Tuesday, so the same date with "Wed" comes back
  // unconverted.
  struct Case {
    const char* what;
    bool dir;
    std::string props;
    // 0 stands for a missing length as well as for an unreadable one. 99999999999999999999 is
    // above the largest 64-bit value, 18446744073709551615, and gives 0 instead of wrapping round.
    std::uint64_t size;
    // Empty when the property is missing or holds only spaces. An offset is kept and not converted
    // to UTC: 15:04:05 -0700 stays 15:04:05 with -07:00.
    std::optional<std::string> modified;
  } cases[] = {
      {"RFC 1123 date to RFC 3339", false,
       "<D:getcontentlength>42</D:getcontentlength>"
       "<D:getlastmodified>Tue, 15 Nov 1994 08:12:31 GMT</D:getlastmodified>",
       42, "1994-11-15T08:12:31+00:00"},
      {"numeric offset kept", false,
       "<D:getlastmodified>Mon, 2 Jan 2006 15:04:05 -0700</D:getlastmodified>", 0,
       "2006-01-02T15:04:05-07:00"},
      {"not a date: passed on trimmed", false,
       "<D:getlastmodified>  2024-05-01T10:00:00Z </D:getlastmodified>", 0, "2024-05-01T10:00:00Z"},
      {"wrong weekday: passed on", false,
       "<D:getlastmodified>Wed, 15 Nov 1994 08:12:31 GMT</D:getlastmodified>", 0,
       "Wed, 15 Nov 1994 08:12:31 GMT"},
      {"missing props", false, "", 0, std::nullopt},
      {"empty props", false, "<D:getcontentlength/><D:getlastmodified> </D:getlastmodified>", 0,
       std::nullopt},
      {"size not a number", false, "<D:getcontentlength>abc</D:getcontentlength>", 0, std::nullopt},
      {"size with plus and space", false, "<D:getcontentlength> +17 </D:getcontentlength>", 17,
       std::nullopt},
      {"size beyond 64 bits", false,
       "<D:getcontentlength>99999999999999999999</D:getcontentlength>", 0, std::nullopt},
      {"large size", false, "<D:getcontentlength>1073741824</D:getcontentlength>", 1073741824,
       std::nullopt},
      {"a folder has size 0 even with a length", true,
       "<D:getcontentlength>4096</D:getcontentlength>", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case is the single child of "/d/". The folder's own response is left out of the result,
    // so exactly one entry remains.
    auto got = parse_multistatus(
        multistatus({response("/d/", true), response("/d/x", c.dir, c.props)}), "/", "https://h/d");
    ASSERT_TRUE(got) << c.what;
    ASSERT_EQ(got->size(), 1u) << c.what;
    EXPECT_EQ((*got)[0].size, c.size) << c.what;
    EXPECT_EQ((*got)[0].modified, c.modified) << c.what;
  }
}

TEST(WebDavMultistatus, FirstPropWithTextAcrossPropstats) {
  // Apache puts unknown properties in a 404 propstat with empty elements.
  std::string r =
      "<D:response><D:href>/d/x</D:href>"
      "<D:propstat><D:prop><D:getcontentlength/></D:prop><D:status>HTTP/1.1 "
      "404</D:status></D:propstat>"
      "<D:propstat><D:prop><D:getcontentlength>9</D:getcontentlength></D:prop></D:propstat>"
      "</D:response>";
  // The empty length in the first propstat must not settle the size as 0; the search goes on to
  // the 9 in the second.
  auto got = parse_multistatus(multistatus({r}), "/", "http://h/d");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].size, 9u);
  // Neither propstat has a resourcetype, and without one the entry counts as a file.
  EXPECT_FALSE((*got)[0].is_dir);
}

TEST(WebDavMultistatus, AnyPrefixOrDefaultNamespace) {
  // The same listing twice, once in a default namespace and once with the prefix "a" and a foreign
  // element mixed in. Elements have to be matched by namespace and local name, not by the text
  // "D:".
  const char* docs[] = {
      R"(<multistatus xmlns="DAV:"><response><href>/d/f</href><propstat><prop>)"
      R"(<getcontentlength>5</getcontentlength><resourcetype/></prop></propstat></response>)"
      R"(<response><href>/d/g/</href><propstat><prop><resourcetype><collection/></resourcetype>)"
      R"(</prop></propstat></response></multistatus>)",
      R"(<a:multistatus xmlns:a="DAV:" xmlns:ns0="urn:x"><a:response><a:href>/d/f</a:href>)"
      R"(<a:propstat><a:prop><a:getcontentlength>5</a:getcontentlength><ns0:extra>1</ns0:extra>)"
      R"(</a:prop></a:propstat></a:response><a:response><a:href>/d/g/</a:href><a:propstat><a:prop>)"
      R"(<a:resourcetype><a:collection/></a:resourcetype></a:prop></a:propstat></a:response>)"
      R"(</a:multistatus>)",
  };
  for (const char* doc : docs) {
    auto got = parse_multistatus(doc, "/", "http://h/d");
    ASSERT_TRUE(got) << doc;
    // The folder "g" comes before the file "f" although the server sent it second, which is why
    // the size is read from index 1.
    EXPECT_EQ(names(*got), (std::vector<Listed>{{"g", "/g", true}, {"f", "/f", false}})) << doc;
    EXPECT_EQ((*got)[1].size, 5u);
  }
}

TEST(WebDavMultistatus, NotXmlIsAParseError) {
  // An empty body, markup that is never closed and plain text: each has to be an error, as an
  // empty listing would make the folder look empty.
  for (const char* body : {"", "<html><body>oops", "Not Found"}) {
    auto got = parse_multistatus(body, "/", "http://h");
    ASSERT_FALSE(got) << body;
    EXPECT_EQ(got.error().form, Error::Form::Parse) << body;
  }
}

TEST(WebDav, StripOriginAndDecode) {
  EXPECT_EQ(strip_origin("http://10.0.0.7/dav/a/x.txt"), "/dav/a/x.txt");
  // With no slash after the host there is no path at all, so the result is empty and not "/".
  EXPECT_EQ(strip_origin("https://h:8443"), "");
  EXPECT_EQ(strip_origin("/dav/a"), "/dav/a");
  // Credentials in the address belong to the part that is cut, so they do not end up in a path.
  EXPECT_EQ(strip_origin("https://user:pw@h/x"), "/x");

  // The escapes themselves are the shared codec's (tests/unit/base/percent_test).
  EXPECT_EQ(decode_href("a%20b%2fc"), "a b/c");
  EXPECT_EQ(decode_href("100%"), "100%");
  EXPECT_EQ(decode_href("%FF"), "\xEF\xBF\xBD");  // invalid UTF-8 -> U+FFFD
}

TEST(WebDav, RequestAddressAndAuthorization) {
  // The colon in the password is deliberate: Basic authentication splits at the first colon, so
  // "user:p:w" still means the password "p:w".
  auto client = make_client("https://10.0.0.7/remote", "user", "p:w");
  // All leading slashes collapse into the one that joins path and base, while those inside or at
  // the end stay. The path is taken as a plain name, not as something already escaped, so a
  // percent sign turns into %25.
  struct Case {
    std::string path, url;
  } cases[] = {
      {"/My Files/\xC3\xBC.txt", "https://10.0.0.7/remote/My%20Files/%C3%BC.txt"},
      {"/", "https://10.0.0.7/remote/"},
      {"", "https://10.0.0.7/remote/"},
      {"///a/b/", "https://10.0.0.7/remote/a/b/"},
      {"a//b", "https://10.0.0.7/remote/a//b"},
      {"/100%+?#.txt", "https://10.0.0.7/remote/100%25%2B%3F%23.txt"},
  };
  for (const auto& c : cases) {
    auto req = build_request(client, "PROPFIND", c.path);
    ASSERT_TRUE(req) << c.path;
    EXPECT_EQ(req->url, c.url);
    EXPECT_EQ(req->method, "PROPFIND");
    EXPECT_EQ(http::find_header(req->headers, "Authorization"),
              "Basic " + base64::encode("user:p:w"));
  }

  // A method is a single token, so the space makes it invalid and no request is built.
  auto bad = build_request(client, "GET X", "/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), Error::other("invalid HTTP method"));

  // A user without a password still sends the header, with nothing after the colon.
  auto no_password = make_client("http://h", "u", "");
  EXPECT_EQ(http::find_header(build_request(no_password, "MKCOL", "/x")->headers, "Authorization"),
            "Basic " + base64::encode("u:"));
  // The user name alone decides: when it is empty no header goes out, even with a password given.
  auto anonymous = make_client("http://h", "", "secret");
  EXPECT_FALSE(http::find_header(build_request(anonymous, "GET", "/x")->headers, "Authorization"));
}

TEST(WebDav, DeleteRefusesTheStartFolderWithoutARequest) {
  // The base URL points nowhere: a request would fail with an HTTP error.
  auto client = make_client("http://127.0.0.1:1/dav", "u", "p");
  // Leading slashes are dropped when the address is built, so all three spellings would delete the
  // base folder itself.
  for (const char* path : {"", "/", "///"}) {
    auto r = remove(client, path, true);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), Error::other("won't delete the folder the connection opens at",
                                      Error::Kind::Forbidden));
  }
  // The counterpart: a real path with the same client does attempt the request and fails with an
  // HTTP error. The different form of the errors above shows that those calls stopped earlier.
  auto other = remove(client, "/x", false);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().form, Error::Form::Http);
}

// A missing address surfaces as an ordinary HTTP error from list, the same form as a failed
// connection.
TEST(WebDav, EmptyBaseUrlFailsAsHttpError) {
  auto client = make_client("", "u", "p");
  auto r = list(client, "/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().form, Error::Form::Http);
}

// Answers that never end: the listing stops with its error once the bound is
// passed, reading no further (the server sees the client go away), so what it
// holds never grows past the bound whatever the server sends.
TEST(WebDavListing, AnEndlessAnswerStopsAtItsBound) {
  test::FakeHttpServer server;
  ASSERT_TRUE(server.start());
  // The bound, not the client's whole-exchange limit, must end each listing:
  // on a busy machine the largest take longer than that limit to reach it.
  http::Timeouts patient = http::timeouts();
  // Only this one limit is changed in a copy of the current settings; the copy applies from the
  // next line until the end of the test.
  patient.client_short = std::chrono::minutes(10);
  http::ScopedTimeouts scoped(patient);
  // One member "<D:response><D:href>/endless-dav/f</D:href></D:response>" is
  // 56 bytes; the bound is met after about 56 MB of them. What the socket,
  // the transport and the server had under way when it stopped is slack.
  constexpr std::uint64_t kMember = 56;
  // 32 MiB, or 33554432 bytes.
  constexpr std::uint64_t kSlack = 32ull << 20;
  // The counter is the key under which the server reports the bytes it sent for that address, and
  // most_sent is the ceiling for it. For members without end that is 1000000 * 56 + 33554432 =
  // 89554432 bytes. For the names of 1,000 bytes it is 268435456 / 5 * 3 + 33554432 = 194615705,
  // with the division rounded down first.
  struct Case {
    const char* what;
    const char* base;
    const char* counter;
    Error error;
    std::uint64_t most_sent;
  } cases[] = {
      {"members without end", "/endless-dav", "endless-dav-sent", backend::too_many_entries("WebDAV"),
       backend::kMaxListingEntries * kMember + kSlack},
      {"a member without end", "/endless-dav/one", "endless-dav-one-sent",
       Error::parse("a response of the listing is larger than 1048576 bytes"), kSlack},
      // Hostile shapes within those two bounds.
      {"names of 900 KB", "/endless-dav/names", "endless-dav-names-sent",
       backend::name_too_long("WebDAV"), kSlack},
      {"names of 1,000 bytes", "/endless-dav/wide", "endless-dav-wide-sent",
       backend::too_many_bytes("WebDAV"),
       // A member's XML is little more than half the text its entry holds.
       backend::kMaxListingBytes / 5 * 3 + kSlack},
      {"elements outside any member", "/endless-dav/outside", "endless-dav-outside-sent",
       Error::other("WebDAV: the listing has more than 1000 elements outside its responses; stopped"),
       kSlack},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = list(make_client(server.url(c.base), "u", "p"), "/");
    ASSERT_FALSE(got);
    // Comparing the whole error tells which of the bounds ended the listing; another one tripping
    // first would fail here.
    EXPECT_EQ(got.error(), c.error) << got.error().fmt();

    std::optional<std::uint64_t> sent;
    // A steady clock, so a change of the system time cannot shorten or stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The count appears only once the server has noticed that the client is gone, which can be
    // after list returns. Hence the polling every 20 ms, for at most 30 seconds.
    while (!sent && std::chrono::steady_clock::now() < deadline) {
      auto counts = test::control_get(server.url("/count"));
      ASSERT_TRUE(counts) << counts.error();
      auto j = nlohmann::json::parse(*counts);
      if (j.contains(c.counter)) sent = j[c.counter].get<std::uint64_t>();
      else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Has to stop the test here, because the next line reads the optional.
    ASSERT_TRUE(sent) << "the server never saw the client go away";
    // The error alone would also fit a client that reads on and throws the data away; the low
    // count rules that out.
    EXPECT_LT(*sent, c.most_sent);
  }
  // The table compares errors made by these same functions, so a change of wording would pass
  // there. The texts with their numbers are pinned here.
  EXPECT_EQ(backend::too_many_entries("WebDAV").fmt(),
            "WebDAV: the listing has more than 1000000 entries; stopped");
  EXPECT_EQ(backend::name_too_long("WebDAV").fmt(),
            "WebDAV: the listing has a name longer than 1020 bytes; stopped");
  EXPECT_EQ(backend::too_many_bytes("WebDAV").fmt(),
            "WebDAV: the listing has more than 268435456 bytes; stopped");
}

// A tag, a comment or an attribute that never ends is held whole by the
// parser: the listing stops once one passes the bound of a response.
TEST(WebDavListing, ATagWithoutEndStopsAtTheBoundOfAResponse) {
  test::FakeHttpServer server;
  ASSERT_TRUE(server.start());
  for (const char* shape : {"tag", "comment"}) {
    SCOPED_TRACE(shape);
    // The usual time limits stay in force here: the bound is 1 MiB, far less than the tens of
    // megabytes the largest listings above may take.
    auto got = list(make_client(server.url(std::string("/endless-dav/") + shape), "u", "p"), "/");
    ASSERT_FALSE(got);
    // The message speaks of a tag for the endless comment too, since one limit covers both shapes.
    EXPECT_EQ(got.error(), Error::parse("a tag of the listing is longer than 1048576 bytes"))
        << got.error().fmt();
  }
}

// An error page with no title and no text reads as its status line says,
// never as a sentence that ends at its colon.
TEST(WebDav, AnUntitledErrorPageReadsAsItsStatusLine) {
  test::FakeHttpServer server;
  ASSERT_TRUE(server.start());
  auto got = list(make_client(server.url("/untitled-page"), "u", "p"), "/");
  ASSERT_FALSE(got);
  // The numeric status is kept beside the text, so callers can act on it without reading the
  // message.
  EXPECT_EQ(got.error().status, 500);
  EXPECT_EQ(got.error().fmt(), "WebDAV error (status 500): Internal Server Error");
}

}  // namespace
}  // namespace vellora::webdav
