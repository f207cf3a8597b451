// The MEGA storage operations: listing from the cached tree, folder
// creation, deletion into the Rubbish Bin, the account's top-level folders,
// and the streamed, encrypted transfers (transfer.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "src/storage/entry.h"
#include "src/storage/http_helpers.h"
#include "src/storage/mega/mega.h"

namespace vellora::mega {

AppResult<std::vector<Entry>> list(const MegaClient& record, std::string_view path);
// The folders directly under the account's root, whatever the start folder.
AppResult<std::vector<std::string>> list_buckets(const MegaClient& record);
AppResult<void> mkdir(const MegaClient& record, std::string_view path);
// Moves the node into the account's Rubbish Bin.
AppResult<void> remove(const MegaClient& record, std::string_view path);

// The decrypted file at local_path; answers its length. A file above `cap`
// bytes is refused before any transfer.
AppResult<std::uint64_t> download(const MegaClient& record, std::string_view remote, const std::string& local,
                                  std::optional<std::uint64_t> cap = std::nullopt);
// Streams the decrypted file, or only options.range of it, as options say
// (backend::fetch): the byte count. A whole file's MAC is verified before
// its last chunk is handed on, so a corrupted file fails short of its end;
// a range is decrypted from the block it starts in and cannot be checked.
AppResult<std::uint64_t> fetch(const MegaClient& record, std::string_view remote, const std::string& local,
                               const backend::DownloadOptions& options);
// Creates or replaces the file at the remote path. A stop while the
// contents are on their way ends it with backend::upload_stopped(), the
// remote file as it was; once they all went, it runs to its end.
AppResult<void> upload(const MegaClient& record, std::string_view remote, const std::string& local,
                       std::stop_token stop = {});
// Through a temporary file, removed afterwards.
AppResult<std::string> read(const MegaClient& record, std::string_view path, std::optional<std::uint64_t> cap);
AppResult<void> write(const MegaClient& record, std::string_view path, std::string_view content);

}  // namespace vellora::mega
