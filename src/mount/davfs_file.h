// Open files of the served filesystem. An ordinary file is staged in a
// private temporary file ("dav-<uuid>"): downloaded on first need, read and
// written locally, uploaded whole by a flush. Reads do not wait for the whole
// download: a background fill streams the file into the staging file and a
// read waits only for the bytes it answers; a read announced as a range
// (will_read) fetches just that range where the provider can. A whole file
// read in order from a provider that hands downloads over in memory passes
// through without staging: its pieces wait in memory for the reader, in a
// spill file only once the reader falls behind; a read elsewhere stages the
// file as above. A write or flush waits for the whole file. A large fresh
// file (a PUT) is uploaded while it is written, where the provider takes a
// stream. A side-file lives in the drive's side-file store in memory and
// never reaches the provider; a file of a side-file's name that only the
// provider has is the provider's, served like any other.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "davserver/fs.h"
#include "src/base/unique_fd.h"
#include "src/mount/davfs.h"

namespace vellora::davfs {

enum class FileStore : std::uint8_t { Cloud, Local };

// A fresh file announced at least this long is uploaded while it is written,
// where the provider takes a stream.
inline constexpr std::uint64_t kStreamedUploadMin = 8u << 20;
// How far the writer of such a file may run ahead of its upload. So the
// client's request body moves at the origin's pace: a client that gives up
// has not sent the whole body while the upload is still under way, and its
// going away ends the upload before the origin's file is replaced.
inline constexpr std::uint64_t kSendAhead = 16u << 20;
// How many times a plain GET's early download begins again when the file
// changed under it, before the GET fails.
inline constexpr int kEarlyGetRestarts = 4;

// A file (or range) read from at least this long is streamed by a background
// download; a smaller one is fetched whole by the reading thread.
inline constexpr std::uint64_t kStreamedReadMin = 1u << 20;

// A whole file read from its start, from a provider that hands downloads
// over in memory, passes through without a staging file: at most this much
// waits in memory for the reader, the rest in a spill file.
inline constexpr std::uint64_t kPassWindow = 4u << 20;
// Buffers of pieces read kept for the download to reuse.
inline constexpr std::size_t kPassSpares = 2;

// A read from a filling staging file waits for this much (or the end).
inline constexpr std::size_t kSpanWait = 1u << 20;

// A write may begin at most this far past the current length.
inline constexpr std::uint64_t kMaxGap = 1'073'741'824;

// A temporary file with its open handle and the logical length of the
// contents. Closed and deleted by its destructor.
class TempFile {
 public:
  TempFile(std::string path, UniqueFd fd, std::uint64_t len)
      : path_(std::move(path)), fd_(std::move(fd)), len(len) {}
  ~TempFile();
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // Opens the file at path() again: a writer may have replaced it.
  FsResult<void> reopen();

 private:
  void release();
  std::string path_;
  UniqueFd fd_;

 public:
  std::uint64_t len = 0;
};

// Opens (creating, not truncating) the file at path for reading and writing.
// A failure is logged as "vellora drive: temporary file: {}", the file is
// deleted, and the answer is insufficient storage for ENOSPC, else general
// failure.
FsResult<TempFile> open_temp_file(const std::string& path, std::uint64_t len);
// An empty temporary file at a fresh path of the drive's temporary folder.
FsResult<TempFile> new_temp_file();

// The failure of a temporary-file operation: logged, ENOSPC is insufficient
// storage, anything else a general failure.
FsError temp_file_failure(int errnum, std::string_view text);

class CloudFile final : public dav::File {
 public:
  using Memory = std::string;
  using Staged = std::variant<std::monostate, Memory, TempFile>;
  struct Fill;  // a download landing in the staging file (davfs_file.cpp)
  struct Pass;  // a download passed through to the reader (davfs_file.cpp)

  // Opens per the library's options (see CloudFs::open).
  static FsResult<std::unique_ptr<CloudFile>> open(const CloudFs& drive, const std::string& path,
                                                   const dav::OpenOptions& options);
  // Opens an ordinary file to be read whole from its start: the download
  // passes through whatever the file's size, begun before the lookup, which
  // then sets its length. A folder, or a lookup that fails, stops it.
  static FsResult<dav::OpenedRead> open_read(const CloudFs& drive, const std::string& path);
  ~CloudFile() override;
  CloudFile(const CloudFile&) = delete;
  CloudFile& operator=(const CloudFile&) = delete;

  dav::Meta metadata() override;
  FsResult<std::size_t> read(char* buf, std::size_t size) override;
  // Bytes that lie in the staging file (filled so far, or staged whole).
  FsResult<std::optional<dav::FileSpan>> read_span(std::size_t size) override;
  FsResult<void> write(std::string_view data) override;
  FsResult<std::uint64_t> seek(dav::SeekFrom from, std::int64_t offset) override;
  FsResult<void> flush() override;
  void stop_with(std::stop_token stop) override { stop_ = std::move(stop); }
  void will_read(std::uint64_t first, std::uint64_t count) override;

  // Fetches the whole contents once: a side-file from the store, an ordinary
  // file from the provider into a temporary file (waiting for a fill under
  // way to end).
  FsResult<void> stage();

  // "CloudFile { path: \"/a\", store: Cloud }".
  std::string debug() const;
  const std::string& path() const { return path_; }
  FileStore store() const { return store_; }
  std::uint64_t position() const { return pos_; }
  bool dirty() const { return dirty_; }
  // Something is staged, whole or still filling.
  bool staged() const { return !std::holds_alternative<std::monostate>(staged_); }
  std::uint64_t current_length() const;

 private:
  struct Send;

  // Starts the upload of a fresh file fed from the staging file as it is
  // written in order; a write out of order gives it up (the flush then
  // uploads the whole file).
  void start_send(std::uint64_t length);
  // The bytes [p, end) were written: the upload may take them, or gives up.
  void note_written(std::uint64_t p, std::uint64_t end);
  // Before a write: until the upload under way is less than kSendAhead
  // behind (or has ended or was given up).
  void wait_for_send();
  // True when the upload under way took the whole file (waits for it);
  // insufficient storage when the origin refused it as full.
  FsResult<bool> finish_send(std::uint64_t len);

  CloudFile(std::shared_ptr<CloudFs> fs, std::string path, FileStore store, dav::Meta meta);
  backend::Existing existing_rule() const {
    return only_new_ ? backend::Existing::refuse : backend::Existing::replace;
  }
  // The provider refused a making because the name is taken.
  bool refused_as_taken(const Error& error) const { return only_new_ && error.kind == Error::Kind::Exists; }
  // Starts the download of the whole file, or of a range, into a new staging
  // file: in the background, or done before answering.
  FsResult<void> start_fill(std::optional<backend::ByteRange> range, bool background);
  // Waits for the fill to end; a whole fill then becomes the staged file. A
  // failed fill is dropped (the next use downloads again) and answers its kind.
  FsResult<void> finish_fill();
  // Stops and forgets the fill with its staging file.
  void drop_fill();
  // Bytes at the position while the fill runs: where they lie in the
  // staging file and how many, up to `size` (0 at the end). Waits for
  // `at_least` of them (at least one) or the end of the fill.
  struct Filled {
    std::uint64_t offset = 0;
    std::uint64_t count = 0;
  };
  FsResult<Filled> await_filled(std::size_t size, std::size_t at_least);
  // A read while the fill runs: waits for at least one byte at the position.
  FsResult<std::size_t> read_filling(char* buf, std::size_t size);
  // True when a read at the position is served by the fill under way.
  bool filling_here() const;

  // Starts passing the whole file through (pass_).
  FsResult<void> start_pass();
  // The next bytes of the pass at the position: copied into buf, or, when
  // span is given, told as a span (of memory, or of the spill file) without
  // copying. Waits for at least one byte; the last ones only once the
  // download ended as long as announced.
  FsResult<std::size_t> read_pass(char* buf, std::size_t size, dav::FileSpan* span);
  // True when a read at the position continues the pass.
  bool passing_here() const;
  // Whether the pass downloads the version a lookup that found the time
  // `modified` describes: waits for the provider's answer, then compares its
  // Last-Modified with that time at the whole seconds an HTTP date holds
  // (rounded either way). What either side does not tell counts as a match.
  bool pass_matches(const std::optional<SystemTime>& modified);
  // Stops and forgets the pass (a read elsewhere, or a write, stages).
  void drop_pass();
  // A download that ended at `got` bytes, short of the announced length:
  // logged, and the file looked up again on the next request.
  FsError ended_short(std::uint64_t got);

  std::shared_ptr<CloudFs> fs_;  // own storage clone; keeps the drive's state alive
  std::string path_;
  FileStore store_;
  dav::Meta meta_;                     // as known at opening
  std::optional<std::uint64_t> size_;  // announced length of a fresh opening
  Staged staged_;
  std::unique_ptr<Fill> fill_;  // the download landing in staged_, while it runs or is partial
  std::unique_ptr<Pass> pass_;  // the download passed through, while read in order
  std::unique_ptr<Send> send_;  // the upload fed while a fresh file is written
  std::optional<backend::ByteRange> range_hint_;  // from will_read, until the first read
  std::uint64_t pos_ = 0;
  bool dirty_ = false;
  // Opened to make the file only (create_new): its uploads ask the provider
  // to refuse a file made there meanwhile, which the flush answers as exists.
  bool only_new_ = false;
  std::stop_token stop_;  // ends the upload of a flush early
};

}  // namespace vellora::davfs
