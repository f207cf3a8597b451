// The Dropbox provider over the HTTP API v2. Dropbox addresses items by path:
// every operation joins the connection's start folder and the remote path and
// sends the result in a JSON argument (the request body of the metadata
// calls, the "Dropbox-API-Arg" header of the content calls).
//
// Everything here blocks the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "src/base/error.h"
#include "src/http/http.h"
#include "src/storage/entry.h"
#include "src/storage/existing.h"
#include "src/storage/http_helpers.h"
#include "src/storage/oauth/oauth.h"

namespace vellora::dropbox {

inline constexpr std::string_view kProvider = "Dropbox";
// Files up to this size go in one request; larger ones through a session.
inline constexpr std::uint64_t kSingleUploadMax = 157'286'400;
inline constexpr std::uint64_t kSessionChunk = 67'108'864;
inline constexpr int kListLimit = 1000;

// "{dropbox_api}/2" (listing, folders, deletion) and "{dropbox_content}/2"
// (downloads and uploads).
std::string api_base();
std::string content_base();

// The header form of a JSON argument: compact, keys sorted, every character
// outside ASCII as lower-case \uXXXX escapes of its UTF-16 units (a pair
// above U+FFFF); invalid UTF-8 becomes U+FFFD.
std::string api_arg_json(const nlohmann::json& value);

// The Dropbox path of a remote path: "/" for the top.
std::string item_path(std::string_view start_folder, std::string_view path);
// The same for list_folder, which takes the root as "" (it refuses "/").
std::string folder_arg(std::string_view start_folder, std::string_view path);

// One answer of files/list_folder or files/list_folder/continue.
struct Page {
  std::vector<Entry> entries;  // unsorted, paths relative to the connection
  bool has_more = false;
  std::optional<std::string> cursor;
};
Page read_page(const nlohmann::json& answer, std::string_view listed_path);

// A 409's error_summary says what the status does not: a missing path is
// NotFound, a path taken by another item Exists.
Error with_kind_of_summary(Error e);

// POST {content base}/{endpoint} with the argument in "Dropbox-API-Arg", the
// byte range of the local file as an octet-stream body; the answer as JSON.
Result<nlohmann::json> content_request(const oauth::OAuthClient& client, std::string_view endpoint,
                                       const nlohmann::json& arg, const http::UploadSource& body);

// Every member of the folder, page by page, sorted.
Result<std::vector<Entry>> list_folder(const oauth::OAuthClient& client, std::string_view start_folder,
                                       std::string_view path);
Result<std::string> read(const oauth::OAuthClient& client, std::string_view start_folder,
                         std::string_view path, std::optional<std::uint64_t> cap);
Result<void> write(const oauth::OAuthClient& client, std::string_view start_folder, std::string_view path,
                   std::string_view bytes);
// Streams the file, or only options.range of it (a Range request), as
// options say (backend::fetch): the byte count.
Result<std::uint64_t> fetch(const oauth::OAuthClient& client, std::string_view start_folder,
                            std::string_view path, const std::string& local_path,
                            const backend::DownloadOptions& options = {});
// Replaces an existing file: one request up to kSingleUploadMax, else an
// upload session in kSessionChunk pieces. The first failing call ends it.
// Refusing an existing file, the commit adds (mode "add", no renaming): a
// taken name is kind Exists.
Result<void> upload(const oauth::OAuthClient& client, std::string_view start_folder, std::string_view path,
                    const std::string& local_path, backend::Existing existing = backend::Existing::replace);
Result<void> mkdir(const oauth::OAuthClient& client, std::string_view start_folder, std::string_view path);
// Files and folders alike.
Result<void> remove(const oauth::OAuthClient& client, std::string_view start_folder, std::string_view path);

}  // namespace vellora::dropbox
