/*
 * Parses XML in pieces with expat and offers it as handler events or as a finished Element tree.
 * Parser::feed and finish pass bytes to expat, whose C callbacks split the names and call the
 * Handler; TreeBuilder is such a handler and keeps a stack of open elements. Handler exceptions
 * are held until expat has returned, then thrown on to the caller. finish must come last, since
 * only it tells expat that the document is complete. The Element searches return pointers into the
 * tree, valid while that tree stays unchanged.
 */
#include "src/base/xml.h"

#include <expat.h>

#include <climits>
#include <exception>
#include <string>

namespace vellora::xml {
namespace {

// Separates the namespace URI from the local name in expat's names; a control
// character cannot appear in either.
constexpr char kNsSep = '\x1f';

// Expat joins a namespaced name as URI, separator, local name, so "DAV:", 0x1f, "href" splits into
// "DAV:" and "href". A name without a namespace has no separator and gets an empty URI. The views
// point into expat's memory and hold only during the callback.
std::pair<std::string_view, std::string_view> split_name(const XML_Char* full) {
  std::string_view s(full);
  auto cut = s.find(kNsSep);
  if (cut == std::string_view::npos) return {{}, s};
  return {s.substr(0, cut), s.substr(cut + 1)};
}

}  // namespace

std::string Fault::message() const {
  if (kind == Kind::no_parser) return reason;
  return reason + " at line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Holds the expat parser and the state that C callbacks cannot return. Expat keeps a pointer to
// this object, so its address must not change; the Parser owns it through a unique_ptr for that
// reason.
struct Parser::Impl {
  XML_Parser parser = nullptr;
  // Only a reference: the handler must outlive the parser.
  Handler& handler;
  std::exception_ptr pending;  // an exception of the handler, rethrown after expat returns
  bool finished = false;
  bool doctype_seen = false;
  std::optional<Fault> fault;

  Impl(Handler& h, Options options) : handler(h) {
    parser = XML_ParserCreateNS(nullptr, kNsSep);
    // A constructor cannot return an error, so the null parser is left for parse() to report as
    // no_parser.
    if (parser == nullptr) return;
    XML_SetUserData(parser, this);
    // Parameter entities and external DTD subsets stay unread, so nothing
    // outside the document is ever loaded.
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetElementHandler(parser, &Impl::on_start, &Impl::on_end);
    XML_SetCharacterDataHandler(parser, &Impl::on_text);
    if (options.refuse_doctype) XML_SetStartDoctypeDeclHandler(parser, &Impl::on_doctype);
  }
  ~Impl() {
    if (parser != nullptr) XML_ParserFree(parser);
  }

  template <class F>
  static void guarded(void* data, F&& f) {
    auto* self = static_cast<Impl*>(data);
    // Expat may still deliver an event or two after being stopped. They are ignored, so the
    // handler sees nothing after its own exception and the first exception is kept.
    if (self->pending) return;
    try {
      f(*self);
    } catch (...) {
      // An exception must not unwind through expat's C frames, so it is stored here and rethrown
      // by parse().
      self->pending = std::current_exception();
      XML_StopParser(self->parser, XML_FALSE);
    }
  }

  static void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
    guarded(data, [&](Impl& self) {
      std::vector<Attribute> list;
      // attrs alternates names and values and ends with a null pointer, hence the step of two.
      for (const XML_Char** a = attrs; a != nullptr && *a != nullptr; a += 2) {
        auto [ns, local] = split_name(a[0]);
        list.push_back({std::string(ns), std::string(local), std::string(a[1])});
      }
      auto [ns, local] = split_name(name);
      self.handler.start_element(ns, local, list);
    });
  }
  static void XMLCALL on_end(void* data, const XML_Char* name) {
    guarded(data, [&](Impl& self) {
      auto [ns, local] = split_name(name);
      self.handler.end_element(ns, local);
    });
  }
  // s is not null-terminated, and one run of text may arrive in several calls, so handlers have to
  // join the pieces.
  static void XMLCALL on_text(void* data, const XML_Char* s, int len) {
    guarded(data, [&](Impl& self) {
      self.handler.text(std::string_view(s, static_cast<std::size_t>(len)));
    });
  }
  static void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*,
                                 int) {
    auto* self = static_cast<Impl*>(data);
    // The flag lets parse() tell this deliberate stop from malformed input, as both come back from
    // expat as an error.
    self->doctype_seen = true;
    XML_StopParser(self->parser, XML_FALSE);
  }

  // Records the first fault and closes the parser to further input. Later calls get the "already
  // ended" error while fault() still answers the original cause.
  Result<void> fail(Fault f) {
    finished = true;
    fault = std::move(f);
    return std::unexpected(Error::parse(fault->message()));
  }

  Result<void> parse(const char* data, std::size_t size, bool final) {
    if (parser == nullptr)
      return fail({Fault::Kind::no_parser, "cannot create the XML parser", 0, 0});
    if (finished) return std::unexpected(Error::parse("the XML document has already ended"));
    // expat takes int lengths; hand over large pieces in slices.
    do {
      std::size_t n = size > static_cast<std::size_t>(INT_MAX / 2) ? INT_MAX / 2 : size;
      // Only the last slice of the last piece may be marked final. 3,000,000,000 bytes go as two
      // slices of 1,073,741,823 and one of 852,516,354. The loop body runs once even for empty
      // input, so an empty finish still reaches expat.
      bool last = final && n == size;
      XML_Status status = XML_Parse(parser, data, static_cast<int>(n), last ? XML_TRUE : XML_FALSE);
      // This comes before the status test: a handler exception also stops expat, and would
      // otherwise be reported as malformed XML.
      if (pending) std::rethrow_exception(std::exchange(pending, nullptr));
      if (status != XML_STATUS_OK) {
        Fault f{doctype_seen ? Fault::Kind::doctype : Fault::Kind::malformed,
                doctype_seen ? "document type declaration refused"
                             : XML_ErrorString(XML_GetErrorCode(parser)),
                XML_GetCurrentLineNumber(parser), XML_GetCurrentColumnNumber(parser)};
        return fail(std::move(f));
      }
      data += n;
      size -= n;
    } while (size > 0);
    if (final) finished = true;
    return {};
  }
};

Parser::Parser(Handler& handler, Options options)
    : impl_(std::make_unique<Impl>(handler, options)) {}
Parser::~Parser() = default;

Result<void> Parser::feed(std::string_view chunk) {
  return impl_->parse(chunk.data(), chunk.size(), false);
}

Result<void> Parser::finish(std::string_view last) {
  return impl_->parse(last.data(), last.size(), true);
}

const std::optional<Fault>& Parser::fault() const { return impl_->fault; }

// --- Element ---------------------------------------------------------------

namespace {

template <class Match>
const Element* first_child(const Element& e, Match match) {
  for (const auto& c : e.children)
    if (match(c)) return &c;
  return nullptr;
}

template <class Match>
const Element* first_descendant(const Element& e, Match match) {
  // Depth first in document order: a child is tested before its own descendants, and those before
  // its next sibling. The starting element itself is never tested.
  for (const auto& c : e.children) {
    if (match(c)) return &c;
    if (const Element* hit = first_descendant(c, match)) return hit;
  }
  return nullptr;
}

}  // namespace

const Element* Element::child(std::string_view local) const {
  return first_child(*this, [&](const Element& c) { return c.is(local); });
}
const Element* Element::child(std::string_view uri, std::string_view local) const {
  return first_child(*this, [&](const Element& c) { return c.is(uri, local); });
}
std::string_view Element::child_text(std::string_view local) const {
  const Element* c = child(local);
  // A missing child and a child without text both give an empty view; use child() to tell them
  // apart.
  return c ? std::string_view(c->text) : std::string_view();
}
std::string_view Element::child_text(std::string_view uri, std::string_view local) const {
  const Element* c = child(uri, local);
  return c ? std::string_view(c->text) : std::string_view();
}
const Element* Element::find(std::string_view local) const {
  return first_descendant(*this, [&](const Element& c) { return c.is(local); });
}
const Element* Element::find(std::string_view uri, std::string_view local) const {
  return first_descendant(*this, [&](const Element& c) { return c.is(uri, local); });
}
void Element::visit(const std::function<void(const Element&)>& fn) const {
  for (const auto& c : children) {
    fn(c);
    c.visit(fn);
  }
}
std::vector<const Element*> Element::find_all(std::string_view local) const {
  std::vector<const Element*> out;
  visit([&](const Element& e) {
    // A match nested inside another match is listed too, after its ancestor.
    if (e.is(local)) out.push_back(&e);
  });
  return out;
}
std::vector<const Element*> Element::find_all(std::string_view uri, std::string_view local) const {
  std::vector<const Element*> out;
  visit([&](const Element& e) {
    if (e.is(uri, local)) out.push_back(&e);
  });
  return out;
}

// --- TreeBuilder -----------------------------------------------------------

struct TreeBuilder::Impl final : Handler {
  Element root;
  bool have_root = false;
  // Open elements, outermost first. Only the innermost one's children grow,
  // so pointers to the open ancestors stay valid.
  std::vector<Element*> open;
  bool too_deep = false;
  // Declared last so that the members the events use exist before the parser and are destroyed
  // after it.
  Parser parser{*this};

  void start_element(std::string_view ns, std::string_view name,
                     const std::vector<Attribute>& attributes) override {
    if (too_deep) return;
    // With kMaxDepth elements open, one more sets too_deep for good, and later events are ignored.
    // The limit also bounds the recursion of the search methods over the finished tree.
    if (open.size() >= kMaxDepth) {
      too_deep = true;
      return;
    }
    Element* e = nullptr;
    if (open.empty()) {
      e = &root;
      have_root = true;
    } else {
      e = &open.back()->children.emplace_back();
    }
    // The names are copied because the views end with the callback.
    e->ns = std::string(ns);
    e->name = std::string(name);
    e->attributes = attributes;
    open.push_back(e);
  }
  void text(std::string_view data) override {
    // Text goes to the innermost open element only, and its pieces are joined: in
    // <a>x<b>y</b>z</a>, a holds "xz" and b holds "y".
    if (!too_deep && !open.empty()) open.back()->text.append(data);
  }
  void end_element(std::string_view, std::string_view) override {
    if (!too_deep && !open.empty()) open.pop_back();
  }

  // The events return nothing, so feed and finish ask here whether the depth limit was passed.
  Result<void> check() const {
    if (too_deep) return std::unexpected(Error::parse("XML elements nested too deeply"));
    return {};
  }
};

TreeBuilder::TreeBuilder() : impl_(std::make_unique<Impl>()) {}
TreeBuilder::~TreeBuilder() = default;

Result<void> TreeBuilder::feed(std::string_view chunk) {
  auto fed = impl_->parser.feed(chunk);
  if (!fed) return fed;
  return impl_->check();
}

Result<Element> TreeBuilder::finish() {
  auto done = impl_->parser.finish();
  if (!done) return std::unexpected(done.error());
  if (auto deep = impl_->check(); !deep) return std::unexpected(deep.error());
  // The tree is moved out, so a builder serves for one document; a second finish fails because the
  // parser has ended.
  return std::move(impl_->root);
}

Result<Element> parse(std::string_view document) {
  TreeBuilder builder;
  // Success here only means that nothing was wrong so far. A document that is empty or cut short
  // is found by finish().
  if (auto fed = builder.feed(document); !fed) return std::unexpected(fed.error());
  return builder.finish();
}

}  // namespace vellora::xml
