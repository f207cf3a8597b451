// The XML of WebDAV request bodies (PROPFIND, PROPPATCH, LOCK), read with a
// namespace-aware parser, and the small writers of answer documents.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/xml.h"

namespace vellora::dav {

// One element with its expanded name. Text pieces are children without a
// name (text set), so mixed content keeps its order.
struct XmlElement {
  std::string ns;
  std::string name;
  std::string text;
  std::vector<xml::Attribute> attributes;
  std::vector<XmlElement> children;

  bool is_text() const { return name.empty(); }
  bool is(std::string_view n, std::string_view space = "DAV:") const {
    return name == n && ns == space;
  }
  const XmlElement* child(std::string_view n, std::string_view space = "DAV:") const;
  std::vector<const XmlElement*> elements() const;  // child elements without text
};

// Parses a whole document; a document type declaration is refused. The error
// is the parser's description.
std::expected<XmlElement, std::string> parse_xml(std::string_view body);

// Escapes &, < and > for element text; xml_attr also escapes ".
std::string xml_escape(std::string_view text);
std::string xml_attr(std::string_view text);
// Writes an element and its content back as XML (namespaces declared where
// they are used).
std::string serialize_xml(const XmlElement& element);

struct PropName {
  std::string ns;
  std::string name;
  bool operator==(const PropName&) const = default;
};

struct PropfindRequest {
  enum class Kind : std::uint8_t { allprop, prop, propname };
  Kind kind = Kind::allprop;
  std::vector<PropName> props;  // prop: asked for; allprop: the include list
};
// An empty body is allprop. Fails on a body that is not a propfind.
std::expected<PropfindRequest, std::string> parse_propfind(std::string_view body);

// The property names of a propertyupdate, set and remove alike, in order.
std::expected<std::vector<PropName>, std::string> parse_proppatch(std::string_view body);

struct LockRequest {
  bool shared = false;
  std::string owner;  // the owner element's content as XML, empty when absent
};
std::expected<LockRequest, std::string> parse_lockinfo(std::string_view body);

// An empty property element of any namespace: "<D:getetag/>" for DAV:,
// "<X:name xmlns:X="ns"/>" for others, "<name xmlns=""/>" without one. With
// value, the escaped value inside it.
std::string prop_xml(const PropName& prop, std::string_view inner = {}, bool raw_inner = false);

}  // namespace vellora::dav
