/*
 * Lists the containers of a Swift account and the folders inside them. list splits a path into
 * container and prefix, list_all fetches page after page until an empty one arrives, and
 * folder_entries or container_entries turns the collected names into sorted entries. Object names
 * are flat, so folders show up only as the subdirs of a delimited listing; marker objects ending
 * in "/" are left out. The last name of a page is the marker for the next request and therefore
 * has to keep growing.
 */
#include "src/storage/swift/listing.h"

#include <set>

#include "src/base/percent.h"
#include "src/base/util.h"
#include "src/storage/listing.h"
#include "src/storage/paging.h"
#include "src/storage/paths.h"
#include "src/storage/swift/keystone.h"
#include "src/storage/swift/requests.h"

namespace vellora::swift {
namespace {


// Must stay equal to the suffix that upload_segments appends to a container's name, or segment
// containers would appear in the account listing.
constexpr std::string_view kSegmentsSuffix = "_segments";

std::string_view without_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// A text ending in "/" would give an empty piece, so callers skip such names or strip the slash
// first.
std::string_view last_piece(std::string_view s) {
  auto slash = s.rfind('/');
  return slash == std::string_view::npos ? s : s.substr(slash + 1);
}

// The listing query in its fixed order: format, delimiter, prefix, limit, marker.
std::string listing_query(bool delimited, std::string_view prefix, std::uint32_t page_size,
                          const std::optional<std::string>& marker) {
  std::string q = "?format=json";
  if (delimited) q += "&delimiter=/";
  if (!prefix.empty()) q += "&prefix=" + percent::encode(prefix);
  // A page size of 0 leaves the limit out and the server's own default applies.
  if (page_size) q += "&limit=" + std::to_string(page_size);
  if (marker) q += "&marker=" + percent::encode(*marker);
  return q;
}

// Swift writes listing times in UTC without a zone ("2024-01-02T03:04:05.123456");
// with the "Z" they become the RFC 3339 times that the rest of the
// application reads (a drive's dates and change tags depend on them). Other
// texts stay as they are.
std::string utc_time(std::string text) {
  if (!util::parse_rfc3339(text) && util::parse_rfc3339(text + "Z")) text += 'Z';
  return text;
}

// A page with elements of which none names anything cannot be paged past.
struct RawPage {
  ListingPage page;
  // Counts every element of the array, even those skipped while parsing. This lets list_all tell
  // the end of a listing (0) from a page that held nothing usable.
  std::size_t elements = 0;
};

Result<RawPage> parse_raw(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->array()) return std::unexpected(Error::parse("a listing is not a JSON array"));
  RawPage raw;
  raw.elements = doc->array()->size();
  for (const auto& e : *doc->array()) {
    if (auto name = e.find("name"); name && name->string()) {
      Listed item;
      item.name = *name->string();
      // An empty name can neither be shown nor serve as a marker.
      if (item.name.empty()) continue;
      if (auto b = e.find("bytes"); b && b->u64()) item.bytes = *b->u64();
      if (auto m = e.find("last_modified"); m && m->string()) item.last_modified = utc_time(*m->string());
      // The mere presence of the member marks a static large object; its value is not looked at.
      item.slo = e.find("slo_etag") != nullptr;
      // Objects and subdirs arrive mixed in one byte order, so both branches update the last name:
      // "a.txt" followed by subdir "b/" leaves "b/". The copy has to be taken before the item is
      // moved away.
      raw.page.last = item.name;
      raw.page.items.push_back(std::move(item));
    } else if (auto sub = e.find("subdir"); sub && sub->string()) {
      std::string s = *sub->string();
      if (s.empty()) continue;
      raw.page.last = s;
      raw.page.subdirs.push_back(std::move(s));
    }
  }
  return raw;
}

}  // namespace

Result<ListingPage> parse_listing_page(std::string_view text) {
  auto raw = parse_raw(text);
  if (!raw) return std::unexpected(raw.error());
  return std::move(raw->page);
}

Result<Listing> list_all(const SwiftClient& c, std::string_view container, std::string_view prefix,
                         bool delimited) {
  // Without a container the request goes to the account itself, which answers with its containers.
  const std::string base = container.empty() ? std::string("/") : encode_object(container);
  Listing all;
  std::optional<std::string> marker;
  for (;;) {
    auto answer = request(c, "GET", base + listing_query(delimited, prefix, c.limits.page_size, marker));
    if (!answer) return std::unexpected(answer.error());
    auto text = answer->read_all(http::kMaxAnswerBody);
    if (!text) return std::unexpected(text.error());
    auto raw = parse_raw(*text);
    if (!raw) return std::unexpected(raw.error());
    // Only an empty page ends the listing. A short page proves nothing, since the server may cap
    // pages below the requested limit; the price is one extra request at the end.
    if (raw->elements == 0) return all;
    // Names come back in byte order; the next marker must lie beyond the last.
    const auto& last = raw->page.last;
    // If a request with marker "b" returned a page ending in "b" again, the loop would never
    // finish, so it stops with an error. A page without a usable name has no next marker and stops
    // here too.
    if (!last || (marker && *last <= *marker))
      return std::unexpected(Error::api(std::string(kProvider), 0,
                                        "the listing did not move past \"" +
                                            marker.value_or(std::string()) + "\""));
    for (auto& item : raw->page.items) all.items.push_back(std::move(item));
    for (auto& s : raw->page.subdirs) all.subdirs.push_back(std::move(s));
    // Checked after every page, so an oversized listing is given up before more of it is fetched.
    if (auto ok = backend::check_entry_count(kProvider, all.items.size() + all.subdirs.size()); !ok)
      return std::unexpected(ok.error());
    // The last name is a string of its own, so moving the items out above has not emptied it.
    marker = *last;
  }
}

std::vector<Entry> folder_entries(const Listing& listing, std::string_view fixed_container,
                                  std::string_view container, std::string_view prefix) {
  // With a fixed container the paths leave its name out: "docs/a.txt" becomes "/docs/a.txt", and
  // otherwise "/box/docs/a.txt" for container "box".
  const std::string base =
      fixed_container.empty() ? "/" + std::string(container) + "/" : std::string("/");
  std::vector<Entry> out;
  for (const auto& item : listing.items) {
    std::string_view name = item.name;
    if (name.ends_with('/')) continue;  // folder markers
    if (!name.starts_with(prefix) || name == prefix) continue;
    Entry e;
    e.name = std::string(last_piece(name.substr(prefix.size())));
    e.path = base + item.name;
    e.size = item.bytes;
    e.modified = item.last_modified;
    out.push_back(std::move(e));
  }
  for (const auto& s : listing.subdirs) {
    // With prefix "docs/", subdir "docs/img/" becomes "docs/img" and then the name "img". A subdir
    // "docs//" shrinks to "docs", no longer matches the prefix and is skipped.
    std::string_view whole = without_trailing_slashes(s);
    if (!whole.starts_with(prefix)) continue;
    std::string_view rest = without_trailing_slashes(whole.substr(prefix.size()));
    if (rest.empty()) continue;
    Entry e;
    e.name = std::string(last_piece(rest));
    e.path = base + std::string(whole);
    e.is_dir = true;
    out.push_back(std::move(e));
  }
  backend::sort_entries(out);
  return out;
}

std::vector<Entry> container_entries(const std::vector<Listed>& containers) {
  // The set holds views into the given containers, which therefore must stay unchanged while it is
  // used.
  std::set<std::string_view> names;
  for (const auto& c : containers) names.insert(c.name);
  std::vector<Entry> out;
  for (const auto& c : containers) {
    std::string_view n = c.name;
    // "docs_segments" is hidden only if "docs" is listed as well; on its own it stays visible. The
    // length test keeps a container named just "_segments", which has no base name to look up.
    if (n.size() >= kSegmentsSuffix.size() + 1 && n.ends_with(kSegmentsSuffix) &&
        names.contains(n.substr(0, n.size() - kSegmentsSuffix.size())))
      continue;
    Entry e;
    e.name = c.name;
    e.path = "/" + c.name;
    e.size = c.bytes;
    e.is_dir = true;
    out.push_back(std::move(e));
  }
  backend::sort_entries(out);
  return out;
}

Result<std::vector<Entry>> list(const SwiftClient& c, std::string_view path) {
  // Stripping both ends makes "/box/a/b/" and "box/a/b" the same request: container "box" with
  // prefix "a/b/", or prefix "box/a/b/" when the client has a fixed container.
  std::string_view rest = without_trailing_slashes(backend::strip_leading_slashes(path));
  if (c.container.empty() && rest.empty()) return list_containers(c);
  std::string container, prefix;
  if (!c.container.empty()) {
    container = c.container;
    // The closing slash limits the match to the folder's content; without it "a/b" would also
    // match "a/bc.txt".
    if (!rest.empty()) prefix = std::string(rest) + "/";
  } else {
    auto slash = rest.find('/');
    // Without a slash the position is npos, and substr then takes the whole text as the container.
    container = std::string(rest.substr(0, slash));
    if (slash != std::string_view::npos && slash + 1 < rest.size())
      prefix = std::string(rest.substr(slash + 1)) + "/";
  }
  auto listing = list_all(c, container, prefix, true);
  if (!listing) return std::unexpected(listing.error());
  return folder_entries(*listing, c.container, container, prefix);
}

Result<std::vector<Entry>> list_containers(const SwiftClient& c) {
  auto listing = list_all(c, "", "", false);
  if (!listing) return std::unexpected(listing.error());
  return container_entries(listing->items);
}

Result<std::vector<std::string>> list_buckets(const SwiftClient& c) {
  // Inherits the sorting and the hiding of segment containers from list_containers.
  auto entries = list_containers(c);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> names;
  for (auto& e : *entries) names.push_back(std::move(e.name));
  return names;
}

}  // namespace vellora::swift
