// Where the bytes of a streamed download go, whatever carries them (an HTTP
// answer, an FTP data connection, SFTP reads): gathered and written to the
// local file, or handed to DownloadOptions::into, whenever arrival pauses or
// kDownloadPiece bytes wait, and the first bytes at once; a range's leading
// bytes passed over and its end kept; progress told after each piece.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/base/unique_fd.h"
#include "src/storage/http_helpers.h"

namespace vellora::backend {

class DownloadSink {
 public:
  // Without options.into the file at local_path is created, or emptied when
  // it has contents. skip: bytes of the source to pass over first; want:
  // the most to take after them. A failed write to the local file reads
  // "{write_failure}: {system text}" where the provider has a text of its
  // own for it (a literal), else "{local path}: {system text}".
  static Result<DownloadSink> open(const std::string& local_path, const DownloadOptions& options,
                                   std::uint64_t skip = 0,
                                   std::optional<std::uint64_t> want = std::nullopt,
                                   std::string_view write_failure = {});

  // Bytes as they arrived; empty data says arrival paused. Answers false
  // once no more are wanted (the range is whole, or `into` asked to stop).
  Result<bool> take(std::string_view data);
  // Hands on what is gathered and closes the local file: the byte count.
  Result<std::uint64_t> finish();
  // After a failure of the source: what arrived before it is kept, as it
  // would have been had arrival paused just before it.
  void keep_gathered() { (void)write_out(); }
  // Bytes taken so far (handed on or gathered).
  std::uint64_t taken() const { return count_ + gathered_.size(); }

 private:
  DownloadSink(const std::string& local_path, const DownloadOptions& options, UniqueFd fd,
               std::uint64_t skip, std::optional<std::uint64_t> want, std::string_view write_failure);
  Result<void> write_out();

  const std::string* local_path_;
  const DownloadOptions* options_;
  UniqueFd fd_;
  std::uint64_t skip_ = 0;
  std::optional<std::uint64_t> want_;
  std::string_view write_failure_;
  std::uint64_t count_ = 0;  // bytes handed on
  bool ended_ = false;       // `into` asked for no more
  std::string gathered_;
};

}  // namespace vellora::backend
