/*
 * Derives names, parent folders, version strings and child lists from drive paths and listing
 * entries. Apart from new_uuid, which takes fresh bytes on each call, the results depend on the
 * arguments alone. direct_children builds on parent_path and compares text, so the folder and the
 * entries must spell their paths the same way.
 */
#include "extension/entry.h"

#include <array>

#include "src/base/util.h"

namespace vellora::ext {

std::string DavEntry::name() const {
  std::string_view p = path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // "/a/b/" was trimmed to "/a/b" and gives "b"; "/" was trimmed to nothing, so no slash is found
  // and the name is empty.
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string DavEntry::version() const {
  if (etag) return *etag;
  long long seconds = 0;
  if (modified)
    seconds = std::chrono::duration_cast<std::chrono::seconds>(modified->time_since_epoch()).count();
  return std::to_string(size) + "-" + std::to_string(seconds);
}

std::string parent_path(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string join(std::string_view folder, std::string_view name) {
  if (folder == "/") return "/" + std::string(name);
  std::string out(folder);
  out += '/';
  out += name;
  return out;
}

std::vector<DavEntry> direct_children(std::string_view folder, std::vector<DavEntry> entries) {
  std::vector<DavEntry> out;
  out.reserve(entries.size());
  // The first test matters for the root: parent_path("/") is "/" again, so without it the root
  // would count as its own child.
  for (auto& e : entries)
    if (e.path != folder && parent_path(e.path) == folder) out.push_back(std::move(e));
  return out;
}

std::string new_uuid() {
  const auto b = util::uuid_v4_bytes();
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

}  // namespace vellora::ext
