#include "davserver/xml.h"

namespace vellora::dav {
namespace {

// Builds the tree with text pieces as children of their own, in order.
struct Builder final : xml::Handler {
  XmlElement root;
  std::vector<XmlElement*> stack;
  bool have_root = false;
  bool too_deep = false;
  std::size_t depth = 0;

  void start_element(std::string_view ns, std::string_view name,
                     const std::vector<xml::Attribute>& attributes) override {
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
    cur.text.append(s);
    if (!cur.children.empty() && cur.children.back().is_text()) {
      cur.children.back().text.append(s);
    } else {
      XmlElement t;
      t.text.assign(s);
      cur.children.push_back(std::move(t));
    }
  }
};

bool is_blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

PropName prop_name(const XmlElement& e) { return {e.ns, e.name}; }

}  // namespace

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

std::expected<XmlElement, std::string> parse_xml(std::string_view body) {
  Builder b;
  // No document types: request bodies never need one, and refusing them
  // shuts out entity expansion of every kind.
  xml::Parser parser(b, {.refuse_doctype = true});
  auto parsed = parser.finish(body);
  if (b.too_deep) return std::unexpected("document type or nesting refused");
  if (!parsed) {
    switch (parser.fault()->kind) {
      case xml::Fault::Kind::no_parser: return std::unexpected("out of memory");
      case xml::Fault::Kind::doctype: return std::unexpected("document type or nesting refused");
      case xml::Fault::Kind::malformed: return std::unexpected(parser.fault()->reason);
    }
  }
  if (!b.have_root) return std::unexpected("no root element");
  return std::move(b.root);
}

namespace {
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

std::expected<PropfindRequest, std::string> parse_propfind(std::string_view body) {
  PropfindRequest req;
  if (is_blank(body)) return req;
  auto doc = parse_xml(body);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is("propfind")) return std::unexpected("not a propfind");
  bool seen = false;
  for (const XmlElement* e : doc->elements()) {
    if (e->is("allprop")) {
      req.kind = PropfindRequest::Kind::allprop;
      seen = true;
    } else if (e->is("propname")) {
      req.kind = PropfindRequest::Kind::propname;
      seen = true;
    } else if (e->is("prop")) {
      req.kind = PropfindRequest::Kind::prop;
      seen = true;
      for (const XmlElement* p : e->elements()) req.props.push_back(prop_name(*p));
    } else if (e->is("include")) {
      for (const XmlElement* p : e->elements()) req.props.push_back(prop_name(*p));
    }
  }
  if (!seen) return std::unexpected("propfind without allprop, prop or propname");
  return req;
}

std::expected<std::vector<PropName>, std::string> parse_proppatch(std::string_view body) {
  auto doc = parse_xml(body);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is("propertyupdate")) return std::unexpected("not a propertyupdate");
  std::vector<PropName> out;
  for (const XmlElement* action : doc->elements()) {
    if (!action->is("set") && !action->is("remove")) continue;
    for (const XmlElement* prop : action->elements()) {
      if (!prop->is("prop")) continue;
      for (const XmlElement* p : prop->elements()) out.push_back(prop_name(*p));
    }
  }
  return out;
}

std::expected<LockRequest, std::string> parse_lockinfo(std::string_view body) {
  auto doc = parse_xml(body);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is("lockinfo")) return std::unexpected("not a lockinfo");
  LockRequest req;
  const XmlElement* scope = doc->child("lockscope");
  if (!scope || !doc->child("locktype")) return std::unexpected("lockinfo without scope or type");
  req.shared = scope->child("shared") != nullptr;
  if (const XmlElement* owner = doc->child("owner"))
    for (const auto& c : owner->children) req.owner += serialize_xml(c);
  return req;
}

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
