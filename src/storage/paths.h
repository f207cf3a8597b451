// Pure helpers that turn the application's remote paths into what providers
// want: object keys, joined paths, URL-safe texts and upload chunk plans.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/error.h"

namespace vellora::backend {

// The path without its leading "/" characters (all of them); trailing and
// inner slashes stay. A view into the argument.
std::string_view strip_leading_slashes(std::string_view path);
// The path without its leading and trailing "/" characters. A view into the
// argument.
std::string_view strip_outer_slashes(std::string_view path);

// The path without outer "/" split at its last "/": (parent, name); the parent
// is "/" when there is no "/" past the first character.
std::pair<std::string, std::string> split_parent(std::string_view path);

// A listed name that can stand as one path segment: not empty, ".", ".." and
// without "/" or NUL (several services allow them, but such an item's path
// would lead to another item or nowhere).
bool listable_name(std::string_view name);

// The name for the n-th try when a local name is taken: "{stem} {n}{ext}",
// the extension being the last "." and what follows it ("report 2.pdf",
// "photo.2024 2.jpg"); a name without a ".", or whose only "." leads, has
// none ("notes 2", ".profile 2").
std::string numbered_name(std::string_view name, std::uint64_t n);

// An empty or all-slash path: the folder the connection opens at.
bool names_start_folder(std::string_view path);
// No kind deletes the start folder: that would take the whole connection (for
// S3 even the bucket's contents) with it.
inline constexpr std::string_view kRefuseStartFolder =
    "won't delete the folder the connection opens at";
// Error::other(kRefuseStartFolder), of kind Forbidden.
Error start_folder_refusal();

// The S3 key prefix of a folder path: "" or "a/b/".
std::string s3_prefix(std::string_view path);

// "/" + base + "/" + path with the outer slashes of both parts removed and an
// empty part left out; "/" when both are empty. Inner slashes, doubled ones
// included, and "." or ".." are kept as they are.
std::string join_path(std::string_view base, std::string_view path);

// A byte range of a local file.
struct Piece {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const Piece&) const = default;
};

// The pieces of at most chunk bytes (0 counts as 1) covering bytes 0..size in
// order; a single (0, 0) for an empty file, so that one empty request is sent.
std::vector<Piece> chunk_plan(std::uint64_t size, std::uint64_t chunk);

// A fresh random identifier for names and multipart boundaries: a version-4
// UUID as 32 lower-case hex digits.
std::string new_id();

}  // namespace vellora::backend
