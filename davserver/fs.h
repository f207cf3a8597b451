// The filesystem a WebDAV server serves: an abstract interface whose calls
// may block (remote I/O happens inside them). The server calls it from its
// connection threads, so an implementation must be safe to call from many
// threads at once; one open File is used by one thread at a time.
//
// Paths handed to the filesystem are the decoded request paths below the
// server's path prefix: they begin with "/", never end with "/" except the
// root "/" itself, and have no empty, "." or ".." segments and no NUL byte.
// They are raw bytes and may be invalid UTF-8.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vellora::dav {

// Failures of filesystem calls. Each is answered with one HTTP status
// (http_status below) and an empty body.
enum class FsError : std::uint8_t {
  not_implemented,       // 501
  general_failure,       // 500
  exists,                // 405
  not_found,             // 404
  forbidden,             // 403
  insufficient_storage,  // 507
  too_large,             // 413
  bad_gateway,           // 502
  // What lies behind the filesystem refused:
  parent_gone,           // 409: the folder the item goes into is not there
  name_refused,          // 400: the item's name or path is not taken
  // 511: the filesystem's own sign-in was refused. Not 401, which would make
  // a client ask for a password to this server, where none would help.
  credentials_refused,
  // The client stopped the request before it changed anything (a flush
  // stopped in time leaves the saved contents as they were).
  cancelled,
};

int http_status(FsError e);
std::string_view to_string(FsError e);

template <class T>
using FsResult = std::expected<T, FsError>;

using SystemTime = std::chrono::system_clock::time_point;

struct Meta {
  std::uint64_t len = 0;                // 0 for folders
  std::optional<SystemTime> modified;   // absent: no getlastmodified
  bool is_dir = false;
  std::optional<std::string> etag;      // without quotes; absent: no entity tag
};

// The customary entity tag of an item: none without a modification time or
// with one before 1970; else the time in microseconds since 1970 in lower-case
// hex, preceded by the length in hex and "-" for a non-empty file.
std::optional<std::string> make_etag(std::uint64_t len, std::optional<SystemTime> modified,
                                     bool is_dir);

struct DirEntry {
  std::string name;  // one path segment; entries whose name is not a valid segment are skipped
  Meta meta;
};

struct OpenOptions {
  bool read = false;
  bool write = false;
  bool append = false;      // position at the end after opening
  bool truncate = false;
  bool create = false;
  bool create_new = false;  // fail with exists when the file is there
  // The length the request announced for the new contents (PUT with
  // Content-Length); absent when unknown.
  std::optional<std::uint64_t> size;
};

enum class SeekFrom : std::uint8_t { start, end, current };

struct Quota {
  std::uint64_t used = 0;
  std::optional<std::uint64_t> available;
};

// One open file. Destroying it releases it: changes that no successful flush
// saved may be lost (a PUT whose body was cut short is never flushed).
// Bytes a file holds ready to send: `count` of them from `offset` in the
// open local file `fd`, or, when `bytes` is not empty, those bytes in
// memory (valid until the next call on the file).
struct FileSpan {
  int fd = -1;
  std::uint64_t offset = 0;
  std::size_t count = 0;
  std::string_view bytes;
};

class File {
 public:
  virtual ~File() = default;
  // Length as of now (reflects writes), modification time as known at opening.
  virtual Meta metadata() = 0;
  // Reads at the current position into buf; answers the byte count, 0 at the end.
  virtual FsResult<std::size_t> read(char* buf, std::size_t size) = 0;
  // As read, but for bytes that are ready to send as they lie, in a local
  // file or in memory (count 0 at the end), so that the server sends them
  // without copying them first; the position moves past them. None when
  // this file cannot tell, and read serves instead.
  virtual FsResult<std::optional<FileSpan>> read_span(std::size_t /*size*/) { return std::nullopt; }
  // Writes all of data at the current position and advances it.
  virtual FsResult<void> write(std::string_view data) = 0;
  // Answers the new position.
  virtual FsResult<std::uint64_t> seek(SeekFrom from, std::int64_t offset) = 0;
  // Saves the contents when they changed.
  virtual FsResult<void> flush() = 0;
  // Once `stop` is requested, a flush may end early and leave the saved
  // contents as they were (the client went away, or asked to stop): it then
  // fails with FsError::cancelled. Once the contents may have been saved it
  // answers as it would have.
  virtual void stop_with(std::stop_token /*stop*/) {}
  // A hint before the first read: only bytes [first, first + count) will be
  // read (a Range request), so a file fetched from elsewhere may fetch just those.
  virtual void will_read(std::uint64_t /*first*/, std::uint64_t /*count*/) {}
};

// An item looked up and, when it is a file, opened for reading.
struct OpenedRead {
  Meta meta;
  std::unique_ptr<File> file;  // none for a folder
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual FsResult<Meta> metadata(const std::string& path) = 0;
  // The item as the storage has it now, never a remembered answer: what a
  // precondition guarding a write is checked against. By default metadata.
  virtual FsResult<Meta> metadata_now(const std::string& path) { return metadata(path); }
  // True when the storage itself refuses a making (create_new) over a file
  // there and a look at the storage now would cost a listing of the folder:
  // a making then trusts metadata's word that nothing is there.
  virtual bool refuses_makings_over_files() { return false; }
  // The items directly in a folder, in the order to list them.
  virtual FsResult<std::vector<DirEntry>> read_dir(const std::string& path) = 0;
  virtual FsResult<std::unique_ptr<File>> open(const std::string& path,
                                               const OpenOptions& options) = 0;
  virtual FsResult<void> create_dir(const std::string& path) = 0;
  virtual FsResult<void> remove_file(const std::string& path) = 0;
  // Removes the folder with everything below it.
  virtual FsResult<void> remove_dir(const std::string& path) = 0;
  // Moves a file, or a folder with everything below it. The server has made
  // sure that the target does not exist (or is a file replaced by a file),
  // that its parent is a folder, and that neither path lies inside the other.
  virtual FsResult<void> rename(const std::string& from, const std::string& to) = 0;
  // Copies a file, or a folder with everything below it, under the same
  // guarantees as rename.
  virtual FsResult<void> copy(const std::string& from, const std::string& to) = 0;
  // Looks an item up and, when it is a file, opens it to be read whole from
  // its start (a GET without conditions or range), so that a filesystem
  // that fetches contents from elsewhere may begin fetching while it looks
  // the item up. By default metadata, then open.
  virtual FsResult<OpenedRead> open_read(const std::string& path);
  // Space used and left, for the quota properties; optional.
  virtual FsResult<Quota> quota() { return std::unexpected(FsError::not_implemented); }
};

}  // namespace vellora::dav
