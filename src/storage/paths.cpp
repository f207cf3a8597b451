/*
 * Turns remote paths into the forms providers need, by plain text work without any I/O. Most path
 * functions first drop the outer slashes, so "a/b", "/a/b" and "/a/b/" mean the same item. The
 * stripping functions return views, which live only as long as the caller's text.
 */
#include "src/storage/paths.h"

#include <algorithm>

#include "src/base/util.h"

namespace vellora::backend {

std::string_view strip_leading_slashes(std::string_view path) {
  std::size_t n = path.find_first_not_of('/');
  return n == std::string_view::npos ? path.substr(path.size()) : path.substr(n);
}

std::string_view strip_outer_slashes(std::string_view path) {
  path = strip_leading_slashes(path);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

bool names_start_folder(std::string_view path) { return strip_leading_slashes(path).empty(); }

Error start_folder_refusal() {
  return Error::other(std::string(kRefuseStartFolder), Error::Kind::Forbidden);
}

std::string s3_prefix(std::string_view path) {
  std::string p(strip_outer_slashes(path));
  return p.empty() ? p : p + "/";
}

std::string join_path(std::string_view base, std::string_view path) {
  std::string_view b = strip_outer_slashes(base);
  std::string_view p = strip_outer_slashes(path);
  std::string out = "/";
  out.append(b);
  // The slash goes in only between two non-empty parts: "/" and "a/" give "/a", not "//a".
  if (!b.empty() && !p.empty()) out.push_back('/');
  out.append(p);
  return out;
}

std::vector<Piece> chunk_plan(std::uint64_t size, std::uint64_t chunk) {
  // A chunk of 0 would leave offset where it is and the loop would never end.
  const std::uint64_t c = std::max<std::uint64_t>(chunk, 1);
  std::vector<Piece> plan;
  for (std::uint64_t offset = 0; offset < size;) {
    // Size 25 with chunk 10 gives (0, 10), (10, 10), (20, 5).
    std::uint64_t length = std::min(size - offset, c);
    plan.push_back({offset, length});
    offset += length;
  }
  if (plan.empty()) plan.push_back({0, 0});
  return plan;
}

std::string numbered_name(std::string_view name, std::uint64_t n) {
  const auto dot = name.rfind('.');
  const auto split = dot == std::string_view::npos || dot == 0 ? name.size() : dot;
  return std::string(name.substr(0, split)) + " " + std::to_string(n) + std::string(name.substr(split));
}

std::string new_id() { return util::uuid_hex(); }

std::pair<std::string, std::string> split_parent(std::string_view path) {
  std::string_view rest = backend::strip_outer_slashes(path);
  auto at = rest.rfind('/');
  if (at == std::string_view::npos || at == 0) return {"/", std::string(rest)};
  return {std::string(rest.substr(0, at)), std::string(rest.substr(at + 1))};
}

bool listable_name(std::string_view name) {
  // The explicit length 2 keeps the NUL in the searched set.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace vellora::backend
