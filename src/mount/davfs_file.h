// Open files of the served filesystem. An ordinary file is staged whole in a
// private temporary file ("dav-<uuid>"): downloaded on first need, read and
// written locally, uploaded whole by a flush. A side-file lives in the
// drive's side-file store in memory and never reaches the provider.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "davserver/fs.h"
#include "src/base/unique_fd.h"
#include "src/mount/davfs.h"

namespace vellora::davfs {

enum class FileStore : std::uint8_t { Cloud, Local };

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

// The failure of a temporary-file operation: logged, ENOSPC is insufficient
// storage, anything else a general failure.
FsError temp_file_failure(int errnum, std::string_view text);

class CloudFile final : public dav::File {
 public:
  using Memory = std::string;
  using Staged = std::variant<std::monostate, Memory, TempFile>;

  // Opens per the library's options (see CloudFs::open).
  static FsResult<std::unique_ptr<CloudFile>> open(const CloudFs& drive, const std::string& path,
                                                   const dav::OpenOptions& options);

  dav::Meta metadata() override;
  FsResult<std::size_t> read(char* buf, std::size_t size) override;
  FsResult<void> write(std::string_view data) override;
  FsResult<std::uint64_t> seek(dav::SeekFrom from, std::int64_t offset) override;
  FsResult<void> flush() override;

  // Fetches the contents once: a side-file from the store, an ordinary file
  // from the provider into a temporary file.
  FsResult<void> stage();

  // "CloudFile { path: \"/a\", store: Cloud }".
  std::string debug() const;
  const std::string& path() const { return path_; }
  FileStore store() const { return store_; }
  std::uint64_t position() const { return pos_; }
  bool dirty() const { return dirty_; }
  bool staged() const { return !std::holds_alternative<std::monostate>(staged_); }
  std::uint64_t current_length() const;

 private:
  CloudFile(std::shared_ptr<CloudFs> fs, std::string path, FileStore store, dav::Meta meta)
      : fs_(std::move(fs)), path_(std::move(path)), store_(store), meta_(std::move(meta)) {}

  std::shared_ptr<CloudFs> fs_;  // own storage clone; keeps the drive's state alive
  std::string path_;
  FileStore store_;
  dav::Meta meta_;                     // as known at opening
  std::optional<std::uint64_t> size_;  // announced length of a fresh opening
  Staged staged_;
  std::uint64_t pos_ = 0;
  bool dirty_ = false;
};

}  // namespace vellora::davfs
