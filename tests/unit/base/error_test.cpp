/*
 * Builds errors through the factories of Error and checks two independent results: the sentence
 * from fmt() and the kind that callers can branch on. For a remote failure the kind follows from
 * the status, and for S3 an error code in the body can override it. Local failures get theirs from
 * errno. The tests are tables of inputs and expected values with no shared state, so rows can be
 * added in any order. The lookup of an element's text in an XML body is tested on its own at the
 * end.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>

#include "src/base/error.h"

namespace vellora {
namespace {

struct SentenceCase {
  Error error;
  std::string sentence;
};

// The sentence of other() is its text unchanged, even with spaces around it. A JSON body is
// likewise quoted whole after the service name and status.
TEST(ErrorSentence, EveryVariant) {
  const SentenceCase cases[] = {
      {Error::http("the server did not answer in time"),
       "HTTP error: the server did not answer in time"},
      {Error::webdav(404, "gone"), "WebDAV error (status 404): gone"},
      {Error::api("Dropbox", 409, R"({"error":"path/not_found"})"),
       R"(Dropbox API error (status 409): {"error":"path/not_found"})"},
      {Error::api("FTP", 550, "No such file"), "FTP API error (status 550): No such file"},
      {Error::parse("bad xml"), "parse error: bad xml"},
      {Error::not_implemented(), "not implemented for this connection type yet"},
      {Error::other("/tmp/x: No such file or directory"), "/tmp/x: No such file or directory"},
      {Error::other("  kept as is  "), "  kept as is  "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.fmt(), c.sentence);
}

// A body with a code reads "Code (status)", then ": message" if there is one, then a dash and a
// hint for codes that have one. A blank code counts as none, so the sentence falls back to the
// status and the body. Codes are matched by exact case: nosuchbucket is shown but gets no hint.
TEST(ErrorSentence, S3CodesMessagesAndHints) {
  const SentenceCase cases[] = {
      {Error::s3(403, ""), "S3 error (status 403): "},
      {Error::s3(500, "<html>oops</html>"), "S3 error (status 500): oops"},
      {Error::s3(403, "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"),
       "AccessDenied (403): Access Denied \u2014 the key is valid but not allowed to access this "
       "bucket"},
      {Error::s3(503, "<Error><Code>SlowDown</Code></Error>"), "SlowDown (503)"},
      {Error::s3(400, "<Error><Code>  </Code><Message>x</Message></Error>"),
       "S3 error (status 400): <Error><Code>  </Code><Message>x</Message></Error>"},
      {Error::s3(404, "<Code>nosuchbucket</Code>"), "nosuchbucket (404)"},
      {Error::s3(404, "<Code>NoSuchBucket</Code>"),
       "NoSuchBucket (404) \u2014 that bucket does not exist at this endpoint. Check the bucket "
       "name and region"},
      {Error::s3(301, "<Code>PermanentRedirect</Code><Message>m</Message>"),
       "PermanentRedirect (301): m \u2014 the bucket lives in a different region. Check the "
       "endpoint and region"},
      {Error::s3(400, "<Code>AuthorizationHeaderMalformed</Code>"),
       "AuthorizationHeaderMalformed (400) \u2014 the bucket lives in a different region. Check "
       "the endpoint and region"},
      {Error::s3(403, "<Code>InvalidAccessKeyId</Code>"),
       "InvalidAccessKeyId (403) \u2014 the Access Key ID is not recognised by this endpoint. Use "
       "an S3/Spaces access key (not an API token) issued for the same provider and region"},
      {Error::s3(403,
                 "<Error><Code>SignatureDoesNotMatch</Code><Message>The request signature we "
                 "calculated does not match</Message></Error>"),
       "SignatureDoesNotMatch (403): The request signature we calculated does not match \u2014 "
       "the Secret Access Key does not match the Access Key ID"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.fmt(), c.sentence);
}

TEST(ErrorKind, StatusesGiveTheSameKindInEveryForm) {
  using enum Error::Kind;
  // 405 means Exists because WebDAV answers MKCOL on an existing path with it. 550 is an FTP reply
  // code outside the HTTP range and stays Other.
  const std::pair<std::uint16_t, Error::Kind> statuses[] = {
      {401, Auth},     {403, Forbidden}, {404, NotFound}, {410, NotFound}, {405, Exists},
      {409, Conflict}, {412, Conflict},  {200, Other},    {500, Other},    {550, Other},
      // The request refused for what it names; a request that came too
      // soon or too slow is not.
      {400, Invalid},  {414, Invalid},   {422, Invalid},  {408, Other},    {429, Other},
  };
  for (auto [status, kind] : statuses) {
    EXPECT_EQ(Error::webdav(status, "").kind, kind) << status;
    EXPECT_EQ(Error::api("Box", status, "").kind, kind) << status;
    // The body has no code, so the S3 form has nothing but the status to go by and must agree with
    // the other two.
    EXPECT_EQ(Error::s3(status, "<html>no code</html>").kind, kind) << status;
  }
}

TEST(ErrorKind, S3CodesSayMoreThanTheStatus) {
  using enum Error::Kind;
  // The status is 400 throughout, which gives Invalid by itself. Any other kind in this table must
  // therefore come from the code. Codes are case-sensitive here too: NoSuchKey is NotFound, while
  // nosuchkey falls back to Invalid.
  const std::pair<const char*, Error::Kind> codes[] = {
      {"NoSuchKey", NotFound},        {"NoSuchBucket", NotFound},   {"NoSuchUpload", NotFound},
      {"AccessDenied", Forbidden},    {"AllAccessDisabled", Forbidden},
      {"InvalidAccessKeyId", Auth},   {"SignatureDoesNotMatch", Auth},
      {"ExpiredToken", Auth},         {"InvalidToken", Auth},
      {"BucketAlreadyExists", Exists}, {"BucketAlreadyOwnedByYou", Exists},
      {"OperationAborted", Conflict},
      // 400s that say the request was slow or damaged on the way, not wrong.
      {"RequestTimeout", Transport},  {"IncompleteBody", Transport}, {"BadDigest", Transport},
      // Codes of no kind of their own go by the status (400 here: the request refused).
      {"PermanentRedirect", Invalid}, {"InternalError", Invalid},   {"nosuchkey", Invalid},
  };
  for (auto [code, kind] : codes) {
    auto body = std::string("<Error><Code>") + code + "</Code></Error>";
    EXPECT_EQ(Error::s3(400, body).kind, kind) << code;
  }
}

TEST(ErrorKind, LocalAndOtherFailures) {
  using enum Error::Kind;
  // EACCES and EPERM share one kind; an errno without a kind of its own, such as EIO, becomes
  // Other.
  const std::pair<int, Error::Kind> errnos[] = {
      {ENOENT, NotFound}, {EEXIST, Exists}, {EACCES, Forbidden}, {EPERM, Forbidden}, {EIO, Other},
  };
  for (auto [errnum, kind] : errnos) EXPECT_EQ(Error::os("/x", errnum).kind, kind) << errnum;
  EXPECT_EQ(Error::http("timed out").kind, Transport);
  EXPECT_EQ(Error::parse("x").kind, Other);
  EXPECT_EQ(Error::not_implemented().kind, Other);
  EXPECT_EQ(Error::other("x").kind, Other);
}

TEST(ErrorKind, KindLeavesTheSentenceAlone) {
  auto e = Error::webdav(404, "gone");
  // The sentence is taken before the move, since e may be empty afterwards.
  const std::string sentence = e.fmt();
  auto changed = std::move(e).with_kind(Error::Kind::Conflict);
  EXPECT_EQ(changed.kind, Error::Kind::Conflict);
  EXPECT_EQ(changed.fmt(), sentence);
  EXPECT_EQ(Error::os("/tmp/x", ENOENT).fmt(), "/tmp/x: No such file or directory");
}

// The lookup is a plain text search, not an XML parser. The first element wins, a closing tag
// ahead of the opening one does not count, and an opening tag with attributes is not found. The
// text is trimmed, including the wide space U+3000, but entities stay encoded. An empty element
// gives nullopt, the same as a missing one.
TEST(XmlElementText, Lookup) {
  struct Case {
    std::string body, tag;
    std::optional<std::string> want;
  } cases[] = {
      {"<a><Message>one</Message><Message>two</Message></a>", "Message", "one"},
      {"</Message>x<Message>", "Message", std::nullopt},
      {"<Message attr=\"1\">x</Message>", "Message", std::nullopt},
      {"<Message>\n\t x \u3000</Message>", "Message", "x"},
      {"<Message>&amp;</Message>", "Message", "&amp;"},
      {"<Message></Message>", "Message", std::nullopt},
      {"no xml at all", "Code", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(error::xml_element_text(c.body, c.tag), c.want) << c.body;
}

}  // namespace
}  // namespace vellora
