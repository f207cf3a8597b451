// Small HTTP texts of the WebDAV server: request paths and hrefs, byte
// ranges, entity-tag lists and header values. Dates are the shared
// src/base/http_date.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "davserver/fs.h"

namespace vellora::dav {

// The path of a request target without query, as received: origin-form
// "/a%20b?x" gives "/a%20b", absolute-form "http://h:1/a" gives "/a", an
// empty path gives "/". "*" gives "*". Anything else gives none.
std::optional<std::string> target_path(std::string_view target);

// The decoded path segments of a prefix ("/tok/", "tok" and "/tok" give {"tok"}).
std::vector<std::string> prefix_segments(std::string_view prefix);

// A request path resolved below the server's prefix.
struct ResolvedPath {
  enum class Outcome : std::uint8_t { ok, bad_request, outside_prefix };
  Outcome outcome = Outcome::ok;
  std::string path;  // "/" or "/a/b" (decoded), when ok
};
// Percent-decodes every segment of a raw path (a malformed escape is a bad
// request), drops empty segments, checks that the path begins with the
// prefix's segments and refuses segments that are "." or ".." or hold NUL
// or "/" (a bad request).
ResolvedPath resolve_path(std::string_view raw_path, const std::vector<std::string>& prefix);

// The path of a Destination header: an absolute URL or an absolute path.
std::optional<std::string> destination_path(std::string_view header);
// Whether a Destination header names this server: an absolute path does; an
// absolute URL does when its authority is the request's Host (names in any
// case, port 80 when left out), or when both name the loopback interface
// ("localhost", 127.0.0.1 or [::1]) on the same port. Without a Host, only
// loopback authorities.
bool destination_is_local(std::string_view header, const std::optional<std::string>& host);

// Escapes one segment for an href: everything but letters, digits and
// "-._~!$'()*,=:@" becomes %XX.
std::string encode_segment(std::string_view segment);
// The href of a path: the prefix and the path's segments, escaped, with a
// closing "/" for a collection.
std::string make_href(const std::vector<std::string>& prefix, std::string_view path,
                      bool collection);

std::string parent_path(std::string_view path);
std::string_view last_segment(std::string_view path);
std::string child_path(std::string_view dir, std::string_view name);
// path equals ancestor or lies below it.
bool path_within(std::string_view path, std::string_view ancestor);

// A Range header against a resource of length len.
struct RangeRequest {
  enum class Outcome : std::uint8_t { whole, partial, unsatisfiable };
  Outcome outcome = Outcome::whole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};
// Only one "bytes=" range is honoured; several ranges, other units and
// malformed headers give the whole resource.
RangeRequest parse_range(std::string_view header, std::uint64_t len);

// Whether an If-Match / If-None-Match list ("*" or quoted tags, weak or
// not) matches the current quoted tag of an existing resource. With weak
// comparison "W/" prefixes are ignored; with strong comparison weak tags never
// match.
bool etag_list_matches(std::string_view header, std::string_view etag, bool weak);

std::string lower_ascii(std::string_view s);
std::string_view trim(std::string_view s);

// A media type for a file name, by its extension.
std::string_view content_type_for(std::string_view name);

}  // namespace vellora::dav
