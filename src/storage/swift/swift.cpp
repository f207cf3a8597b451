/*
 * Splits remote paths into container and object, and percent-encodes them for requests;
 * encode_object tidies the outer slashes of a typed path, while exact_path alters none.
 */
#include "src/storage/swift/swift.h"

#include "src/base/percent.h"
#include "src/storage/paths.h"

namespace vellora::swift {
namespace {

// Each piece between slashes percent-encoded, every slash kept.
const percent::Keep kPieces = percent::kUnreserved.with("/");

}  // namespace

// Without a fixed container, "/a/b/c" gives ("a", "b/c") and "/a" gives ("a", "").
std::pair<std::string, std::string> split_path(std::string_view container, std::string_view path) {
  path = backend::strip_leading_slashes(path);
  if (!container.empty()) return {std::string(container), std::string(path)};
  auto slash = path.find('/');
  if (slash == std::string_view::npos) return {std::string(path), std::string()};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

std::string encode_object(std::string_view text) {
  text = backend::strip_leading_slashes(text);
  // Noted before the trimming: "/a//" becomes "/a/".
  bool trailing = text.ends_with('/');
  while (text.ends_with('/')) text.remove_suffix(1);
  if (text.empty()) return {};
  return "/" + percent::encode(text, kPieces) + (trailing ? "/" : "");
}

std::string exact_path(std::string_view container, std::string_view object) {
  std::string out = "/" + percent::encode(container);
  // Object "/x/" in "c" gives "/c//x/", so a listed name reaches exactly that object.
  if (!object.empty()) out += "/" + percent::encode(object, kPieces);
  return out;
}

}  // namespace vellora::swift
