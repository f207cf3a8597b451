#include "src/storage/swift/swift.h"

#include "src/base/percent.h"
#include "src/storage/paths.h"

namespace vellora::swift {

std::pair<std::string, std::string> split_path(std::string_view container, std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  if (!container.empty()) return {std::string(container), std::string(path)};
  auto slash = path.find('/');
  if (slash == std::string_view::npos) return {std::string(path), std::string()};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

std::string encode_object(std::string_view text) {
  bool trailing = text.ends_with('/');
  while (text.starts_with('/')) text.remove_prefix(1);
  while (text.ends_with('/')) text.remove_suffix(1);
  if (text.empty()) return {};
  std::string out;
  std::size_t start = 0;
  for (;;) {
    auto slash = text.find('/', start);
    out += "/" + percent::encode(text.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (trailing) out += "/";
  return out;
}

}  // namespace vellora::swift
