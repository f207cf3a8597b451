/*
 * Turns WebDAV request bodies into small request structures and writes properties and elements
 * back as XML. Parsing goes through run_parser, which drives one of two handlers: Builder makes a
 * tree for parse_xml, and so for parse_lockinfo, while NameCollector keeps a flat, bounded list of
 * names for parse_propfind and parse_proppatch. Handler callbacks return nothing, so a handler
 * raises flags that are read once parsing has ended. Collected property names view strings owned
 * by a Namespaces object, so the two have to travel together.
 */
#include "davserver/xml.h"

#include <algorithm>
#include <functional>

namespace vellora::dav {
namespace {

// Builds the tree with text pieces as children of their own, in order.
struct Builder final : xml::Handler {
  XmlElement root;
  // The open elements, root first. The pointers survive growth of the children vectors because
  // only the innermost open element gains children, and the siblings a reallocation moves are
  // already closed and off the stack.
  std::vector<XmlElement*> stack;
  bool have_root = false;
  bool too_deep = false;
  std::size_t depth = 0;

  void start_element(std::string_view ns, std::string_view name,
                     const std::vector<xml::Attribute>& attributes) override {
    // The flag latches: after the first element beyond kMaxDepth the callbacks do nothing, so
    // depth and stack stay frozen and run_parser reports the refusal.
    if (too_deep || ++depth > xml::TreeBuilder::kMaxDepth) {
      too_deep = true;
      return;
    }
    XmlElement el;
    el.ns = ns;
    el.name = name;
    el.attributes = attributes;
    if (stack.empty()) {
      root = std::move(el);
      have_root = true;
      stack.push_back(&root);
      return;
    }
    auto& children = stack.back()->children;
    children.push_back(std::move(el));
    stack.push_back(&children.back());
  }

  void end_element(std::string_view, std::string_view) override {
    if (too_deep) return;
    --depth;
    if (!stack.empty()) stack.pop_back();
  }

  void text(std::string_view s) override {
    if (too_deep || stack.empty()) return;
    XmlElement& cur = *stack.back();
    // Direct text is kept twice: joined in the element's own text, and as pieces among its
    // children. For "a", an element, then "c", text is "ac" and there are three children.
    cur.text.append(s);
    // Text arriving in several calls with no element between them is joined into one piece.
    if (!cur.children.empty() && cur.children.back().is_text()) {
      cur.children.back().text.append(s);
    } else {
      XmlElement t;
      t.text.assign(s);
      cur.children.push_back(std::move(t));
    }
  }
};

// True for an empty string too, since nothing is found in it.
bool is_blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

// Looks at direct children only and returns the first match. The pointer is good only while this
// element's children stay unchanged.
const XmlElement* XmlElement::child(std::string_view n, std::string_view space) const {
  for (const auto& c : children)
    if (c.is(n, space)) return &c;
  return nullptr;
}

std::vector<const XmlElement*> XmlElement::elements() const {
  std::vector<const XmlElement*> out;
  for (const auto& c : children)
    if (!c.is_text()) out.push_back(&c);
  return out;
}

namespace {
// Parses a whole request body with handler; the refusal texts of every
// request body. No document types: request bodies never need one, and
// refusing them shuts out entity expansion of every kind.
std::expected<void, std::string> run_parser(xml::Handler& handler, std::string_view body,
                                            const bool& too_deep) {
  xml::Parser parser(handler, {.refuse_doctype = true});
  auto parsed = parser.finish(body);
  // too_deep is a reference into the handler, so it shows what happened during finish. It is
  // tested before the parse result, so a nesting refusal wins over a syntax error further on.
  if (too_deep) return std::unexpected("document type or nesting refused");
  if (!parsed) {
    switch (parser.fault()->kind) {
      case xml::Fault::Kind::no_parser: return std::unexpected("out of memory");
      case xml::Fault::Kind::doctype: return std::unexpected("document type or nesting refused");
      case xml::Fault::Kind::malformed: return std::unexpected(parser.fault()->reason);
    }
  }
  return {};
}
}  // namespace

std::expected<XmlElement, std::string> parse_xml(std::string_view body) {
  Builder b;
  if (auto r = run_parser(b, body, b.too_deep); !r) return std::unexpected(r.error());
  if (!b.have_root) return std::unexpected("no root element");
  // root is a member, so without the explicit move the whole tree would be copied.
  return std::move(b.root);
}

namespace {
// Works in one pass over the input, so the ampersands it inserts are not escaped again. A double
// quote is replaced only for attributes, where it would end the value.
std::string escape(std::string_view text, bool attribute) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (attribute) {
          out += "&quot;";
          break;
        }
        [[fallthrough]];
      default: out.push_back(c);
    }
  }
  return out;
}
}  // namespace

std::string xml_escape(std::string_view text) { return escape(text, false); }
std::string xml_attr(std::string_view text) { return escape(text, true); }

// Each element declares its own namespace as the default one, so no prefixes are needed and an
// empty xmlns cancels the parent's. The element's joined text is not written, because its children
// already hold the same pieces in order.
std::string serialize_xml(const XmlElement& e) {
  if (e.is_text()) return xml_escape(e.text);
  std::string out = "<" + e.name + " xmlns=\"" + xml_attr(e.ns) + "\"";
  for (const auto& a : e.attributes) {
    if (!a.ns.empty()) continue;  // namespaced attributes are dropped
    out += " " + a.name + "=\"" + xml_attr(a.value) + "\"";
  }
  if (e.children.empty()) return out + "/>";
  out += ">";
  for (const auto& c : e.children) out += serialize_xml(c);
  return out + "</" + e.name + ">";
}

// The map's keys view the strings in kept_, so a string is stored there before it is indexed. The
// number is the map's size before insertion. DAV: and the empty namespace use up a number too,
// though they are never declared: after DAV:, "urn:a" becomes N1.
std::string_view Namespaces::intern(std::string_view ns) {
  if (auto it = index_.find(ns); it != index_.end()) return it->first;
  const std::string& kept = kept_.emplace_back(ns);
  bytes_ += kept.size();
  index_.emplace(std::string_view(kept), index_.size());
  return kept;
}

std::string Namespaces::declarations() const {
  std::vector<std::pair<std::size_t, std::string_view>> ordered;
  for (const auto& [ns, k] : index_)
    if (!ns.empty() && ns != "DAV:") ordered.emplace_back(k, ns);
  // The map has no useful order; sorting by number gives the order in which the namespaces were
  // met.
  std::sort(ordered.begin(), ordered.end());
  std::string out;
  for (const auto& [k, ns] : ordered)
    out += " xmlns:N" + std::to_string(k) + "=\"" + xml_attr(ns) + "\"";
  return out;
}

// Uses the prefix that declarations() writes for the same number, so the result is valid only
// inside an element carrying those declarations. With raw_inner, inner goes in unescaped and must
// already be well-formed XML.
std::string Namespaces::element(const PropName& prop, std::string_view inner,
                                bool raw_inner) const {
  auto it = index_.find(prop.ns);
  if (prop.ns.empty() || prop.ns == "DAV:" || it == index_.end())
    return prop_xml(prop, inner, raw_inner);
  std::string tag = "N" + std::to_string(it->second) + ":" + prop.name;
  if (inner.empty()) return "<" + tag + "/>";
  return "<" + tag + ">" + (raw_inner ? std::string(inner) : xml_escape(inner)) + "</" + tag +
         ">";
}

namespace {

// Collects property names from a request body as it is parsed, without a
// tree: each namespace is kept once, and the count and size are bounded.
// match(depth, ns, name) says what an element at that depth is.
struct NameCollector final : xml::Handler {
  enum class Role : std::uint8_t { other, container, name };
  // Not asked about children of a container, which are names, nor about direct children of a name.
  // Elements deeper inside a property's value are asked about again, so the function has to decide
  // by depth.
  std::function<Role(std::size_t, std::string_view, std::string_view)> role;
  std::vector<PropName> props;
  Namespaces namespaces;
  std::vector<Role> stack;  // roles of the open elements
  std::size_t name_bytes = 0;
  bool too_deep = false;
  bool too_many = false;

  void start_element(std::string_view ns, std::string_view name,
                     const std::vector<xml::Attribute>&) override {
    if (too_deep || stack.size() + 1 > xml::TreeBuilder::kMaxDepth) {
      too_deep = true;
      return;
    }
    Role r = Role::other;
    bool in_container = !stack.empty() && stack.back() == Role::container;
    if (in_container)
      r = Role::name;
    else if (stack.empty() || stack.back() != Role::name)
      r = role(stack.size(), ns, name);
    // Pushed before the limits are looked at, so that end_element stays in balance after too_many
    // is set.
    stack.push_back(r);
    if (r != Role::name || too_many) return;
    name_bytes += name.size();
    // Tested before anything is stored. name_bytes already includes this name, and ns is counted
    // as if new even when it is kept already, so the sum may overstate but never understate.
    // Exactly 1000 names pass; the next one sets too_many.
    if (props.size() >= kMaxProperties ||
        name_bytes + namespaces.bytes() + ns.size() > kMaxPropertyBytes) {
      too_many = true;
      return;
    }
    props.push_back({namespaces.intern(ns), std::string(name)});
  }
  void end_element(std::string_view, std::string_view) override {
    if (!too_deep && !stack.empty()) stack.pop_back();
  }
  void text(std::string_view) override {}
};

using Role = NameCollector::Role;

// Runs the collector over the body; the errors read as parse_xml's.
std::expected<void, std::string> collect(NameCollector& c, std::string_view body) {
  // Parsing runs to the end even after too_many, so a malformed body is reported as such first.
  if (auto r = run_parser(c, body, c.too_deep); !r) return r;
  if (c.too_many) return std::unexpected(std::string(kTooManyProperties));
  return {};
}

}  // namespace

std::expected<PropfindRequest, std::string> parse_propfind(std::string_view body) {
  PropfindRequest req;
  if (is_blank(body)) return req;
  bool root_ok = false;
  bool seen = false;
  NameCollector c;
  c.role = [&](std::size_t depth, std::string_view ns, std::string_view name) {
    bool dav = ns == "DAV:";
    if (depth == 0) {
      root_ok = dav && name == "propfind";
      return Role::other;
    }
    if (depth != 1 || !root_ok || !dav) return Role::other;
    // When several of allprop, propname and prop appear, the last one decides the kind.
    if (name == "allprop" || name == "propname") {
      req.kind = name == "allprop" ? PropfindRequest::Kind::allprop
                                   : PropfindRequest::Kind::propname;
      seen = true;
    } else if (name == "prop") {
      req.kind = PropfindRequest::Kind::prop;
      seen = true;
      return Role::container;
    } else if (name == "include") {
      return Role::container;
    }
    return Role::other;
  };
  if (auto r = collect(c, body); !r) return std::unexpected(r.error());
  if (!root_ok) return std::unexpected("not a propfind");
  if (!seen) return std::unexpected("propfind without allprop, prop or propname");
  // Moving the list inside Namespaces leaves its nodes where they are, so the views in props stay
  // valid in req.
  req.props = std::move(c.props);
  req.namespaces = std::move(c.namespaces);
  return req;
}

std::expected<PropNames, std::string> parse_proppatch(std::string_view body) {
  bool root_ok = false;
  NameCollector c;
  std::vector<bool> action;  // whether the open depth-1 element is set or remove
  c.role = [&](std::size_t depth, std::string_view ns, std::string_view name) {
    bool dav = ns == "DAV:";
    if (depth == 0) {
      root_ok = dav && name == "propertyupdate";
      return Role::other;
    }
    if (!root_ok || !dav) return Role::other;
    if (depth == 1) {
      action.assign(1, name == "set" || name == "remove");
      return Role::other;
    }
    // Depths run propertyupdate 0, set or remove 1, prop 2, so the collected names sit at depth 3.
    if (depth == 2 && !action.empty() && action[0] && name == "prop") return Role::container;
    return Role::other;
  };
  if (auto r = collect(c, body); !r) return std::unexpected(r.error());
  // A propertyupdate that names no property is accepted and gives an empty list.
  if (!root_ok) return std::unexpected("not a propertyupdate");
  return PropNames{std::move(c.props), std::move(c.namespaces)};
}

std::expected<LockRequest, std::string> parse_lockinfo(std::string_view body) {
  auto doc = parse_xml(body);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is("lockinfo")) return std::unexpected("not a lockinfo");
  LockRequest req;
  const XmlElement* scope = doc->child("lockscope");
  // Only the presence of locktype is required; its content is not looked at.
  if (!scope || !doc->child("locktype")) return std::unexpected("lockinfo without scope or type");
  // Any scope without a shared child, even an empty one, leaves the request exclusive.
  req.shared = scope->child("shared") != nullptr;
  if (const XmlElement* owner = doc->child("owner"))
    for (const auto& c : owner->children) req.owner += serialize_xml(c);
  return req;
}

// Two strings are needed because the opening tag may carry a declaration that the closing tag must
// not repeat. The D prefix is not declared here, so the surrounding document has to do it; the
// other two forms stand alone.
std::string prop_xml(const PropName& prop, std::string_view inner, bool raw_inner) {
  std::string open, close;
  if (prop.ns == "DAV:") {
    open = "D:" + prop.name;
    close = open;
  } else if (prop.ns.empty()) {
    open = prop.name + " xmlns=\"\"";
    close = prop.name;
  } else {
    open = "X:" + prop.name + " xmlns:X=\"" + xml_attr(prop.ns) + "\"";
    close = "X:" + prop.name;
  }
  if (inner.empty()) return "<" + open + "/>";
  return "<" + open + ">" + (raw_inner ? std::string(inner) : xml_escape(inner)) + "</" +
         close + ">";
}

}  // namespace vellora::dav
