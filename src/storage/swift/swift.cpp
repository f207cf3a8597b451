#include "src/storage/swift/swift.h"

#include "src/storage/paths.h"

namespace vellora::swift {
namespace {

// Each piece between slashes percent-encoded, every slash kept.
std::string encode_pieces(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    auto slash = text.find('/', start);
    out += backend::percent_encode(text.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

}  // namespace

std::pair<std::string, std::string> split_path(std::string_view container, std::string_view path) {
  path = backend::strip_leading_slashes(path);
  if (!container.empty()) return {std::string(container), std::string(path)};
  auto slash = path.find('/');
  if (slash == std::string_view::npos) return {std::string(path), std::string()};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

std::string encode_object(std::string_view text) {
  text = backend::strip_leading_slashes(text);
  bool trailing = text.ends_with('/');
  while (text.ends_with('/')) text.remove_suffix(1);
  if (text.empty()) return {};
  return "/" + encode_pieces(text) + (trailing ? "/" : "");
}

std::string exact_path(std::string_view container, std::string_view object) {
  std::string out = "/" + backend::percent_encode(container);
  if (!object.empty()) out += "/" + encode_pieces(object);
  return out;
}

}  // namespace vellora::swift
