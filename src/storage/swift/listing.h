// Swift listings: one JSON page of a container or account listing, the
// marker-paged walk over all pages, and the folder and container listings
// built from them.
//
// Everything here blocks the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/storage/entry.h"
#include "src/storage/swift/swift.h"

namespace vellora::swift {

// One named element of a listing: an object, or a container at the account.
struct Listed {
  std::string name;
  std::uint64_t bytes = 0;
  std::optional<std::string> last_modified;  // RFC 3339 when Swift's text allows
  bool slo = false;  // a static large object's manifest (the listing names its slo_etag)
  bool operator==(const Listed&) const = default;
};

struct ListingPage {
  std::vector<Listed> items;
  std::vector<std::string> subdirs;  // as sent, with their trailing "/"
  // The marker that asks for the page after this one: the name or subdir of
  // the page's last element; none for an empty page.
  std::optional<std::string> last;
  bool operator==(const ListingPage&) const = default;
};

// A "format=json" answer: an array whose elements carry "name" (objects and
// containers) or "subdir" (grouped folders). Error::parse for text that is
// not a JSON array.
Result<ListingPage> parse_listing_page(std::string_view text);

struct Listing {
  std::vector<Listed> items;
  std::vector<std::string> subdirs;
};

// Every page of the listing of a container (or of the account when the
// container is empty), asking with "marker" until an empty page. A marker
// that does not move forward is an error rather than an endless walk.
Result<Listing> list_all(const SwiftClient& client, std::string_view container,
                         std::string_view prefix, bool delimited);

// The members of a folder path, sorted in the listing order.
Result<std::vector<Entry>> list(const SwiftClient& client, std::string_view path);

// The account's containers as folders, sorted; a container "x_segments" is
// hidden when "x" is listed too.
Result<std::vector<Entry>> list_containers(const SwiftClient& client);

// The container names of list_containers, whatever the fixed container.
Result<std::vector<std::string>> list_buckets(const SwiftClient& client);

// The members of a folder from its listing (exposed for tests). `prefix` is
// "" or the folder's prefix ending in "/".
std::vector<Entry> folder_entries(const Listing& listing, std::string_view fixed_container,
                                  std::string_view container, std::string_view prefix);
// Containers as entries, segment containers of listed ones left out, sorted.
std::vector<Entry> container_entries(const std::vector<Listed>& containers);

}  // namespace vellora::swift
