/*
 * Tests the XML reader at its three levels: parse builds a tree from a whole text, TreeBuilder
 * builds the same tree from chunks, and Parser passes events to a Handler without keeping a tree.
 * Chunks go in through feed, and finish must follow, because an unclosed document is only noticed
 * there. Other tests cover lookups by namespace and name, the limits on entities and depth, and
 * the wording and position of errors.
 */
#include "src/base/xml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellora::xml {
namespace {

constexpr std::string_view kDav = "DAV:";

TEST(Xml, NamesAreNamespaceAndLocalNameWhateverThePrefix) {
  // The same names written with a prefix, with a default namespace, and with another prefix beside
  // an unused binding. Lookups must not see a difference.
  const char* docs[] = {
      R"(<D:multistatus xmlns:D="DAV:"><D:response><D:href>/a</D:href></D:response></D:multistatus>)",
      R"(<multistatus xmlns="DAV:"><response><href>/a</href></response></multistatus>)",
      R"(<lp1:multistatus xmlns:lp1="DAV:"><lp1:response xmlns:x="urn:x"><lp1:href>/a</lp1:href></lp1:response></lp1:multistatus>)",
  };
  for (const char* doc : docs) {
    auto root = parse(doc);
    ASSERT_TRUE(root) << doc;
    EXPECT_TRUE(root->is(kDav, "multistatus")) << doc;
    // find searches at any depth, while child and child_text look at direct children only, which
    // is why the check below goes through response first.
    const Element* href = root->find(kDav, "href");
    ASSERT_NE(href, nullptr) << doc;
    EXPECT_EQ(href->text, "/a");
    EXPECT_EQ(root->child(kDav, "response")->child_text(kDav, "href"), "/a");
  }
}

TEST(Xml, SameLocalNameInAnotherNamespaceIsTellable) {
  auto root = parse(R"(<r xmlns:a="urn:a" xmlns:b="urn:b"><a:x>1</a:x><b:x>2</b:x><x>3</x></r>)");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->child_text("urn:b", "x"), "2");
  // An empty namespace selects elements that have none; it is not a wildcard. Leaving the
  // namespace argument out is what matches any of them.
  EXPECT_EQ(root->child_text("", "x"), "3");
  EXPECT_EQ(root->child_text("x"), "1");  // any namespace: the first
  EXPECT_EQ(root->find_all("x").size(), 3u);
  EXPECT_EQ(root->find_all("urn:a", "x").size(), 1u);
  EXPECT_EQ(root->child("urn:c", "x"), nullptr);
  // A missing child reads as empty text here, where child answers a null pointer. To tell a
  // missing element from an empty one, use child.
  EXPECT_EQ(root->child_text("urn:c", "x"), "");
}

TEST(Xml, TextEntitiesCdataAndAttributes) {
  auto root = parse(
      R"(<?xml version="1.0" encoding="UTF-8"?>)"
      R"(<Key xmlns:q="urn:q" q:kind="k" plain="p">a &amp; b &lt;c&gt; &#xE9;<![CDATA[<raw>]]></Key>)");
  ASSERT_TRUE(root);
  // Character data, entities, the character reference and the CDATA section are joined into one
  // text. &#xE9; arrives as its two UTF-8 bytes, and the markup inside CDATA stays literal.
  EXPECT_EQ(root->text, "a & b <c> \xC3\xA9<raw>");
  // The xmlns:q declaration is not counted as an attribute. An attribute without a prefix has an
  // empty namespace.
  ASSERT_EQ(root->attributes.size(), 2u);
  EXPECT_EQ(root->attributes[0].ns, "urn:q");
  EXPECT_EQ(root->attributes[0].name, "kind");
  EXPECT_EQ(root->attributes[0].value, "k");
  EXPECT_EQ(root->attributes[1].ns, "");
  EXPECT_EQ(root->attributes[1].value, "p");
}

TEST(Xml, FindIsDocumentOrderAndFindAllIncludesNestedMatches) {
  auto root = parse("<r><a><b>1</b><a>2</a></a><b>3</b></r>");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->find("b")->text, "1");
  auto as = root->find_all("a");
  // The outer match does not hide the one inside it: index 0 is the outer a, index 1 the nested
  // one.
  ASSERT_EQ(as.size(), 2u);
  EXPECT_EQ(as[1]->text, "2");
  std::vector<std::string> order;
  root->visit([&](const Element& e) { order.push_back(e.name); });
  // Parents come before their children, and the root itself is not visited: r is absent from the
  // list.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "a", "b"}));
}

TEST(Xml, FedInChunksOfAnySizeGivesTheSameTree) {
  std::string doc =
      R"(<d:multistatus xmlns:d="DAV:"><d:response><d:href>/x/r%C3%A9sum%C3%A9</d:href>)"
      R"(<d:propstat><d:prop><d:getcontentlength>12345</d:getcontentlength></d:prop></d:propstat>)"
      R"(</d:response></d:multistatus>)";
  // A step of 1 splits each tag, name and text between calls, so the builder must carry its state
  // over and join text that arrives in parts.
  for (std::size_t step : {1u, 2u, 7u, 64u}) {
    TreeBuilder b;
    for (std::size_t i = 0; i < doc.size(); i += step)
      ASSERT_TRUE(b.feed(std::string_view(doc).substr(i, step))) << step;
    auto root = b.finish();
    ASSERT_TRUE(root) << step;
    EXPECT_EQ(root->find(kDav, "href")->text, "/x/r%C3%A9sum%C3%A9");
    EXPECT_EQ(root->find(kDav, "getcontentlength")->text, "12345");
  }
}

TEST(Xml, BrokenDocumentsFailWithTheReadersMessage) {
  struct Case {
    std::string doc;
    // Only a part of the message, since the text also carries the position; the check for "line"
    // below covers that.
    std::string message_part;
  } cases[] = {
      {"", "no element found"},
      {"not xml at all", "syntax error"},
      {"<a><b></a>", "mismatched tag"},
      {"<a>", "no element found"},
      {"<a/><b/>", "junk after document element"},
      {"<p:a/>", "unbound prefix"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().form, Error::Form::Parse) << c.doc;
    EXPECT_NE(r.error().text.find(c.message_part), std::string::npos) << r.error().text;
    EXPECT_NE(r.error().text.find("line"), std::string::npos) << r.error().text;
  }
}

TEST(Xml, ExternalEntitiesAreNotLoaded) {
  // A secret file that an external entity would pull in must stay unread.
  auto r = parse(
      R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY x SYSTEM "file:///etc/hostname">]><r>[&x;]</r>)");
  // Both outcomes are accepted: the document may be refused, or read with the entity left out.
  // What must not happen is file content between the brackets.
  if (r) {
    EXPECT_EQ(r->text, "[]");
  }
}

TEST(Xml, EntityExpansionBombIsRefused) {
  std::string doc = R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY a "aaaaaaaaaaaaaaaaaaaa">)";
  // Each entity from b to k refers ten times to the one before it. That makes ten levels over the
  // 20 characters of a, so &k; would expand to 20 * 10^10 characters from a document of well under
  // a kilobyte.
  std::string prev = "a";
  for (char c = 'b'; c <= 'k'; ++c) {
    doc += "<!ENTITY ";
    doc += c;
    doc += " \"";
    for (int i = 0; i < 10; ++i) doc += "&" + prev + ";";
    doc += "\">";
    prev = std::string(1, c);
  }
  doc += "]><r>&" + prev + ";</r>";
  EXPECT_FALSE(parse(doc));
}

TEST(Xml, DeepNestingIsRefusedNotOverflowed) {
  std::string doc;
  // Deep enough to exhaust the stack of code that recurses once per level. The reader has to
  // answer with an ordinary parse error.
  for (int i = 0; i < 100000; ++i) doc += "<a>";
  for (int i = 0; i < 100000; ++i) doc += "</a>";
  auto r = parse(doc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().form, Error::Form::Parse);

  std::string fine;
  // Exactly kMaxDepth levels are still accepted, so the limit is inclusive.
  for (std::size_t i = 0; i < TreeBuilder::kMaxDepth; ++i) fine += "<a>";
  for (std::size_t i = 0; i < TreeBuilder::kMaxDepth; ++i) fine += "</a>";
  EXPECT_TRUE(parse(fine));
}

// A Handler sees the elements as they stream past; this is how a large
// listing can be read without building a tree.
TEST(Xml, StreamingHandlerSeesEventsInOrder) {
  // Writes each event as a string: "<namespace|name" for a start, ">name" for an end, and text as
  // it comes.
  struct Recorder : Handler {
    std::vector<std::string> events;
    void start_element(std::string_view ns, std::string_view name,
                       const std::vector<Attribute>&) override {
      events.push_back("<" + std::string(ns) + "|" + std::string(name));
    }
    void text(std::string_view data) override { events.push_back(std::string(data)); }
    void end_element(std::string_view, std::string_view name) override {
      events.push_back(">" + std::string(name));
    }
  } rec;
  Parser p(rec);
  // The chunk ends inside the text of Key; its closing tag comes with the next call.
  ASSERT_TRUE(p.feed(R"(<s:Contents xmlns:s="urn:s"><s:Key>k)"));
  ASSERT_TRUE(p.feed("</s:Key></s:Contents>"));
  ASSERT_TRUE(p.finish());
  EXPECT_EQ(rec.events,
            (std::vector<std::string>{"<urn:s|Contents", "<urn:s|Key", "k", ">Key", ">Contents"}));
  EXPECT_FALSE(p.feed("<more/>"));  // the document has ended
}

// Readers that word their own message take the parts of the fault; it is
// the same whether the document came in pieces or at once.
TEST(Xml, FaultHoldsKindReasonAndPlace) {
  // Ignores the events, as only the fault kept by the Parser matters here.
  struct Recorder : Handler {
    void start_element(std::string_view, std::string_view,
                       const std::vector<Attribute>&) override {}
    void text(std::string_view) override {}
    void end_element(std::string_view, std::string_view) override {}
  };
  struct Case {
    std::string doc;
    Options options;
    Fault::Kind kind;
    std::string reason;
    // Lines count from 1 and columns from 0, so an empty document fails at 1, 0. In the first case
    // the second line is " <b></a>", and column 6 is the name in the closing tag.
    std::uint64_t line, column;
  } cases[] = {
      {"<a>\n <b></a>", {}, Fault::Kind::malformed, "mismatched tag", 2, 6},
      {"<a>", {}, Fault::Kind::malformed, "no element found", 1, 3},
      {"", {}, Fault::Kind::malformed, "no element found", 1, 0},
      {"<?xml version=\"1.0\"?>\n<!DOCTYPE r><r/>", {.refuse_doctype = true}, Fault::Kind::doctype,
       "document type declaration refused", 2, 11},
  };
  for (const auto& c : cases) {
    for (bool pieces : {false, true}) {
      Recorder rec;
      Parser p(rec, c.options);
      // In pieces, a mismatched tag already fails in feed, while an unclosed "<a>" fails only in
      // finish. The next line calls finish just when feed found nothing, so the first error is
      // kept.
      Result<void> r = pieces ? p.feed(c.doc) : p.finish(c.doc);
      if (r && pieces) r = p.finish();
      ASSERT_FALSE(r) << c.doc;
      ASSERT_TRUE(p.fault()) << c.doc;
      EXPECT_EQ(p.fault()->kind, c.kind) << c.doc;
      EXPECT_EQ(p.fault()->reason, c.reason) << c.doc;
      EXPECT_EQ(p.fault()->line, c.line) << c.doc;
      EXPECT_EQ(p.fault()->column, c.column) << c.doc;
      EXPECT_EQ(r.error(), Error::parse(c.reason + " at line " + std::to_string(c.line) +
                                        ", column " + std::to_string(c.column)));
    }
  }
  // Without the option a document type is read as before.
  Recorder rec;
  Parser p(rec);
  EXPECT_TRUE(p.finish("<!DOCTYPE r><r/>"));
  EXPECT_FALSE(p.fault());
}

}  // namespace
}  // namespace vellora::xml
