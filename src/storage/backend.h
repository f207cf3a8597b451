// The storage client of one saved connection and the storage operations over
// every provider kind. Operations block the calling thread (provider code is
// sequential); async callers run them with runtime::blocking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <variant>
#include <vector>

#include "src/config/connection.h"
#include "src/storage/box/box.h"
#include "src/storage/entry.h"
#include "src/storage/existing.h"
#include "src/storage/http_helpers.h"
#include "src/storage/paths.h"
#include "src/base/error.h"
#include "src/storage/ftp/ftp.h"
#include "src/storage/gdrive/gdrive.h"
#include "src/storage/onedrive/onedrive.h"
#include "src/storage/mega/mega.h"
#include "src/storage/oauth/oauth.h"
#include "src/storage/pcloud/pcloud.h"
#include "src/storage/s3/s3.h"
#include "src/storage/sftp/sftp.h"
#include "src/storage/swift/swift.h"
#include "src/storage/webdav/webdav.h"

namespace vellora {

struct S3Backend {
  s3::S3Client client;
  std::string bucket;  // the connection's bucket without outer "/"; may carry a key prefix
};
struct DropboxBackend {
  std::string start_folder;  // "/" or "/Folder"
  oauth::OAuthClient client;
};
using GoogleDriveBackend = gdrive::Drive;
using OnedriveBackend = onedrive::Drive;
using BoxBackend = boxprovider::Box;

// The variants in their fixed order.
using Backend =
    std::variant<S3Backend, webdav::WebDavClient, swift::SwiftClient, ftp::FtpClient,
                 sftp::SftpClient, mega::MegaClient, pcloud::PcloudClient, DropboxBackend,
                 GoogleDriveBackend, OnedriveBackend, BoxBackend>;

namespace backend {

inline constexpr std::string_view kBackblazeEndpoint = "https://s3.us-west-000.backblazeb2.com";
inline constexpr std::string_view kBackblazeRegion = "us-west-0";

// Never fails: unusable values surface at the first operation. The caller has
// filled "client_secret" in from the secret store (config::hydrate_client_secret).
Backend build_backend(const Connection& connection, std::string_view secret);
// A new handle that shares sessions, tokens and HTTP clients.
Backend clone_backend(const Backend& backend);

// The URL rule of WebDAV and Keystone endpoints.
std::string endpoint_url(std::string_view endpoint);

Result<std::vector<Entry>> list(const Backend& backend, std::string_view path);
// One item alone, where the provider can describe one (WebDAV, S3); the
// others answer NotImplemented (list the parent instead).
Result<Entry> stat(const Backend& backend, std::string_view path);
bool stats_items(const Backend& backend);
Result<std::uint32_t> probe_root(const Backend& backend);
// The whole file in memory. With a cap, a file larger than cap bytes stops the
// transfer and fails with size_cap_error.
Result<std::string> read_bytes(const Backend& backend, std::string_view path,
                               std::optional<std::uint64_t> cap = std::nullopt);
Result<void> write_bytes(const Backend& backend, std::string_view path, std::string_view content);
// Into a temporary sibling of local_path, renamed over it on success; a file
// that stood at local_path survives a failed download.
Result<void> download(const Backend& backend, std::string_view path, const std::string& local_path);
// Streams the remote file, or only options.range of it, straight into
// local_path (created or emptied), calling options.progress as bytes land;
// answers the byte count. Every provider streams and takes ranges (MEGA
// checks its MAC on whole reads only). A partly written file is left for
// the caller.
Result<std::uint64_t> fetch(const Backend& backend, std::string_view path,
                            const std::string& local_path, const DownloadOptions& options);
// True where fetch takes a range.
bool fetches_ranges(const Backend& backend);
// True where fetch hands the bytes to DownloadOptions::into as they arrive
// (plain HTTP answers, Swift's and the web APIs' too, FTP RETR, SFTP reads,
// MEGA's in-order decryption).
bool streams_downloads(const Backend& backend);
std::expected<void, std::string> download_quarantined(const Backend& backend, std::string_view path,
                                                      const std::string& local_path);
// Why download_new_file failed: the download's sentence, or (err set) the
// system's refusal of the name at path.
struct NewFileFailure {
  std::string sentence;
  int err = 0;
  std::string path;
};
// A download that never shows half-written and never replaces anything:
// into a hidden file in dir, marked as downloaded, then given `name` (or,
// with numbered, its first free numbered name) by link_free_name. Answers
// the file's path. The hidden file is gone in every outcome.
std::expected<std::string, NewFileFailure> download_new_file(const Backend& backend, std::string_view path,
                                                             const std::string& dir, std::string_view name,
                                                             bool numbered);
// Whether a file name is one of the hidden names a download is written
// under first (".vellora-" and a random version-4 identifier in 32 lowercase
// hex digits). Only a killed download leaves one behind.
bool is_download_sibling_name(std::string_view name);
// Removes from dir the regular files of such names last changed before
// `before` (so none a download of this run writes); nothing else, and no
// folder is entered. Answers how many went; failures are passed over.
std::size_t clear_download_leftovers(const std::filesystem::path& dir,
                                     std::filesystem::file_time_type before);
// A stop ends the upload while its contents are on their way (Error kind
// Cancelled, upload_stopped()): the remote file stays as it was, and what a
// multipart or segmented upload made so far is removed (FTP and SFTP write
// to a hidden name that is then removed; MEGA makes no node). Once they
// were all handed over, the provider's answer is awaited (it may have
// replaced the file).
// With Existing::refuse, a provider that refuses_existing fails with kind
// Exists when an item is at path, in the request that would write it; the
// others replace (see Existing).
Result<void> upload(const Backend& backend, std::string_view path, const std::string& local_path,
                    std::stop_token stop = {}, Existing existing = Existing::replace);
// An upload whose bytes are handed over while they arrive (length known;
// `read` answers 0 once it handed them all), where the provider takes such a
// stream safely (WebDAV, FTP, SFTP: to a hidden name, then moved over the
// target); NotImplemented elsewhere. Existing as for upload.
Result<void> upload_stream(const Backend& backend, std::string_view path, std::uint64_t length,
                           std::function<Result<std::size_t>(char* buf, std::size_t max)> read,
                           Existing existing = Existing::replace);
bool streams_uploads(const Backend& backend);
// True where an upload with Existing::refuse is refused by the provider
// itself, atomically: WebDAV (If-None-Match, a MOVE without Overwrite), S3
// and Swift (If-None-Match), SFTP (a plain rename), Dropbox ("add"), OneDrive
// (conflict rule "fail") and Box (a new file's upload). FTP, pCloud, Google
// Drive and MEGA offer no such refusal.
bool refuses_existing(const Backend& backend);
// True for a listed file that an upload_stream ended before its end left at
// the origin under its hidden name a day or more ago (WebDAV; false elsewhere).
bool is_upload_leftover(const Backend& backend, const Entry& entry);
// True for a file under the hidden name of an upload_stream, of any age and
// any machine: never shown as a member of its folder (WebDAV; false elsewhere).
bool is_hidden_upload(const Backend& backend, const Entry& entry);
Result<void> copy(const Backend& backend, std::string_view from, std::string_view to);
Result<void> mkdir(const Backend& backend, std::string_view path);
// Refuses the start folder itself (an empty or all-slash path) for every kind
// with start_folder_refusal() (of provider "MEGA" and status 400 for MEGA).
Result<void> remove(const Backend& backend, std::string_view path, bool is_dir);

// The quarantine value "0081;{hex seconds};Vellora;".
std::string quarantine_value(std::uint64_t unix_seconds);

}  // namespace backend
}  // namespace vellora
