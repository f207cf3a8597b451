// The storage operations of an SFTP connection. Each runs in the session
// step (one SFTP channel on the connection's cached session, under its lock)
// and blocks; async callers run it on the blocking pool.
//
// Writes never touch the target in place: the content goes to a hidden
// sibling that is renamed over the target, carrying the target's mode over.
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
#include "src/storage/existing.h"
#include "src/storage/http_helpers.h"
#include "src/storage/sftp/sftp.h"

namespace vellora::sftp {

// The attributes a server may send with a listed name; each may be absent.
struct Attributes {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> permissions;
  std::optional<std::uint64_t> atime;
  std::optional<std::uint64_t> mtime;
};

// "drwxr-xr-x": d for a folder, l for a symbolic link, else "-", then the
// nine rwx bits (set-id and sticky bits not shown).
std::string mode_string(bool is_dir, std::uint32_t mode);

// The listing entry of one name in the folder whose path (below the start
// folder, without outer slashes) is prefix; none for "", "." and ".." and
// for names holding "/" or NUL.
std::optional<Entry> make_entry(std::string_view raw_name, const Attributes& attributes,
                                std::string_view prefix);

// Sorted in the listing order; "SFTP list: ..." on failure.
Result<std::vector<Entry>> list(const SftpClient& client, std::string_view path);
// One item alone (not following a link, as the listing shows it): its
// entry, or "SFTP stat: ..." (kind NotFound for a missing one).
Result<Entry> stat(const SftpClient& client, std::string_view path);
// The whole file. With a cap, a larger file stops the read and fails with
// backend::size_cap_error.
Result<std::string> read(const SftpClient& client, std::string_view path,
                         std::optional<std::uint64_t> cap = std::nullopt);
Result<void> write(const SftpClient& client, std::string_view path, std::string_view content);
// Creates or empties local_path first ("{local_path}: ..." before any
// connection); a partly written file is left for the caller.
Result<void> download(const SftpClient& client, std::string_view path,
                      const std::string& local_path);
// The file's reads handed on as they arrive (backend::DownloadSink), several
// kept in flight: into local_path or options.into. A range seeks to its
// first byte and ends once whole. The byte count.
Result<std::uint64_t> fetch(const SftpClient& client, std::string_view path,
                            const std::string& local_path, const backend::DownloadOptions& options);
// Writes to the hidden sibling, then moves it over the target. A stop
// before the move removes the sibling and fails with backend::upload_stopped().
// Refusing an existing file, the move is a rename the server refuses onto
// an existing target (kind Exists; the sibling removed).
Result<void> upload(const SftpClient& client, std::string_view path, const std::string& local_path,
                    std::stop_token stop = {}, backend::Existing existing = backend::Existing::replace);
// Writes to the hidden sibling while `read` hands the bytes over (0 at the
// end), then moves it over the target as upload does; a failed read removes it.
Result<void> upload_stream(const SftpClient& client, std::string_view path,
                           const std::function<Result<std::size_t>(char* buf, std::size_t max)>& read,
                           backend::Existing existing = backend::Existing::replace);
// One folder, mode 0755; parents are not made.
Result<void> mkdir(const SftpClient& client, std::string_view path);
// A file, or an empty folder; nothing is removed recursively.
Result<void> remove(const SftpClient& client, std::string_view path, bool is_dir);

}  // namespace vellora::sftp
