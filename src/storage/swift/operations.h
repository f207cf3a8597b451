// The storage operations of a Swift connection on paths relative to where it
// opens (the account, or a fixed container): whole-file read and write,
// download, upload, folder creation and deletion.
//
// Everything here blocks the calling thread.
#pragma once


#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/storage/http_helpers.h"
#include "src/storage/existing.h"
#include "src/base/json.h"
#include "src/storage/swift/swift.h"

namespace vellora::swift {

// The whole object in memory. With a cap, an object above it is refused
// with backend::size_cap_error.
Result<std::string> read(const SwiftClient& client, std::string_view path,
                         std::optional<std::uint64_t> cap = std::nullopt);
Result<void> write(const SwiftClient& client, std::string_view path, std::string_view bytes);
// Streams the object into local_path (created or emptied).
Result<void> download(const SwiftClient& client, std::string_view path,
                      const std::string& local_path);
// The object, or only options.range of it, handed on as it arrives
// (backend::stream_to_file): into local_path or options.into. The byte count.
Result<std::uint64_t> fetch(const SwiftClient& client, std::string_view path,
                            const std::string& local_path, const backend::DownloadOptions& options);
// See upload_file.
Result<void> upload(const SwiftClient& client, std::string_view path,
                    const std::string& local_path,
                    backend::Existing existing = backend::Existing::replace);
// The empty marker object "<folder>/", or the container for a one-piece
// path at the account. The start folder exists already: nothing is sent.
Result<void> mkdir(const SwiftClient& client, std::string_view path);
// A file (a static large object with its segments), or a folder (folder
// flag, or a path ending in "/") with every object below it. A container
// is emptied and removed. The start folder itself is refused.
Result<void> remove(const SwiftClient& client, std::string_view path, bool is_dir);

// The answer of a bulk or manifest deletion (`text` as it came, `answer` read
// from it): success when its "Response Status" begins with "2" and its
// "Errors" list is empty; otherwise Error::api("OpenStack", the status number
// (0 when unreadable), the answer's text).
Result<void> check_bulk_delete(const json::Value& answer, std::string_view text);

// True when a bulk deletion failed because the token was refused, for the
// whole request or for some of its names (each name is authorized on its
// own, so a token may expire halfway through a batch).
bool refused_for_token(const json::Value& answer);

// The most names one bulk deletion may carry, from the proxy's /info
// document; none when the cluster offers no bulk deletion.
std::optional<std::uint64_t> bulk_delete_limit(const json::Value& info);

// The URL of the cluster's /info document: the storage URL without its
// version and account pieces, then "/info".
std::string info_url(std::string_view storage_url);

}  // namespace vellora::swift
