// The extension's multistatus reader: hrefs to drive paths, properties from
// any namespace, dates, and answers that are not well-formed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extension/multistatus.h"

namespace vellora::ext {
namespace {

using namespace std::chrono;

// Wraps one href and its properties in a complete answer. Both go in as raw XML, so a caller
// writes markup characters escaped, as in "a&amp;b", and can pass whole elements as properties.
std::string one_response(const std::string& href, const std::string& props = "") {
  return "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>" + href +
         "</D:href><D:propstat><D:prop>" + props +
         "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>";
}

struct HrefCase {
  // Becomes part of the test's name, where googletest allows only letters, digits and underscores.
  const char* name;
  const char* href;
  const char* request_path;  // nullptr: none given
  const char* path;
};

class HrefTest : public testing::TestWithParam<HrefCase> {};

TEST_P(HrefTest, GivesDrivePath) {
  const auto& c = GetParam();
  // Stays empty when the case gives no request path: building a string_view from a null pointer is
  // undefined.
  std::optional<std::string_view> request;
  if (c.request_path) request = c.request_path;
  // Every case uses the base /T/, which the reader takes off to get a path within the drive.
  auto out = parse_multistatus(one_response(c.href), "/T/", request);
  ASSERT_TRUE(out) << describe(out.error());
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].path, c.path);
}

// The base comes off only at a segment boundary, so /Tx/y stays whole. A path with a bad escape,
// cut short or not UTF-8 once decoded, is kept as written. A relative href replaces what follows
// the request's last slash: "docs/x" against /T/docs gives /T/docs/x and so /docs/x, while "x"
// against /T/docs/ keeps the folder and gives the same path.
INSTANTIATE_TEST_SUITE_P(
    Hrefs, HrefTest,
    testing::Values(
        HrefCase{"full_url", "http://127.0.0.1:8080/T/a%20b", nullptr, "/a b"},
        HrefCase{"ipv6_url", "http://[::1]:8080/T/a%20b", nullptr, "/a b"},
        HrefCase{"absolute_path", "/T/a%20b", nullptr, "/a b"},
        HrefCase{"drive_root", "/T/", nullptr, "/"},
        HrefCase{"drive_root_without_slash", "/T", nullptr, "/"},
        HrefCase{"folder_trailing_slash", "/T/docs/", nullptr, "/docs"},
        HrefCase{"outside_base", "/other/x", nullptr, "/other/x"},
        HrefCase{"base_as_prefix_of_name", "/Tx/y", nullptr, "/Tx/y"},
        HrefCase{"malformed_escape", "/T/a%2", nullptr, "/a%2"},
        HrefCase{"escape_not_utf8", "/T/a%FFb", nullptr, "/a%FFb"},
        HrefCase{"utf8_escape", "/T/caf%C3%A9", nullptr, "/caf\xC3\xA9"},
        HrefCase{"raw_utf8", "/T/caf\xC3\xA9", nullptr, "/caf\xC3\xA9"},
        HrefCase{"escaped_markup", "/T/a&amp;b", nullptr, "/a&b"},
        HrefCase{"query_dropped", "/T/a?x=1", nullptr, "/a"},
        HrefCase{"surrounding_space", "\n  /T/a  \n", nullptr, "/a"},
        HrefCase{"empty_href", "", nullptr, "/"},
        // Relative references resolve against the request URL.
        HrefCase{"relative_to_folder_request", "docs/x", "/T/docs", "/docs/x"},
        HrefCase{"relative_to_slash_request", "x", "/T/docs/", "/docs/x"},
        HrefCase{"relative_dot_segments", "./a/../b", "/T/", "/b"},
        HrefCase{"relative_without_request", "a%20b", nullptr, "/a b"}),
    [](const auto& info) { return std::string(info.param.name); });

// One answer with a folder, a file and a grandchild, checked entry by entry because the output
// keeps the order of the responses.
TEST(Multistatus, ReadsPropertiesOfEachResponseInOrder) {
  const std::string body = R"(<?xml version="1.0" encoding="utf-8"?>
<D:multistatus xmlns:D="DAV:">
  <D:response>
    <D:href>/T/docs/</D:href>
    <D:propstat><D:prop>
      <D:resourcetype><D:collection/></D:resourcetype>
      <D:getlastmodified>Sun, 06 Nov 1994 08:49:37 GMT</D:getlastmodified>
    </D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>
    <D:propstat><D:prop><D:getetag/><D:getcontentlength/></D:prop>
      <D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>
  </D:response>
  <D:response>
    <D:href>/T/docs/a.txt</D:href>
    <D:propstat><D:prop>
      <D:resourcetype/>
      <D:getcontentlength>1234</D:getcontentlength>
      <D:getetag>"abc-1"</D:getetag>
    </D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>
  </D:response>
  <D:response>
    <D:href>/T/docs/sub/deeper.txt</D:href>
    <D:propstat><D:prop><D:getcontentlength>7</D:getcontentlength></D:prop></D:propstat>
  </D:response>
</D:multistatus>)";
  // The base is given without its trailing slash here, and must work just as /T/ does elsewhere.
  auto out = parse_multistatus(body, "/T");
  ASSERT_TRUE(out) << describe(out.error());
  ASSERT_EQ(out->size(), 3u);

  // The folder's second propstat, with status 404, holds only empty elements. They must leave the
  // size at 0 and the etag unset, and not undo the folder type and date read from the first.
  const DavEntry& folder = (*out)[0];
  EXPECT_EQ(folder.path, "/docs");
  EXPECT_TRUE(folder.is_dir);
  EXPECT_EQ(folder.size, 0);
  EXPECT_FALSE(folder.etag);  // an empty element is no etag
  ASSERT_TRUE(folder.modified);
  EXPECT_EQ(*folder.modified, sys_days(1994y / November / 6) + 8h + 49min + 37s);

  const DavEntry& file = (*out)[1];
  EXPECT_EQ(file.path, "/docs/a.txt");
  // An empty resourcetype means a file; only a collection element inside it makes a folder.
  EXPECT_FALSE(file.is_dir);
  EXPECT_EQ(file.size, 1234);
  // The quotes belong to the etag and are kept.
  EXPECT_EQ(file.etag, "\"abc-1\"");
  EXPECT_FALSE(file.modified);

  // The reader keeps a grandchild a server wrongly put into a depth-1 answer;
  // the listing of the folder's children drops it (and the folder itself).
  EXPECT_EQ((*out)[2].path, "/docs/sub/deeper.txt");
  // Of the three entries /docs itself and /docs/sub/deeper.txt fall away, leaving one. Nothing is
  // added for the folder /docs/sub that the grandchild implies.
  auto children = direct_children("/docs", *out);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].path, "/docs/a.txt");
}

TEST(Multistatus, AnyPrefixOrDefaultNamespaceReadsTheSame) {
  // The same folder written three ways. Servers choose their own prefixes, so matching on the text
  // "D:" would fail on the first two.
  const std::vector<std::string> bodies = {
      R"(<a:multistatus xmlns:a="DAV:"><a:response><a:href>/T/f</a:href><a:propstat><a:prop>)"
      R"(<a:resourcetype><a:collection/></a:resourcetype><a:getetag>"e"</a:getetag>)"
      R"(</a:prop></a:propstat></a:response></a:multistatus>)",
      R"(<multistatus xmlns="DAV:"><response><href>/T/f</href><propstat><prop>)"
      R"(<resourcetype><collection/></resourcetype><getetag>"e"</getetag>)"
      R"(</prop></propstat></response></multistatus>)",
      // Properties from another namespace are matched by local name too.
      R"(<D:multistatus xmlns:D="DAV:" xmlns:x="urn:other"><D:response><D:href>/T/f</D:href>)"
      R"(<D:propstat><D:prop><D:resourcetype><x:collection/></D:resourcetype>)"
      R"(<x:getetag>"e"</x:getetag></D:prop></D:propstat></D:response></D:multistatus>)",
  };
  for (const auto& body : bodies) {
    auto out = parse_multistatus(body, "/T/");
    ASSERT_TRUE(out) << body;
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0].path, "/f");
    // Holds for the third body too, where the collection element is from another namespace.
    EXPECT_TRUE((*out)[0].is_dir);
    EXPECT_EQ((*out)[0].etag, "\"e\"");
  }
}

TEST(Multistatus, LaterPropertyWinsAndResponsesStartAfresh) {
  // The first response gives its length twice, 1 and then 2, in separate propstats; the second has
  // a length of 3 and no href, type or etag. State kept between responses would show up as a
  // folder or an etag "x" on the second entry.
  const std::string body =
      R"(<D:multistatus xmlns:D="DAV:">)"
      R"(<D:response><D:href>/T/a</D:href><D:propstat><D:prop><D:getcontentlength>1</D:getcontentlength>)"
      R"(<D:resourcetype><D:collection/></D:resourcetype><D:getetag>"x"</D:getetag></D:prop></D:propstat>)"
      R"(<D:propstat><D:prop><D:getcontentlength>2</D:getcontentlength></D:prop></D:propstat></D:response>)"
      R"(<D:response><D:propstat><D:prop><D:getcontentlength>3</D:getcontentlength></D:prop></D:propstat></D:response>)"
      R"(</D:multistatus>)";
  auto out = parse_multistatus(body, "/T/");
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 2u);
  // The later propstat replaces the length alone; it doesn't start the entry again.
  EXPECT_EQ((*out)[0].size, 2);
  // Nothing of the first response leaks into the second; no href is the root.
  EXPECT_EQ((*out)[1].path, "/");
  EXPECT_FALSE((*out)[1].is_dir);
  EXPECT_FALSE((*out)[1].etag);
  EXPECT_EQ((*out)[1].size, 3);
}

TEST(Multistatus, ContentLengthIsASignedDecimalOrZero) {
  // Space around the number is ignored and a sign is accepted, but the whole text must be the
  // number: "12a" gives 0, not 12. One past the largest 64-bit value also gives 0 instead of being
  // held at the limit, while both limits themselves are read exactly.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"1234", 1234}, {" 42 ", 42}, {"+12", 12}, {"-3", -3}, {"", 0}, {"12a", 0},
      {"1.5", 0}, {"0x10", 0}, {"+", 0}, {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0}, {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& [text, want] : cases) {
    auto out = parse_multistatus(
        one_response("/T/a", "<D:getcontentlength>" + text + "</D:getcontentlength>"), "/T/");
    // A bad length costs only the size: the entry is still there and the parse succeeds.
    ASSERT_TRUE(out);
    // The quotes in the message make surrounding spaces and the empty text visible.
    EXPECT_EQ((*out)[0].size, want) << "'" << text << "'";
  }
}

TEST(Multistatus, ModifiedIsReadAsAnHttpDate) {
  // The grammar itself is the shared reader's (tests/unit/base/http_date_test).
  const SystemTime nov6 = sys_days(1994y / November / 6) + 8h + 49min + 37s;
  // A date that can't be read leaves the entry without one and doesn't fail the answer. A
  // one-digit day, UTC in place of GMT and surrounding space are accepted, a numeric offset isn't.
  // A signed 64-bit count of nanoseconds from 1970 runs out late on 11 April 2262, so the last row
  // is the first midnight beyond it.
  const std::vector<std::pair<std::string, std::optional<SystemTime>>> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", nov6},
      {" Sun, 6 Nov 1994 08:49:37 UTC\n", nov6},
      {"Sun, 06 Nov 1994 08:49:37 +0100", std::nullopt},
      {"", std::nullopt},
      // Past the clock's end in 2262: refused, never wrapped into the past.
      {"Fri, 31 Dec 9999 23:59:59 GMT", std::nullopt},
      {"Sat, 12 Apr 2262 00:00:00 GMT", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    auto out = parse_multistatus(
        one_response("/T/a", "<D:getlastmodified>" + text + "</D:getlastmodified>"), "/T/");
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)[0].modified, want) << text;
  }
}

TEST(Multistatus, AnAnswerThatIsNotAWellFormedMultistatusFails) {
  // The well-formed answer that several cases damage. Cutting 20 characters removes the 16 of the
  // closing multistatus tag and the last 4 of the response's.
  const std::string good = one_response("/T/a");
  // An entry read before the damage must not be handed back as a listing: a change pass takes a
  // name missing from a listing as deleted, so half an answer would look like removed files. The
  // html page is well-formed XML and fails for its root element instead.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"not xml", "Internal Server Error"},
      {"cut short", good.substr(0, good.size() - 20)},
      {"cut after a complete response",
       R"(<D:multistatus xmlns:D="DAV:"><D:response><D:href>/T/a</D:href></D:response>)"},
      {"trailing garbage", good + "<junk"},
      {"second root", good + "<D:multistatus xmlns:D=\"DAV:\"/>"},
      {"unbound prefix", "<D:multistatus><D:response/></D:multistatus>"},
      {"mismatched tags", R"(<D:multistatus xmlns:D="DAV:"><D:response></D:href></D:multistatus>)"},
      {"html page", "<html><body><p>502 Bad Gateway</p></body></html>"},
  };
  for (const auto& [name, body] : cases) {
    auto out = parse_multistatus(body, "/T/");
    // Fatal, because error() may only be read when there is no value.
    ASSERT_FALSE(out) << name;
    EXPECT_EQ(out.error().kind, Error::Kind::bad_response) << name;
  }
}

TEST(Multistatus, AnEmptyMultistatusIsAnEmptyListing) {
  // Unlike an empty body, which fails above, a root element without responses is a valid answer
  // with no entries.
  auto out = parse_multistatus(R"(<?xml version="1.0"?><D:multistatus xmlns:D="DAV:"/>)", "/T/");
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
}

TEST(Multistatus, EntityExpansionIsBounded) {
  // A document that expands entities exponentially is refused, not expanded.
  std::string body = R"(<?xml version="1.0"?><!DOCTYPE m [<!ENTITY a "aaaaaaaaaa">)";
  std::string prev = "a";
  // Each level refers ten times to the one before. The first entity is 10 characters, e0 expands
  // to 100, and e11, twelve levels up, to 10^13, from a document of only a few hundred characters
  // more per few levels.
  for (int i = 0; i < 12; ++i) {
    std::string name = "e" + std::to_string(i);
    body += "<!ENTITY " + name + " \"";
    for (int k = 0; k < 10; ++k) body += "&" + prev + ";";
    body += "\">";
    prev = name;
  }
  // By now `prev` is the last level, e11, so the href alone would ask for the full expansion.
  body += R"(]><D:multistatus xmlns:D="DAV:"><D:response><D:href>&)" + prev +
          R"(;</D:href></D:response></D:multistatus>)";
  auto out = parse_multistatus(body, "/T/");
  // Only the refusal is checked, not which kind of error it gives.
  EXPECT_FALSE(out);
}

}  // namespace
}  // namespace vellora::ext
