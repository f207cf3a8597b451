// The OneDrive provider over the Microsoft Graph v1.0 REST API on the signed-in
// user's drive. Graph addresses items by their path below the drive root, so
// every operation builds the item's URL from the start folder and the path.
//
// Everything here blocks the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/storage/entry.h"
#include "src/storage/existing.h"
#include "src/storage/http_helpers.h"
#include "src/storage/oauth/oauth.h"
#include "src/storage/paths.h"

namespace vellora::onedrive {

inline constexpr std::string_view kProvider = "OneDrive";
// Files up to this size go in one PUT; larger ones through an upload session.
inline constexpr std::uint64_t kSimpleUploadMax = 4'194'304;
// A multiple of the 320 KiB unit that Graph wants for every piece but the last.
inline constexpr std::uint64_t kPieceSize = 10'485'760;

// What the Backend variant carries.
struct Drive {
  std::string start_folder;  // "/" or "/Folder"
  oauth::OAuthClient client;
};

// The Graph base from the API table ("https://graph.microsoft.com/v1.0").
std::string api_base();

// The item at join_path(start, path): ".../me/drive/root" for the top,
// else ".../me/drive/root:/seg/seg" with every segment percent-encoded.
std::string path_url(std::string_view start, std::string_view path);
// One of the item's sub-resources: "{path_url}/{suffix}" for the top,
// else "{path_url}:/{suffix}".
std::string item_url(std::string_view start, std::string_view path, std::string_view suffix);

// The pieces of an upload session for a file of `size` bytes (empty when
// the file goes in one request) and the Content-Range value of one piece.
std::vector<backend::Piece> upload_pieces(std::uint64_t size);
std::string content_range(const backend::Piece& piece, std::uint64_t total);

// {"@microsoft.graph.conflictBehavior":"fail","folder":{},"name":name}
std::string folder_json(std::string_view name);

Result<std::vector<Entry>> list_folder(const Drive& d, std::string_view path);
Result<std::string> read(const Drive& d, std::string_view path, std::optional<std::uint64_t> cap);
Result<void> write(const Drive& d, std::string_view path, std::string_view bytes);
// Streams the file, or only options.range of it (a Range request), as
// options say (backend::fetch): the byte count.
Result<std::uint64_t> fetch(const Drive& d, std::string_view path, const std::string& local_path,
                            const backend::DownloadOptions& options = {});
// Refusing an existing file, the conflict rule is "fail": a taken name is
// kind Exists.
Result<void> upload(const Drive& d, std::string_view path, const std::string& local_path,
                    backend::Existing existing = backend::Existing::replace);
Result<void> mkdir(const Drive& d, std::string_view path);
// Files and folders alike (a folder goes with its contents).
Result<void> remove(const Drive& d, std::string_view path);

}  // namespace vellora::onedrive
