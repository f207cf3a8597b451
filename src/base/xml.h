// The one XML reader (on expat): the answers of WebDAV and S3 servers and the
// WebDAV server's request bodies. Elements are named by namespace URI and
// local name, so any prefix a writer picks reads the same. Feed the document
// in chunks as it arrives, either to a Parser with your own Handler or to a
// TreeBuilder for a small tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/error.h"

namespace vellora::xml {

// An attribute with its namespace URI (empty for an unprefixed attribute).
struct Attribute {
  std::string ns;
  std::string name;
  std::string value;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void start_element(std::string_view ns, std::string_view name,
                             const std::vector<Attribute>& attributes) = 0;
  // Character data, possibly split over several calls.
  virtual void text(std::string_view data) = 0;
  virtual void end_element(std::string_view ns, std::string_view name) = 0;
};

struct Options {
  // Refuses a document type declaration, and with it every entity
  // declaration: for documents that never need one (request bodies).
  bool refuse_doctype = false;
};

// What stopped a document, for readers that word their own message.
struct Fault {
  enum class Kind : std::uint8_t {
    malformed,  // not well-formed XML: reason is the reader's description
    doctype,    // a document type declaration under Options::refuse_doctype
    no_parser,  // the reader could not be created (out of memory)
  };
  Kind kind = Kind::malformed;
  std::string reason;  // "mismatched tag"
  std::uint64_t line = 0;
  std::uint64_t column = 0;

  // "mismatched tag at line 3, column 7"
  std::string message() const;
};

// Namespace-aware streaming parser. DTDs may declare internal entities, but
// external entities are never fetched.
class Parser {
 public:
  explicit Parser(Handler& handler, Options options = {});
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Feeds the next piece of the document. Error::Parse with the fault's
  // message ("syntax error at line 3, column 7") at the first fault.
  Result<void> feed(std::string_view chunk);
  // Feeds the last piece (if any) and ends the document; a document that is
  // incomplete or empty fails here.
  Result<void> finish(std::string_view last = {});
  // The fault once feed or finish has failed.
  const std::optional<Fault>& fault() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One element of a parsed tree.
struct Element {
  std::string ns;    // namespace URI, empty when the element has none
  std::string name;  // local name
  std::vector<Attribute> attributes;
  std::string text;  // the character data directly inside, all pieces joined
  std::vector<Element> children;

  bool is(std::string_view local) const { return name == local; }
  bool is(std::string_view uri, std::string_view local) const { return ns == uri && name == local; }

  // First direct child with that local name (any namespace) or that
  // namespace and name; nullptr when there is none.
  const Element* child(std::string_view local) const;
  const Element* child(std::string_view uri, std::string_view local) const;
  // The text of child(...) or the empty text.
  std::string_view child_text(std::string_view local) const;
  std::string_view child_text(std::string_view uri, std::string_view local) const;

  // First descendant in document order (this element not included).
  const Element* find(std::string_view local) const;
  const Element* find(std::string_view uri, std::string_view local) const;
  // Calls fn for every descendant in document order.
  void visit(const std::function<void(const Element&)>& fn) const;
  // Every matching descendant in document order, matches nested in matches
  // included.
  std::vector<const Element*> find_all(std::string_view local) const;
  std::vector<const Element*> find_all(std::string_view uri, std::string_view local) const;
};

// Builds a tree while the document is fed in chunks.
class TreeBuilder {
 public:
  // Deeper documents are refused; nothing these answers carry comes close.
  static constexpr std::size_t kMaxDepth = 256;

  TreeBuilder();
  ~TreeBuilder();
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;

  Result<void> feed(std::string_view chunk);
  // The root element once the whole document is in.
  Result<Element> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The whole document at once.
Result<Element> parse(std::string_view document);

}  // namespace vellora::xml
