// The storage operations of an FTP connection. Each one runs its exchange
// under the client's session lock on the calling thread (callers run the
// storage client on the blocking pool). Writes and uploads store a hidden
// temporary file next to the target and rename it over the target.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/storage/entry.h"
#include "src/storage/ftp/ftp.h"
#include "src/storage/http_helpers.h"

namespace vellora::ftp {

Result<std::vector<Entry>> list(const FtpClient& client, std::string_view path);
// With a cap, a file above cap bytes ends the transfer with
// backend::size_cap_error.
Result<std::string> read(const FtpClient& client, std::string_view path,
                         std::optional<std::uint64_t> cap);
Result<void> write(const FtpClient& client, std::string_view path, std::string_view content);
// Creates (or empties) local_path first; a failed download leaves it as far
// as it was written.
Result<void> download(const FtpClient& client, std::string_view path, const std::string& local_path);
// RETR handed on as it arrives (backend::DownloadSink): into local_path or
// options.into. A range starts the transfer at its first byte (REST; read
// from the start and passed over where the server refuses that) and ends it
// once the range is whole. The byte count.
Result<std::uint64_t> fetch(const FtpClient& client, std::string_view path,
                            const std::string& local_path, const backend::DownloadOptions& options);
// STOR to the hidden name, then the rename over the target. A stop before
// the rename removes the hidden file and fails with backend::upload_stopped().
Result<void> upload(const FtpClient& client, std::string_view path, const std::string& local_path,
                    std::stop_token stop = {});
// STOR to the hidden name while `read` hands the bytes over (0 at the end),
// then the rename over the target; a failed read removes the hidden file.
Result<void> upload_stream(const FtpClient& client, std::string_view path,
                           const std::function<Result<std::size_t>(char* buf, std::size_t max)>& read);
// Reads from `read` until the buffer is full or the source ends (0): the
// byte count. A source that hands out small pieces (a drive's upload as the
// client's body arrives) still goes out in large sends, which a server
// reading the data connection in large pieces takes at far less cost.
Result<std::size_t> fill_piece(const std::function<Result<std::size_t>(char* buf, std::size_t max)>& read,
                               char* buffer, std::size_t capacity);
Result<void> mkdir(const FtpClient& client, std::string_view path);
Result<void> remove(const FtpClient& client, std::string_view path, bool is_dir);

}  // namespace vellora::ftp
