// Drive paths and listing entries. A drive path is "/" for the drive's root,
// otherwise "/" and names joined by "/", never ending in "/"; it keys items,
// remembered listings and requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellora::ext {

using SystemTime = std::chrono::system_clock::time_point;

// One item of a WebDAV listing.
struct DavEntry {
  std::string path;  // percent-decoded drive path
  bool is_dir = false;
  std::int64_t size = 0;  // 0 when the server reported none
  std::optional<SystemTime> modified;
  std::optional<std::string> etag;  // as sent, quotes included; never empty

  // The last piece of the path, empty pieces skipped; "" for the root.
  std::string name() const;
  // What items are compared by: the etag, else "<size>-<whole seconds since
  // 1970, truncated toward zero, or 0 without a time>".
  std::string version() const;

  bool operator==(const DavEntry&) const = default;
};

// The folder part: before the last "/", or "/" when that is the first
// character or there is none ("/a/b" -> "/a", "/a" -> "/", "a/b" -> "a").
std::string parent_path(std::string_view path);

// "/" + name under the root, else folder + "/" + name; nothing normalised.
std::string join(std::string_view folder, std::string_view name);

// The direct children of `folder` among the entries of a depth-1 listing, in
// their order: the folder's own entry and anything deeper are dropped.
std::vector<DavEntry> direct_children(std::string_view folder, std::vector<DavEntry> entries);

// A new random version-4 UUID, 36 characters, upper-case hexadecimal with
// hyphens (8-4-4-4-12).
std::string new_uuid();

}  // namespace vellora::ext
