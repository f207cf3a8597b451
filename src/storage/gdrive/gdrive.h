// The Google Drive provider over the Drive v3 REST API. Drive addresses items
// by opaque ids, so every operation first walks its path one name at a time
// from the connection's start folder (nothing is cached between calls).
//
// Everything here blocks the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/error.h"
#include "src/storage/entry.h"
#include "src/storage/http_helpers.h"
#include "src/storage/paths.h"
#include "src/storage/oauth/oauth.h"

namespace vellora::gdrive {

inline constexpr std::string_view kProvider = "Google Drive";
inline constexpr std::string_view kFolderMime = "application/vnd.google-apps.folder";
// Files up to this size go in one request; larger ones in a resumable session.
inline constexpr std::uint64_t kSimpleUploadMax = 5'242'880;

// What the Backend variant carries.
struct Drive {
  std::string start_id;  // "root" or a folder id
  oauth::OAuthClient client;
};

// "{google_apis}/drive/v3" and "{google_apis}/upload/drive/v3".
std::string api_base();
std::string upload_base();

// A name inside a quoted Drive query text: "\" as "\\", then "'" as "\'".
std::string escape_query(std::string_view name);
// The path's parent and last name (backend::split_parent).
inline std::pair<std::string, std::string> split_parent(std::string_view path) {
  return backend::split_parent(path);
}
// Compact JSON with sorted keys: {"name","parents":[parent]} for a file,
// with "mimeType" first for a folder.
std::string metadata_json(std::string_view name, std::string_view parent_id, bool folder);
// The framing of a multipart/related upload of a new file.
std::pair<std::string, std::string> multipart_body(std::string_view boundary, std::string_view name,
                                                   std::string_view parent_id);

Result<std::string> resolve_id(const Drive& d, std::string_view path);

Result<std::vector<Entry>> list(const Drive& d, std::string_view path);
Result<std::string> read(const Drive& d, std::string_view path, std::optional<std::uint64_t> cap);
Result<void> write(const Drive& d, std::string_view path, std::string_view bytes);
// Streams the file, or only options.range of it (a Range request), as
// options say (backend::fetch): the byte count.
Result<std::uint64_t> fetch(const Drive& d, std::string_view path, const std::string& local_path,
                            const backend::DownloadOptions& options = {});
Result<void> upload(const Drive& d, std::string_view path, const std::string& local_path);
Result<void> mkdir(const Drive& d, std::string_view path);
// Moves the item to the trash (files and folders alike).
Result<void> remove(const Drive& d, std::string_view path);

}  // namespace vellora::gdrive
