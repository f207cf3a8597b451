// The XML of WebDAV request bodies (PROPFIND, PROPPATCH, LOCK), read with a
// namespace-aware parser, and the small writers of answer documents.
#pragma once

#include <cstddef>
#include <expected>
#include <list>
#include <string>
#include <unordered_map>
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

// A property name. ns views a namespace kept by the request's Namespaces (or
// a literal such as "DAV:"), so a namespace named by thousands of properties
// is held once.
struct PropName {
  std::string_view ns;
  std::string name;
  bool operator==(const PropName&) const = default;
};

// The distinct namespaces of one request, each kept once, with the prefixes
// an answer gives them: "D" for DAV:, "N0", "N1", ... for the others in the
// order they were met, all declared once on the answer's root element.
class Namespaces {
 public:
  Namespaces() = default;
  Namespaces(Namespaces&&) = default;
  Namespaces& operator=(Namespaces&&) = default;
  Namespaces(const Namespaces&) = delete;  // names view into this one
  Namespaces& operator=(const Namespaces&) = delete;

  // The kept copy of ns (stable for the life of this object).
  std::string_view intern(std::string_view ns);
  std::size_t bytes() const { return bytes_; }
  // ' xmlns:N0="urn:a"' for each namespace other than DAV: and "".
  std::string declarations() const;
  // prop_xml with the declared prefix; a namespace not kept here gets its
  // own declaration as prop_xml writes it.
  std::string element(const PropName& prop, std::string_view inner = {},
                      bool raw_inner = false) const;

 private:
  std::list<std::string> kept_;  // nodes never move: the views stay valid
  std::unordered_map<std::string_view, std::size_t> index_;
  std::size_t bytes_ = 0;
};

// What one PROPFIND or PROPPATCH may name: more is refused with
// kTooManyProperties (answered 413), so that neither the parse nor the
// answer can grow out of proportion to the body.
inline constexpr std::size_t kMaxProperties = 1000;
inline constexpr std::size_t kMaxPropertyBytes = 64 * 1024;  // names and namespaces together
inline constexpr std::string_view kTooManyProperties = "too many properties";

struct PropfindRequest {
  enum class Kind : std::uint8_t { allprop, prop, propname };
  Kind kind = Kind::allprop;
  std::vector<PropName> props;  // prop: asked for; allprop: the include list
  Namespaces namespaces;        // of props
};
// An empty body is allprop. Fails on a body that is not a propfind.
std::expected<PropfindRequest, std::string> parse_propfind(std::string_view body);

struct PropNames {
  std::vector<PropName> props;
  Namespaces namespaces;
};
// The property names of a propertyupdate, set and remove alike, in order.
std::expected<PropNames, std::string> parse_proppatch(std::string_view body);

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
