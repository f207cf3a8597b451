// The WebDAV server's texts: request paths below the prefix, hrefs, dates,
// ranges, entity tags and the XML request bodies.
#include <gtest/gtest.h>

#include <chrono>

#include "davserver/fs.h"
#include "davserver/http_util.h"
#include "davserver/xml.h"

namespace vellora::dav {
namespace {

using Outcome = ResolvedPath::Outcome;

// resolve_path reports one of three outcomes, and the rows are grouped by them. The prefix is
// matched by whole segments of the raw text: "/tokx/a" and "/tok%2Fa" both fall outside "/tok".
// Below the prefix, escapes are decoded once, empty segments collapse and a trailing slash is
// dropped.
TEST(DavServerPaths, ResolveBelowPrefix) {
  struct Case {
    const char* raw;
    const char* prefix;
    Outcome outcome;
    // Compared in the ok rows alone; a refused row leaves it empty, so the test says nothing about
    // what path holds after a refusal.
    const char* path;
  };
  const Case cases[] = {
      {"/tok/a/b", "/tok", Outcome::ok, "/a/b"},
      {"/tok", "/tok", Outcome::ok, "/"},
      {"/tok/", "/tok/", Outcome::ok, "/"},
      {"/tok/a%20b/", "tok", Outcome::ok, "/a b"},
      {"/tok//a///b/", "/tok", Outcome::ok, "/a/b"},
      {"/tok/%C3%BC", "/tok", Outcome::ok, "/\xC3\xBC"},
      {"/tok/%ff", "/tok", Outcome::ok, "/\xFF"},  // bytes are passed on as they are
      {"/tok/a#frag", "/tok", Outcome::ok, "/a#frag"},
      {"/a", "", Outcome::ok, "/a"},
      {"/", "", Outcome::ok, "/"},
      // Outside the prefix: another token, a longer one, nothing at all.
      {"/tokx/a", "/tok", Outcome::outside_prefix, ""},
      {"/other/tok", "/tok", Outcome::outside_prefix, ""},
      {"/", "/tok", Outcome::outside_prefix, ""},
      {"/tok%2Fa", "/tok", Outcome::outside_prefix, ""},
      // Segments that would leave or blur the path.
      {"/tok/../x", "/tok", Outcome::bad_request, ""},
      {"/tok/a/..", "/tok", Outcome::bad_request, ""},
      {"/tok/./x", "/tok", Outcome::bad_request, ""},
      {"/tok/%2e%2e/x", "/tok", Outcome::bad_request, ""},
      {"/tok/%2E", "/tok", Outcome::bad_request, ""},
      {"/tok/a%00b", "/tok", Outcome::bad_request, ""},
      {"/tok/a%2Fb", "/tok", Outcome::bad_request, ""},
      {"/tok/a%2", "/tok", Outcome::bad_request, ""},
      {"/tok/a%zz", "/tok", Outcome::bad_request, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    // The prefix is split before use, so "/tok", "/tok/" and "tok" have to name the same prefix;
    // the first rows use all three spellings.
    auto r = resolve_path(c.raw, prefix_segments(c.prefix));
    EXPECT_EQ(r.outcome, c.outcome);
    if (c.outcome == Outcome::ok) {
      EXPECT_EQ(r.path, c.path);
    }
  }
}

// target_path cuts the query and the scheme with its host but leaves percent escapes as they are:
// "/a%20b?x=1" gives "/a%20b". Decoding is left to resolve_path, which would otherwise decode
// twice.
TEST(DavServerPaths, TargetPathDropsQueryAndOrigin) {
  struct Case {
    const char* target;
    // No value means the target is refused, as for a path without a leading slash or a scheme
    // other than http. An http target with no path still yields "/".
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"/a%20b?x=1", "/a%20b"},
      {"http://127.0.0.1:8080/t/a?q", "/t/a"},
      {"HTTP://host", "/"},
      {"http://host?x", "/"},
      {"*", "*"},
      {"a/b", std::nullopt},
      {"ftp://host/a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(target_path(c.target), c.path);
  }
  // A Destination value may carry spaces at both ends, which are trimmed, while the escaped space
  // inside the path stays escaped.
  EXPECT_EQ(destination_path(" http://127.0.0.1:1/t/a%20b "), "/t/a%20b");
  EXPECT_EQ(destination_path("/t/x"), "/t/x");
  EXPECT_EQ(destination_path(""), std::nullopt);
}

TEST(DavServerPaths, HrefsEscapeEachSegment) {
  std::vector<std::string> tok{"tok"};
  // The last argument asks for a trailing slash. With an empty prefix the root is "/" whether it
  // is asked for or not, so it comes out neither empty nor doubled.
  EXPECT_EQ(make_href(tok, "/", true), "/tok/");
  EXPECT_EQ(make_href({}, "/", true), "/");
  EXPECT_EQ(make_href({}, "/", false), "/");
  EXPECT_EQ(make_href(tok, "/docs", true), "/tok/docs/");
  // Escaping works on bytes, so the two bytes C3 BC become "%C3%BC". The slash between the
  // segments stays bare, since it is what separates them.
  EXPECT_EQ(make_href(tok, "/a b/\xC3\xBC#%?;&+\"<", false),
            "/tok/a%20b/%C3%BC%23%25%3F%3B%26%2B%22%3C");
  EXPECT_EQ(make_href(tok, "/keep-._~!$'()*,=:@", false), "/tok/keep-._~!$'()*,=:@");
  // What is escaped comes back unchanged through resolve_path.
  std::string odd = "/x y/\xC3\xA9t\xC3\xA9 #%?";
  // The percent sign matters most here: left bare, "%?" would be a broken escape and resolve_path
  // would refuse the href as it refuses "/tok/a%zz".
  EXPECT_EQ(resolve_path(make_href(tok, odd, false), tok).path, odd);
}

TEST(DavServerPaths, ParentsAndAncestors) {
  EXPECT_EQ(parent_path("/a/b"), "/a");
  EXPECT_EQ(parent_path("/a"), "/");
  // The root is its own parent. Code that climbs by parent_path has to stop at "/" itself, as it
  // will not meet an empty path.
  EXPECT_EQ(parent_path("/"), "/");
  EXPECT_EQ(last_segment("/a/b"), "b");
  EXPECT_EQ(child_path("/", "x"), "/x");
  EXPECT_EQ(child_path("/a", "x"), "/a/x");
  struct Case {
    const char* path;
    const char* ancestor;
    bool within;
  };
  // A path counts as within itself, and the match is by segment: "/ab" begins with the text "/a"
  // but does not lie below it.
  const Case cases[] = {
      {"/a", "/a", true},    {"/a/b", "/a", true}, {"/ab", "/a", false},
      {"/a", "/a/b", false}, {"/x", "/", true},    {"/", "/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(path_within(c.path, c.ancestor), c.within) << c.path;
}

TEST(DavServerPaths, DestinationOnThisServerOrAnother) {
  struct Case {
    const char* dest;
    // The request's Host header, or nothing if it had none. In the rows without one, a loopback
    // destination still counts as local and a named host does not.
    std::optional<std::string> host;
    bool local;
  } cases[] = {
      {"/tok/a", "127.0.0.1:8080", true},
      {"http://127.0.0.1:8080/tok/a", "127.0.0.1:8080", true},
      {"HTTP://LocalHost:8080/tok/a", "127.0.0.1:8080", true},
      {"http://[::1]:8080/tok/a", "localhost:8080", true},
      {"http://Example.org/tok/a", "example.org:80", true},
      {"http://127.0.0.1:8081/tok/a", "127.0.0.1:8080", false},
      {"http://example.org:8080/tok/a", "127.0.0.1:8080", false},
      {"http://user@evil.test:8080/tok/a", "127.0.0.1:8080", false},
      {"http://127.0.0.1:x/tok/a", "127.0.0.1:8080", false},
      {"ftp://127.0.0.1:8080/tok/a", "127.0.0.1:8080", false},
      {"http://127.0.0.1:8080/tok/a", std::nullopt, true},
      {"http://example.org/tok/a", std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(destination_is_local(c.dest, c.host), c.local) << c.dest << " " << c.host.value_or("-");
}

// Three outcomes are told apart: partial for one usable range, unsatisfiable for a well-formed
// range that selects no byte, and whole where the header is ignored, as for several ranges,
// another unit, a reversed range or a number too large for 64 bits.
TEST(DavServerHttp, Ranges) {
  using O = RangeRequest::Outcome;
  struct Case {
    const char* header;
    std::uint64_t len;
    O outcome;
    // Both ends are inclusive offsets. For "bytes=-3" of 10 bytes the range is 7 to 9, which is
    // three bytes; "bytes=8-100" is cut to 8 to 9.
    std::uint64_t first, last;
  };
  const Case cases[] = {
      {"bytes=0-4", 10, O::partial, 0, 4},
      {"bytes=5-", 10, O::partial, 5, 9},
      {"bytes=-3", 10, O::partial, 7, 9},
      {"bytes=-20", 10, O::partial, 0, 9},
      {"bytes=8-100", 10, O::partial, 8, 9},
      {"bytes=9-9", 10, O::partial, 9, 9},
      {"bytes=10-", 10, O::unsatisfiable, 0, 0},
      {"bytes=-0", 10, O::unsatisfiable, 0, 0},
      {"bytes=0-", 0, O::unsatisfiable, 0, 0},
      {"bytes=0-1,3-4", 10, O::whole, 0, 0},
      {"bytes=4-2", 10, O::whole, 0, 0},
      {"items=0-1", 10, O::whole, 0, 0},
      {"bytes=x-", 10, O::whole, 0, 0},
      {"bytes=99999999999999999999999-", 10, O::whole, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto r = parse_range(c.header, c.len);
    EXPECT_EQ(r.outcome, c.outcome);
    if (c.outcome == O::partial) {
      EXPECT_EQ(r.first, c.first);
      EXPECT_EQ(r.last, c.last);
    }
  }
}

TEST(DavServerHttp, EntityTagLists) {
  struct Case {
    const char* header;
    // Chooses the comparison: true lets a W/ tag match by its quoted part, false demands a strong
    // tag. The same header appears with both values to show the difference.
    bool weak;
    bool match;
  };
  const Case cases[] = {
      {"*", false, true},
      {"\"abc\"", false, true},
      {"\"x\", \"abc\"", false, true},
      {"W/\"abc\"", true, true},
      {"W/\"abc\"", false, false},  // weak tags never match strongly
      {"\"abcd\"", true, false},
      {"abc", true, false},
      {"", true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(etag_list_matches(c.header, "\"abc\"", c.weak), c.match) << c.header;
}

TEST(DavServerFs, EntityTagsAndStatuses) {
  using namespace std::chrono;
  SystemTime one{seconds(1)};
  // The tag is the size and the time in microseconds, both in hex: 10 is "a" and one second,
  // 1,000,000 microseconds, is "f4240".
  EXPECT_EQ(make_etag(10, one, false), "a-f4240");
  // A size of 0 leaves out the size part with its dash, and so does a true third argument on the
  // next line, even with a size of 10.
  EXPECT_EQ(make_etag(0, one, false), "f4240");
  EXPECT_EQ(make_etag(10, one, true), "f4240");
  // Anything below a microsecond is cut off rather than rounded: 1,000,005 microseconds and 999
  // nanoseconds give "f4245", not "f4246".
  EXPECT_EQ(make_etag(10, one + microseconds(5) + nanoseconds(999), false), "a-f4245");
  // With no time, or a time before 1970, there is no tag at all, so callers must cope with an
  // empty result.
  EXPECT_EQ(make_etag(10, std::nullopt, false), std::nullopt);
  EXPECT_EQ(make_etag(10, SystemTime{} - seconds(1), false), std::nullopt);

  const std::pair<FsError, int> statuses[] = {
      {FsError::not_implemented, 501}, {FsError::general_failure, 500},
      {FsError::exists, 405},          {FsError::not_found, 404},
      {FsError::forbidden, 403},       {FsError::insufficient_storage, 507},
      {FsError::too_large, 413},       {FsError::bad_gateway, 502},
      {FsError::parent_gone, 409},     {FsError::name_refused, 400},
      {FsError::credentials_refused, 511},
  };
  for (auto [e, status] : statuses) EXPECT_EQ(http_status(e), status) << to_string(e);
}

TEST(DavServerXml, PropfindBodies) {
  using K = PropfindRequest::Kind;
  // A body of nothing but white space counts as an absent body, and that asks for all properties.
  auto empty = parse_propfind(" \r\n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->kind, K::allprop);

  auto prop = parse_propfind(
      "<?xml version=\"1.0\"?><x:propfind xmlns:x=\"DAV:\" xmlns:e=\"urn:e\"><x:prop>"
      "<x:getetag/><e:color/><plain xmlns=\"\"/></x:prop></x:propfind>");
  ASSERT_TRUE(prop);
  EXPECT_EQ(prop->kind, K::prop);
  // Names are compared by namespace, not by prefix: x is bound to "DAV:" here, and the empty xmlns
  // puts plain in no namespace. The order of the request is kept.
  EXPECT_EQ(prop->props, (std::vector<PropName>{{"DAV:", "getetag"}, {"urn:e", "color"}, {"", "plain"}}));

  auto names = parse_propfind("<propfind xmlns=\"DAV:\"><propname/></propfind>");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->kind, K::propname);

  auto all = parse_propfind(
      "<D:propfind xmlns:D=\"DAV:\"><D:allprop/><D:include><D:quota-used-bytes/></D:include>"
      "</D:propfind>");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->kind, K::allprop);
  // Properties listed in an include element land in props although the kind stays allprop, so a
  // reader of the result has to look at both.
  EXPECT_EQ(all->props, (std::vector<PropName>{{"DAV:", "quota-used-bytes"}}));

  // Each body must fail in the parser rather than yield a partial request. The fourth binds a
  // prefix to an empty namespace; the last would expand nested entities if document types were let
  // in.
  const char* refused[] = {
      "<D:propfind xmlns:D=\"DAV:\"><D:prop>",                              // cut short
      "<propfind xmlns=\"urn:other\"><prop/></propfind>",                   // not DAV:
      "<D:propfind xmlns:D=\"DAV:\"/>",                                     // nothing asked
      "<D:propfind xmlns:D=\"DAV:\"><D:prop><bar:foo xmlns:bar=\"\"/></D:prop></D:propfind>",
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 "
      "\"&lol;&lol;&lol;\">]><D:propfind xmlns:D=\"DAV:\"><D:prop>&lol2;</D:prop></D:propfind>",
  };
  for (const char* body : refused) EXPECT_FALSE(parse_propfind(body)) << body;
}

TEST(DavServerXml, RefusalsAndTheirTexts) {
  // Three hundred nested elements are well formed, so this body can only fail by its depth. It
  // shares its error text with the document type rows.
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<a>";
  for (int i = 0; i < 300; ++i) deep += "</a>";
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"<!DOCTYPE a><a/>", "document type or nesting refused"},
      {"<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>",
       "document type or nesting refused"},
      {deep, "document type or nesting refused"},
      {"<a><b></a>", "mismatched tag"},
      {"<a>", "no element found"},
      {"", "no element found"},
      {"<p:a/>", "unbound prefix"},
  };
  for (const auto& c : cases) {
    auto doc = parse_xml(c.body);
    // Must be an ASSERT: reading error() from a result that holds a document is undefined.
    ASSERT_FALSE(doc) << c.body;
    EXPECT_EQ(doc.error(), c.error) << c.body;
  }
  // Mixed content keeps its order; namespaced attributes are not written back.
  auto doc = parse_xml(
      "<o xmlns=\"DAV:\" xmlns:x=\"urn:x\" a=\"1\" x:b=\"2\">t<i/>u &amp; v</o>");
  ASSERT_TRUE(doc);
  // The element's text joins its own text pieces, "t" and "u & v", and skips the child between
  // them. Only the list of children knows where that child stood.
  EXPECT_EQ(doc->text, "tu & v");
  EXPECT_EQ(serialize_xml(*doc), "<o xmlns=\"DAV:\" a=\"1\">t<i xmlns=\"DAV:\"/>u &amp; v</o>");
}

TEST(DavServerXml, ProppatchAndLockinfo) {
  auto names = parse_proppatch(
      "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\"><D:set><D:prop><Z:a>1</Z:a></D:prop>"
      "</D:set><D:remove><D:prop><Z:b/></D:prop></D:remove></D:propertyupdate>");
  ASSERT_TRUE(names);
  // Names from set and remove end up in one list in document order, and the value 1 is not kept.
  EXPECT_EQ(names->props, (std::vector<PropName>{{"urn:z", "a"}, {"urn:z", "b"}}));
  EXPECT_FALSE(parse_proppatch("<D:propfind xmlns:D=\"DAV:\"/>"));

  auto lock = parse_lockinfo(
      "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/>"
      "</D:locktype><D:owner><D:href>mailto:a&amp;b</D:href> note</D:owner></D:lockinfo>");
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->shared);
  // The owner is kept as markup, not as plain text: the href child declares its own namespace so
  // that it can be put into another document, and its ampersand stays escaped.
  EXPECT_EQ(lock->owner, "<href xmlns=\"DAV:\">mailto:a&amp;b</href> note");
  EXPECT_FALSE(parse_lockinfo("<D:lockinfo xmlns:D=\"DAV:\"><D:locktype/></D:lockinfo>"));
}

TEST(DavServerXml, PropertyElements) {
  // The D prefix is used without being declared, so this text is valid only inside a document that
  // binds D to "DAV:". Other namespaces are declared on the element itself.
  EXPECT_EQ(prop_xml({"DAV:", "getetag"}), "<D:getetag/>");
  EXPECT_EQ(prop_xml({"urn:a\"b", "x"}, "1<2"), "<X:x xmlns:X=\"urn:a&quot;b\">1&lt;2</X:x>");
  EXPECT_EQ(prop_xml({"", "plain"}), "<plain xmlns=\"\"/>");
}

}  // namespace
}  // namespace vellora::dav
