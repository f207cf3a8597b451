// The readable text of an HTML page that a server sent as an error answer:
// servers' stock error pages (a whole Apache "401 Unauthorized" page) would
// otherwise fill the user's sentence with markup.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vellora::html {

// The longest page text kept, in characters; longer texts end in "…".
inline constexpr std::size_t kPageTextMax = 200;
// The most of a body that is looked at: a page's title, heading or first
// words lie far within it, and a huge error answer costs no more than this.
inline constexpr std::size_t kPageReadMax = 64 * 1024;

// True when body is an HTML document by its own markup: an HTML doctype, or
// <html> as its root element (past white space, XML declarations and
// comments). Plain text, JSON and other XML are not, whatever elements
// they hold.
bool looks_like_page(std::string_view body);

// For an HTML page (by its content type, html_by_type, or by its markup,
// looks_like_page): its title, else its first heading, else all its text
// with the tags (and scripts and styles) removed; entities decoded, white
// space collapsed to single spaces, at most kPageTextMax characters, from
// the first kPageReadMax bytes of the body. None for any other body.
std::optional<std::string> page_text(std::string_view body, bool html_by_type = false);

}  // namespace vellora::html
