#include "src/storage/download_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "src/base/util.h"

namespace vellora::backend {

Result<DownloadSink> DownloadSink::open(const std::string& local_path, const DownloadOptions& options,
                                        std::uint64_t skip, std::optional<std::uint64_t> want,
                                        std::string_view write_failure) {
  // Truncated only when it has contents: ext4 writes out at close a file
  // that was truncated (its guard for replace-by-truncate), which would
  // stall every download into a fresh staging file by milliseconds.
  UniqueFd fd;
  if (!options.into) {
    fd = UniqueFd(::open(local_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) return std::unexpected(Error::os(local_path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || (st.st_size > 0 && ::ftruncate(fd.get(), 0) != 0))
      return std::unexpected(Error::os(local_path, errno));
  }
  return DownloadSink(local_path, options, std::move(fd), skip, want, write_failure);
}

DownloadSink::DownloadSink(const std::string& local_path, const DownloadOptions& options, UniqueFd fd,
                           std::uint64_t skip, std::optional<std::uint64_t> want,
                           std::string_view write_failure)
    : local_path_(&local_path),
      options_(&options),
      fd_(std::move(fd)),
      skip_(skip),
      want_(want),
      write_failure_(write_failure) {
  gathered_.reserve(kDownloadPiece);
}

Result<void> DownloadSink::write_out() {
  if (gathered_.empty()) return {};
  const std::size_t n = gathered_.size();
  if (options_->into) {
    auto go_on = options_->into(gathered_);
    if (!go_on) return std::unexpected(go_on.error());
    ended_ = !*go_on;
    gathered_.clear();
    gathered_.reserve(kDownloadPiece);
  } else {
    if (int err = util::write_all(fd_.get(), gathered_); err != 0)
      return std::unexpected(Error::os(write_failure_.empty() ? *local_path_ : write_failure_, err));
    gathered_.clear();
  }
  count_ += n;
  if (options_->progress && !options_->progress(count_))
    return std::unexpected(Error::other("the download was stopped", Error::Kind::Cancelled));
  return {};
}

// Pieces arrive as the connection gives them (often 16 KiB); they are
// gathered and written whenever arrival pauses or the buffer is full, so a
// fast peer is written in large pieces and a slow one without delay. The
// first bytes go on at once: a reader (a drive's GET) waits for them before
// it answers, and a fast peer pauses only after a full buffer.
Result<bool> DownloadSink::take(std::string_view data) {
  const std::uint64_t passed = std::min<std::uint64_t>(skip_, data.size());
  data.remove_prefix(static_cast<std::size_t>(passed));
  skip_ -= passed;
  const std::uint64_t so_far = taken();
  if (want_) data = data.substr(0, static_cast<std::size_t>(*want_ - so_far));
  if (data.empty() || gathered_.size() + data.size() > kDownloadPiece) {
    if (auto w = write_out(); !w) return std::unexpected(w.error());
    if (ended_) return false;
  }
  gathered_.append(data);
  if (count_ == 0 && !gathered_.empty()) {
    if (auto w = write_out(); !w) return std::unexpected(w.error());
    if (ended_) return false;
  }
  return !want_ || so_far + data.size() < *want_;
}

Result<std::uint64_t> DownloadSink::finish() {
  if (auto w = write_out(); !w) return std::unexpected(w.error());
  if (fd_) {
    if (int err = fd_.close(); err != 0) return std::unexpected(Error::os(*local_path_, err));
  }
  return count_;
}

}  // namespace vellora::backend
