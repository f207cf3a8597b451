// The Box provider over the Box API 2.0. Box addresses items by id, so every
// operation first walks its path one folder listing at a time from the
// connection's start folder (nothing is cached between calls). Files above
// 50 MiB go through a chunked upload session whose parts and commit carry
// SHA-1 digests.
//
// Everything here blocks the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/error.h"
#include "src/storage/entry.h"
#include "src/storage/existing.h"
#include "src/storage/http_helpers.h"
#include "src/storage/oauth/oauth.h"

namespace vellora::boxprovider {

inline constexpr std::string_view kProvider = "Box";
// Files up to this size go in one multipart request; larger ones in a session.
inline constexpr std::uint64_t kSimpleUploadMax = 52'428'800;
inline constexpr int kCommitAttempts = 60;
// Digest reads of a part use one buffer of this size.
inline constexpr std::size_t kDigestRead = 262'144;

// What the Backend variant carries.
struct Box {
  std::string start_folder_id;  // "0" or a folder id
  oauth::OAuthClient client;
};

// "{box_api_host}/2.0" and "{box_upload}/api/2.0".
std::string api_base();
std::string upload_base();

// The path without outer "/" split at its last "/": (parent, name); the parent
// is "/" when there is no "/" past the first character.
std::pair<std::string, std::string> split_parent(std::string_view path);

// Compact JSON with sorted keys: {"name"} for a new version, with
// "parent":{"id"} for a new file (parent_id given).
std::string attributes_json(std::string_view name, std::optional<std::string_view> parent_id);
// The framing of a simple upload: the attributes part, then the file part.
std::pair<std::string, std::string> multipart_body(std::string_view boundary, std::string_view attributes);

// The first page of a folder's items: marker paging and the fields a listing
// needs (Box sends neither the marker nor sizes and dates unless asked).
std::string items_url(std::string_view folder_id);

// One part of an upload session.
struct Piece {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
// Pieces of part_size (0 counts as 1) covering size bytes; the last is short.
std::vector<Piece> part_plan(std::uint64_t size, std::uint64_t part_size);
// "bytes {first}-{last}/{size}"
std::string content_range(const Piece& piece, std::uint64_t size);
// The wait before the next commit attempt after a 202: Retry-After in whole
// seconds, 1 to 30 as given, above 30 gives 30, 0 gives 1; missing or
// anything else gives 2.
std::chrono::seconds commit_wait(std::optional<std::string_view> retry_after);
// "sha=" + standard Base64 of a 20-byte SHA-1 digest.
std::string digest_header(std::string_view sha1);
std::string base64(std::string_view bytes);

Result<std::string> resolve_id(const Box& b, std::string_view path);

Result<std::vector<Entry>> list(const Box& b, std::string_view path);
Result<std::string> read(const Box& b, std::string_view path, std::optional<std::uint64_t> cap);
Result<void> write(const Box& b, std::string_view path, std::string_view bytes);
// Streams the file, or only options.range of it (a Range request), as
// options say (backend::fetch): the byte count.
Result<std::uint64_t> fetch(const Box& b, std::string_view path, const std::string& local_path,
                            const backend::DownloadOptions& options = {});
// Refusing an existing file, a new file is uploaded into the folder, which
// Box refuses for a taken name (409 item_name_in_use: kind Exists).
Result<void> upload(const Box& b, std::string_view path, const std::string& local_path,
                    backend::Existing existing = backend::Existing::replace);
Result<void> mkdir(const Box& b, std::string_view path);
Result<void> remove(const Box& b, std::string_view path, bool is_dir);

}  // namespace vellora::boxprovider
