// The storage operations of an FTP connection. Each one runs its exchange
// under the client's session lock on the calling thread (callers run the
// storage client on the blocking pool). Writes and uploads store a hidden
// temporary file next to the target and rename it over the target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/storage/entry.h"
#include "src/storage/ftp/ftp.h"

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
Result<void> upload(const FtpClient& client, std::string_view path, const std::string& local_path);
Result<void> mkdir(const FtpClient& client, std::string_view path);
Result<void> remove(const FtpClient& client, std::string_view path, bool is_dir);

}  // namespace vellora::ftp
