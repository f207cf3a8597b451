#include "davserver/xml.h"

#include <expat.h>

#include <memory>

namespace vellora::dav {
namespace {

// Expat hands names over as "namespace-uri<sep>local-name" with this separator.
constexpr char kSep = '\n';

void split_name(const XML_Char* expanded, std::string& ns, std::string& name) {
  std::string_view s(expanded);
  std::size_t sep = s.find(kSep);
  if (sep == std::string_view::npos) {
    ns.clear();
    name = s;
  } else {
    ns = s.substr(0, sep);
    name = s.substr(sep + 1);
  }
}

struct Builder {
  XML_Parser parser = nullptr;
  XmlElement root;
  std::vector<XmlElement*> stack;
  bool have_root = false;
  bool refused = false;
  std::size_t depth = 0;
};

constexpr std::size_t kMaxDepth = 256;

void on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto* b = static_cast<Builder*>(data);
  if (++b->depth > kMaxDepth) {
    b->refused = true;
    XML_StopParser(b->parser, XML_FALSE);
    return;
  }
  XmlElement el;
  split_name(name, el.ns, el.name);
  for (int i = 0; attrs[i]; i += 2) el.attributes.emplace_back(attrs[i], attrs[i + 1]);
  if (b->stack.empty()) {
    b->root = std::move(el);
    b->have_root = true;
    b->stack.push_back(&b->root);
    return;
  }
  auto& children = b->stack.back()->children;
  children.push_back(std::move(el));
  b->stack.push_back(&children.back());
}

void on_end(void* data, const XML_Char*) {
  auto* b = static_cast<Builder*>(data);
  --b->depth;
  if (!b->stack.empty()) b->stack.pop_back();
}

void on_text(void* data, const XML_Char* s, int len) {
  auto* b = static_cast<Builder*>(data);
  if (b->stack.empty()) return;
  XmlElement& cur = *b->stack.back();
  cur.text.append(s, static_cast<std::size_t>(len));
  if (!cur.children.empty() && cur.children.back().is_text()) {
    cur.children.back().text.append(s, static_cast<std::size_t>(len));
  } else {
    XmlElement t;
    t.text.assign(s, static_cast<std::size_t>(len));
    cur.children.push_back(std::move(t));
  }
}

// No document types: request bodies never need one, and refusing them shuts
// out entity expansion of every kind.
void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto* b = static_cast<Builder*>(data);
  b->refused = true;
  XML_StopParser(b->parser, XML_FALSE);
}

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
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
      XML_ParserCreateNS(nullptr, kSep), &XML_ParserFree);
  if (!parser) return std::unexpected("out of memory");
  Builder b;
  b.parser = parser.get();
  b.root.children.reserve(0);
  XML_SetUserData(parser.get(), &b);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
  auto status = XML_Parse(parser.get(), body.data(), static_cast<int>(body.size()), XML_TRUE);
  if (b.refused) return std::unexpected("document type or nesting refused");
  if (status != XML_STATUS_OK)
    return std::unexpected(XML_ErrorString(XML_GetErrorCode(parser.get())));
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
  for (const auto& [name, value] : e.attributes) {
    if (name.find(kSep) != std::string::npos) continue;  // namespaced attributes are dropped
    out += " " + name + "=\"" + xml_attr(value) + "\"";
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
