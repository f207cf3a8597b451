/*
 * Checks how an HTML error page is reduced to one short line of text, and how that line then
 * appears in error sentences. html::page_text answers nullopt for a body that is not an HTML page,
 * which is how plain text, JSON and XML errors keep their own wording. For a page it tries the
 * title, then the first heading, then the visible text, and cuts the result at a character limit.
 * It also reads no more than a fixed number of bytes, so huge or broken pages stay cheap. The last
 * test runs the same reduction through Error::fmt().
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "src/base/error.h"
#include "src/base/html_text.h"

namespace vellora {
namespace {

// Title and heading differ here ("401 Unauthorized" and "Unauthorized"), so a result taken from
// the wrong element shows.
const std::string kApache401 =
    "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n<html><head>\n"
    "<title>401 Unauthorized</title>\n</head><body>\n<h1>Unauthorized</h1>\n"
    "<p>This server could not verify that you\nare authorized to access the document\n"
    "requested.</p>\n<hr>\n<address>Apache/2.4.62 (Debian) Server at 127.0.0.1 Port 8080</address>\n"
    "</body></html>\n";

// text is nullopt where the body must not be taken for a page; what names the row when it fails.
struct PageCase {
  const char* what;
  std::string body;
  std::optional<std::string> text;
};

TEST(HtmlPageText, TitleHeadingOrText) {
  // Ten words of 6 characters and fifty of 7, spaces included, make 410 characters, well past the
  // cut.
  const std::string long_words = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "word" + std::to_string(i) + " ";
    return s;
  }();
  // word0 to word9 fill 60 characters and word10 to word29 another 140, so the 200th is a space.
  // It is dropped before the mark, which leaves 199 characters and the ellipsis.
  std::string first_200 = long_words.substr(0, 200);
  while (first_200.back() == ' ') first_200.pop_back();
  // The first heading is the first in the document, not the highest: an h2 ahead of an h1 wins.
  // What makes a page is its start, a doctype or an html root, after an optional byte order mark,
  // XML declaration and comment. Tags further inside do not count.
  const PageCase cases[] = {
      {"apache page: its title", kApache401, "401 Unauthorized"},
      {"title with white space and entities",
       "<html><head><TITLE lang=en>\n  Fehler &amp; &#x2014;\t&lt;nicht&gt; &#252;ber  </TITLE></head></html>",
       "Fehler & \u2014 <nicht> \u00fcber"},
      {"empty title: the first heading",
       "<html><head><title> </title></head><body><h2 class=x>Bad <b>Gateway</b></h2><h1>later</h1></body></html>",
       "Bad Gateway"},
      {"no title or heading: the text without tags, scripts or styles",
       "<html><head><style>p{color:red}</style><script>var a = '<b>';</script></head>"
       "<body><p>Service</p><p>unavailable</p><!-- <p>hidden</p> --></body></html>",
       "Service unavailable"},
      {"doctype alone marks a page", "<!doctype html><p>Gone&nbsp;away", "Gone away"},
      {"unknown entities stay as written", "<html><body>a &bogus; b & c</body></html>", "a &bogus; b & c"},
      {"a long text is cut near 200 characters", "<html><body><p>" + long_words + "</p></body></html>",
       first_200 + "\u2026"},
      {"plain text is not a page", "No such file", std::nullopt},
      {"JSON that mentions a tag is not a page", R"({"error":"<html> is not allowed"})", std::nullopt},
      {"S3 XML is not a page", "<Error><Code>NoSuchKey</Code></Error>", std::nullopt},
      {"WebDAV XML is not a page",
       "<?xml version=\"1.0\"?><d:error xmlns:d=\"DAV:\"><d:lock-token-submitted/></d:error>", std::nullopt},
      {"XML holding a title element is not a page",
       "<?xml version=\"1.0\"?><d:error xmlns:d=\"DAV:\"><title>locked</title><body>by x</body></d:error>",
       std::nullopt},
      {"a page fragment without its html root is not one by its markup",
       "<title>Not Found</title><h1>Not Found</h1>", std::nullopt},
      {"an html root after a declaration and a comment",
       "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- generated -->\n<HTML lang=en><title>Gone</title></HTML>", "Gone"},
      {"a root that only begins with html", "<htmlx><title>t</title></htmlx>", std::nullopt},
      {"empty body", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(html::page_text(c.body), c.text) << c.what;
}

TEST(HtmlPageText, CutsAtACharacterBoundary) {
  std::string body = "<html><title>";
  // Each of these characters takes two bytes in UTF-8. A limit counted in bytes would keep half as
  // many, and an odd one would split a character.
  for (int i = 0; i < 300; ++i) body += "\u00e9";
  body += "</title></html>";
  auto text = html::page_text(body);
  ASSERT_TRUE(text);
  std::string expected;
  for (std::size_t i = 0; i < html::kPageTextMax; ++i) expected += "\u00e9";
  EXPECT_EQ(*text, expected + "\u2026");
}

// Only the first kPageReadMax bytes are looked at, and what once cost time
// by the square of the size (a megabyte of "&" took seconds) reads as the
// start of the page.
TEST(HtmlPageText, ReadsNoFurtherThanItsBound) {
  const std::string head = "<html><body>";
  // Whole units are added until the size reaches 1048576 bytes, so the result can run over by less
  // than one unit.
  auto megabyte_of = [&](std::string_view unit) {
    std::string s = head;
    while (s.size() < (1u << 20)) s += unit;
    return s;
  };
  // The first kPageTextMax characters of a text made of `unit` again and
  // again, white space at the cut dropped, then the cut's mark.
  auto start_of = [](std::string_view unit) {
    std::string s;
    while (s.size() < html::kPageTextMax) s += unit;
    // resize() counts bytes, which equals characters here because the units are ASCII.
    s.resize(html::kPageTextMax);
    while (s.back() == ' ') s.pop_back();
    return s + "\u2026";
  };
  // In the first row the filler alone uses up the read bound, so the title starts beyond it. In
  // the last, no heading closes, so the text is used, with each tag turned into a space: "x x x".
  // The leading space is trimmed from it, hence substr(1).
  const PageCase cases[] = {
      {"a title past the bound is not seen",
       head + std::string(html::kPageReadMax, 'a') + "<title>Late</title></body></html>", start_of("a")},
      {"ampersands", megabyte_of("&"), start_of("&")},
      {"entities that never end", megabyte_of("&#x"), start_of("&#x")},
      {"headings that never close", megabyte_of("<h1>x"), start_of(" x").substr(1)},
  };
  for (const auto& c : cases) EXPECT_EQ(html::page_text(c.body), c.text) << c.what;
}

// Only the body part of the sentence changes; the prefix and status stay. The FTP row is plain
// text and passes through in full, and the Box row has no title and uses its heading.
TEST(HtmlPageText, SentencesKeepTheirWordsAroundThePage) {
  struct Case {
    Error error;
    std::string sentence;
  };
  const Case cases[] = {
      {Error::webdav(401, kApache401), "WebDAV error (status 401): 401 Unauthorized"},
      {Error::webdav(405,
                     "<html><head><title>405 Method Not Allowed</title></head><body><h1>Method Not "
                     "Allowed</h1></body></html>"),
       "WebDAV error (status 405): 405 Method Not Allowed"},
      {Error::api("FTP", 550, "Create directory operation failed."),
       "FTP API error (status 550): Create directory operation failed."},
      {Error::api("Box", 502, "<html><body><h1>502 Bad Gateway</h1><hr>nginx</body></html>"),
       "Box API error (status 502): 502 Bad Gateway"},
      {Error::s3(503, "<html><head><title>Service Unavailable</title></head></html>"),
       "S3 error (status 503): Service Unavailable"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.fmt(), c.sentence);
}

}  // namespace
}  // namespace vellora
