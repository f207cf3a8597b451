#include "src/storage/paths.h"

#include <algorithm>

#include "src/base/util.h"

namespace vellora::backend {

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

}  // namespace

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
  if (!b.empty() && !p.empty()) out.push_back('/');
  out.append(p);
  return out;
}

std::vector<Piece> chunk_plan(std::uint64_t size, std::uint64_t chunk) {
  const std::uint64_t c = std::max<std::uint64_t>(chunk, 1);
  std::vector<Piece> plan;
  for (std::uint64_t offset = 0; offset < size;) {
    std::uint64_t length = std::min(size - offset, c);
    plan.push_back({offset, length});
    offset += length;
  }
  if (plan.empty()) plan.push_back({0, 0});
  return plan;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string percent_encode_path(std::string_view path) { return percent_encode(path); }

std::string percent_encode_pieces(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 16);
  std::size_t start = 0;
  for (;;) {
    auto cut = path.find('/', start);
    out += percent_encode(path.substr(start, cut - start));
    if (cut == std::string_view::npos) break;
    out += '/';
    start = cut + 1;
  }
  return out;
}

std::string new_id() { return util::uuid_hex(); }

}  // namespace vellora::backend
