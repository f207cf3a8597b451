#include "src/mount/davfs_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/memory.h"
#include "src/base/http_date.h"
#include "src/mount/workers.h"
#include "src/storage/temp_files.h"
#include "src/base/util.h"

namespace vellora::davfs {

// ---- temporary files ----

TempFile::~TempFile() { release(); }

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)), len(other.len) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::exchange(other.path_, {});
    fd_ = std::move(other.fd_);
    len = other.len;
  }
  return *this;
}

FsResult<void> TempFile::reopen() {
  UniqueFd fd(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return std::unexpected(temp_file_failure(errno, util::os_error(errno)));
  fd_ = std::move(fd);
  return {};
}

void TempFile::release() {
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());  // a failure to delete is ignored
  path_.clear();
}

FsError temp_file_failure(int errnum, std::string_view text) {
  log("temporary file: " + std::string(text));
  return errnum == ENOSPC ? FsError::insufficient_storage : FsError::general_failure;
}

FsResult<TempFile> open_temp_file(const std::string& path, std::uint64_t len) {
  // Private to the user, like the folder it lives in.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) {
    int e = errno;
    FsError kind = temp_file_failure(e, util::os_error(e));
    ::unlink(path.c_str());
    return std::unexpected(kind);
  }
  return TempFile(path, std::move(fd), len);
}

FsResult<TempFile> new_temp_file() {
  auto temp = backend::temp_path("dav");
  if (!temp) return std::unexpected(map_error(temp.error()));
  return open_temp_file(temp->string(), 0);
}

namespace {

FsError io_failure(int errnum) { return temp_file_failure(errnum, util::os_error(errnum)); }

// Runs op(done) (a pread or pwrite of the rest after `done` bytes) until n
// bytes have moved; an interrupted call is repeated, and a call that moves
// nothing fails with `stopped`.
template <class Op>
FsResult<void> move_exact(std::size_t n, std::string_view stopped, Op op) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = op(done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_failure(errno));
    }
    if (r == 0) return std::unexpected(temp_file_failure(0, stopped));
    done += static_cast<std::size_t>(r);
  }
  return {};
}

// Reads exactly n bytes at offset; "early eof" when the file ends first.
FsResult<void> read_exact(int fd, char* buf, std::size_t n, std::uint64_t offset) {
  return move_exact(n, "early eof", [&](std::size_t done) {
    return ::pread(fd, buf + done, n - done, static_cast<off_t>(offset + done));
  });
}

FsResult<void> write_all(int fd, std::string_view data, std::uint64_t offset) {
  return move_exact(data.size(), "failed to write whole buffer", [&](std::size_t done) {
    return ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
  });
}

// Makes the file exactly len bytes long, so that what is uploaded is what
// the open file holds: a zero-byte write past the end, or a failed write
// that reached past it, leaves the file's size different from len.
FsResult<void> fit_length(int fd, std::uint64_t len) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(io_failure(errno));
  if (static_cast<std::uint64_t>(st.st_size) == len) return {};
  while (::ftruncate(fd, static_cast<off_t>(len)) != 0) {
    if (errno == EINTR) continue;
    return std::unexpected(io_failure(errno));
  }
  return {};
}

constexpr std::uint64_t kMaxU64 = ~std::uint64_t{0};

}  // namespace

// ---- the background fill ----

// Shared by the open file and the thread that downloads into its staging
// file. The thread ends before the open file goes (its destructor stops and
// joins it).
struct CloudFile::Fill {
  std::optional<backend::ByteRange> range;  // none: the whole file
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t written = 0;  // bytes in the staging file so far
  // The count a waiting read needs; the download wakes it only then (or at
  // its end), not at every piece.
  std::uint64_t needed = 0;
  bool answered = false;  // a read has answered: later ones wait for whole pieces
  bool done = false;
  bool stop = false;                // asked to end early
  std::optional<FsError> failure;   // set with done when the download failed
  Worker worker;

  ~Fill() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    if (worker.joinable()) worker.join();
  }
};

struct CloudFile::Send {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t written = 0;  // bytes written in order from the start
  std::uint64_t taken = 0;    // of those, bytes the upload has read
  bool broken = false;        // written out of order, or given up: the upload fails
  bool done = false;
  bool ok = false;
  std::optional<Error> failure;  // the origin's refusal, when it answered one
  Worker worker;

  ~Send() {
    {
      std::lock_guard lock(mutex);
      broken = true;
    }
    changed.notify_all();
    if (worker.joinable()) worker.join();
  }
};

void CloudFile::start_send(std::uint64_t length) {
  send_ = std::make_unique<Send>();
  Send* send = send_.get();
  const Storage* storage = &fs_->storage();
  const int fd = std::get<TempFile>(staged_).fd();
  const backend::Existing existing = existing_rule();
  send->worker.start([send, storage, fd, length, existing, path = path_] {
    std::uint64_t sent = 0;
    auto read = [send, fd, length, &sent](char* buf, std::size_t max) -> Result<std::size_t> {
      if (sent >= length || max == 0) return 0;
      std::uint64_t n = 0;
      {
        std::unique_lock lock(send->mutex);
        send->changed.wait(lock, [&] { return send->broken || send->written > sent; });
        if (send->broken) return std::unexpected(Error::other("the upload was given up", Error::Kind::Cancelled));
        n = std::min<std::uint64_t>({max, send->written - sent, length - sent});
      }
      auto got = read_exact(fd, buf, static_cast<std::size_t>(n), sent);
      if (!got) return std::unexpected(Error::other("the staging file could not be read"));
      sent += n;
      {
        std::lock_guard lock(send->mutex);
        send->taken = sent;
      }
      send->changed.notify_all();
      return static_cast<std::size_t>(n);
    };
    auto up = storage->upload_stream(path, length, read, existing);
    std::lock_guard lock(send->mutex);
    send->ok = up.has_value();
    if (!up) send->failure = std::move(up.error());
    send->done = true;
    send->changed.notify_all();
  });
}

void CloudFile::wait_for_send() {
  if (!send_) return;
  std::unique_lock lock(send_->mutex);
  send_->changed.wait(lock, [&] {
    return send_->broken || send_->done || send_->written - send_->taken < kSendAhead;
  });
}

void CloudFile::note_written(std::uint64_t p, std::uint64_t end) {
  if (!send_ || end <= p) return;
  {
    std::lock_guard lock(send_->mutex);
    if (!send_->broken && p == send_->written && end <= *size_)
      send_->written = end;
    else
      send_->broken = true;
  }
  send_->changed.notify_all();
}

FsResult<bool> CloudFile::finish_send(std::uint64_t len) {
  bool ok = false;
  std::optional<Error> failure;
  {
    Send* send = send_.get();
    // A stop gives up the upload unless it has taken every byte: then it
    // may land, and its own outcome is awaited. Made before the lock is
    // taken, since a stop already requested runs it at once.
    std::stop_callback stop(stop_, [send] {
      {
        std::lock_guard lock(send->mutex);
        send->broken = true;
      }
      send->changed.notify_all();
    });
    std::unique_lock lock(send_->mutex);
    if (send_->written == len && (!send_->broken || stop_.stop_requested())) {
      send_->changed.wait(lock, [&] { return send_->done; });
      ok = send_->ok;
      failure = std::move(send_->failure);
    }
  }
  send_.reset();  // gives up an upload still waiting for bytes, and joins it
  // A full origin takes the same bytes no better a second time, nor does a
  // name another client took meanwhile.
  if (failure && is_full_origin(*failure))
    return std::unexpected(FsError::insufficient_storage);
  if (failure && refused_as_taken(*failure)) return std::unexpected(FsError::exists);
  // Stopped before the upload took it all: the file stays as it was.
  if (!ok && stop_.stop_requested()) return std::unexpected(FsError::cancelled);
  return ok;
}

CloudFile::CloudFile(std::shared_ptr<CloudFs> fs, std::string path, FileStore store, dav::Meta meta)
    : fs_(std::move(fs)), path_(std::move(path)), store_(store), meta_(std::move(meta)) {}

// The fill and the upload stop before the staging file they use is deleted.
CloudFile::~CloudFile() {
  const bool transferred = fill_ || pass_ || send_ || dirty_ || !std::holds_alternative<std::monostate>(staged_);
  pass_.reset();
  fill_.reset();
  send_.reset();
  // The transfer's buffers (the provider's among them) are free now.
  if (transferred && std::max(meta_.len, size_.value_or(0)) >= platform::kLargeTransfer)
    platform::trim_after_large_work();
}

namespace {
// The download of a fill, on whichever thread runs it.
void run_fill(CloudFile::Fill* fill, const Storage* storage, const std::string& path,
              const std::string& local);
}  // namespace

FsResult<void> CloudFile::start_fill(std::optional<backend::ByteRange> range, bool background) {
  auto opened = new_temp_file();
  if (!opened) return std::unexpected(opened.error());
  const std::string local = opened->path();
  staged_ = std::move(*opened);
  fill_ = std::make_unique<Fill>();
  fill_->range = range;
  Fill* fill = fill_.get();
  const Storage* storage = &fs_->storage();
  if (!background) {
    run_fill(fill, storage, path_, local);
    return {};
  }
  fill->worker.start([fill, storage, path = path_, local] {
    run_fill(fill, storage, path, local);
  });
  return {};
}

namespace {
void run_fill(CloudFile::Fill* fill, const Storage* storage, const std::string& path,
              const std::string& local) {
  backend::DownloadOptions options;
  options.range = fill->range;
  options.progress = [fill](std::uint64_t written) {
    std::lock_guard lock(fill->mutex);
    if (fill->written < fill->needed && written >= fill->needed) fill->changed.notify_all();
    fill->written = written;
    return !fill->stop;
  };
  auto got = storage->fetch(path, local, options);
  std::optional<FsError> failure;
  if (!got) {
    bool stopped;
    {
      std::lock_guard lock(fill->mutex);
      stopped = fill->stop;
    }
    // A fill stopped on purpose is no failure worth a log line.
    failure = stopped ? FsError::general_failure : map_error(got.error());
  }
  std::lock_guard lock(fill->mutex);
  if (got) fill->written = *got;
  fill->failure = failure;
  fill->done = true;
  fill->changed.notify_all();
}
}  // namespace

void CloudFile::drop_fill() {
  fill_.reset();
  staged_ = std::monostate{};
}

FsResult<void> CloudFile::finish_fill() {
  std::uint64_t written = 0;
  {
    std::unique_lock lock(fill_->mutex);
    fill_->changed.wait(lock, [&] { return fill_->done; });
    if (fill_->failure) {
      FsError e = *fill_->failure;
      lock.unlock();
      drop_fill();
      return std::unexpected(e);
    }
    written = fill_->written;
  }
  // A provider may have replaced the file rather than written into it.
  auto& t = std::get<TempFile>(staged_);
  if (auto r = t.reopen(); !r) {
    drop_fill();
    return r;
  }
  t.len = written;
  if (!fill_->range) fill_.reset();
  return {};
}

FsResult<CloudFile::Filled> CloudFile::await_filled(std::size_t size, std::size_t at_least) {
  const std::uint64_t p = pos_;
  // The first byte of the staging file and the end of what the caller was
  // promised: the range, or the length known at opening.
  const std::uint64_t base = fill_->range ? fill_->range->first : 0;
  const std::uint64_t end = fill_->range ? base + fill_->range->count : meta_.len;
  const std::uint64_t left = p < end ? end - p : 0;
  const std::uint64_t want = std::min<std::uint64_t>(size, left);
  const std::uint64_t from = p - base;  // in the staging file
  if (want == 0) return Filled{from, 0};
  std::uint64_t have = 0;
  bool done = false;
  {
    std::unique_lock lock(fill_->mutex);
    fill_->needed = from + std::clamp<std::uint64_t>(at_least, 1, want);
    fill_->changed.wait(lock, [&] { return fill_->done || fill_->written >= fill_->needed; });
    have = fill_->written > from ? fill_->written - from : 0;
    done = fill_->done;
  }
  const std::uint64_t n = std::min(want, have);
  // The last bytes of the whole file are answered only once the download has
  // ended as long as announced: a file that changed meanwhile, or a download
  // that broke off, never passes for the whole file. An ended download is
  // taken up at once (a provider may have replaced the staging file).
  if (!fill_->range && (done || p + n >= end)) {
    if (auto r = finish_fill(); !r) return std::unexpected(r.error());
    if (std::get<TempFile>(staged_).len != meta_.len)
      return std::unexpected(ended_short(std::get<TempFile>(staged_).len));
  } else if (done) {
    std::optional<FsError> failure;
    {
      std::lock_guard lock(fill_->mutex);
      failure = fill_->failure;
    }
    if (failure) {
      drop_fill();
      return std::unexpected(*failure);
    }
    if (n == 0) {
      log(path_ + ": the download ended early");
      return std::unexpected(FsError::general_failure);
    }
  }
  return Filled{from, n};
}

FsResult<std::size_t> CloudFile::read_filling(char* buf, std::size_t size) {
  // The first answer goes out with the first bytes; later ones wait for the
  // whole piece asked for, so the answer is sent in large writes.
  const bool whole = std::exchange(fill_->answered, true);
  auto filled = await_filled(size, whole ? size : 1);
  if (!filled) return std::unexpected(filled.error());
  if (filled->count == 0) return 0;
  auto& t = std::get<TempFile>(staged_);
  if (auto r = read_exact(t.fd(), buf, static_cast<std::size_t>(filled->count), filled->offset); !r)
    return std::unexpected(r.error());
  pos_ += filled->count;
  return static_cast<std::size_t>(filled->count);
}

bool CloudFile::filling_here() const {
  if (!fill_) return false;
  const auto& r = fill_->range;
  return !r || (pos_ >= r->first && pos_ - r->first < r->count);
}

FsResult<std::optional<dav::FileSpan>> CloudFile::read_span(std::size_t size) {
  if (store_ != FileStore::Cloud) return std::nullopt;
  if (pass_) {
    if (!passing_here()) return std::nullopt;  // read() takes it from here
    dav::FileSpan span;
    auto n = read_pass(nullptr, size, &span);
    if (!n) return std::unexpected(n.error());
    return span;
  }
  if (filling_here()) {
    // The kernel copies the bytes; waiting for a good piece of them keeps
    // the download from being woken for every write.
    fill_->answered = true;
    auto filled = await_filled(size, kSpanWait);
    if (!filled) return std::unexpected(filled.error());
    pos_ += filled->count;
    return dav::FileSpan{std::get<TempFile>(staged_).fd(), filled->offset,
                         static_cast<std::size_t>(filled->count)};
  }
  const auto* t = std::get_if<TempFile>(&staged_);
  if (!t || fill_) return std::nullopt;
  const std::uint64_t n = pos_ < t->len ? std::min<std::uint64_t>(size, t->len - pos_) : 0;
  dav::FileSpan span{t->fd(), pos_, static_cast<std::size_t>(n)};
  pos_ += n;
  return span;
}

void CloudFile::will_read(std::uint64_t first, std::uint64_t count) {
  if (store_ == FileStore::Cloud && !staged() && count > 0) range_hint_ = backend::ByteRange{first, count};
}

// ---- passing a download through ----

// Shared by the open file and the thread that downloads. The bytes of the
// file lie in order in `pieces`: each in memory, or, once the reader has
// fallen kPassWindow behind, in the spill file at its own offset. So a
// reader that keeps up costs no file writes, and one that stalls never
// stalls the download (whose server would give up on it).
struct CloudFile::Pass {
  struct Piece {
    std::uint64_t offset = 0;  // in the file
    std::uint64_t count = 0;
    std::string bytes;         // empty when the piece is in the spill file
  };
  std::optional<TempFile> spill;  // made by the download when first needed
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Piece> pieces;
  std::uint64_t taken = 0;     // bytes of the front piece already read
  std::string retired;         // the last piece read whole, while a view of it is out
  std::vector<std::string> spares;  // buffers of pieces read, for the download to reuse
  std::uint64_t held = 0;      // bytes of `pieces` in memory
  std::uint64_t received = 0;  // bytes the download handed over
  std::uint64_t at = 0;        // the reader's position
  std::uint64_t len = 0;       // announced; kMaxU64 until the lookup told it
  bool done = false;
  bool stop = false;
  std::optional<FsError> failure;  // set with done when the download failed
  bool longer = false;             // it failed bringing more bytes than announced
  // The provider's answer has come, with the file's time if it told one.
  bool answered = false;
  std::optional<SystemTime> answer_modified;
  Worker worker;

  ~Pass() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    if (worker.joinable()) worker.join();
  }
};

FsResult<void> CloudFile::start_pass() {
  pass_ = std::make_unique<Pass>();
  Pass* pass = pass_.get();
  pass->at = pos_;
  pass->len = meta_.len;
  const Storage* storage = &fs_->storage();
  pass->worker.start([pass, storage, path = path_] {
    backend::DownloadOptions options;
    options.validators = [pass](std::string_view, std::string_view last_modified) {
      std::lock_guard lock(pass->mutex);
      pass->answered = true;
      pass->answer_modified = http_date::parse(last_modified);
      pass->changed.notify_all();
    };
    options.into = [pass](std::string& gathered) -> Result<bool> {
      std::unique_lock lock(pass->mutex);
      // The bytes are taken; a buffer already used goes back in their place
      // (fresh memory for every piece would cost a page fault per page).
      std::string piece;
      if (!pass->spares.empty()) {
        piece = std::move(pass->spares.back());
        pass->spares.pop_back();
      }
      piece.clear();
      std::swap(piece, gathered);
      if (pass->stop) return false;
      const std::uint64_t offset = pass->received;
      const std::uint64_t n = piece.size();
      if (offset > pass->len || n > pass->len - offset) {
        pass->longer = true;
        return std::unexpected(Error::other("more bytes than announced"));
      }
      if (pass->held + n > kPassWindow) {
        // The reader is behind: this piece waits in the spill file.
        lock.unlock();
        if (!pass->spill) {
          auto made = new_temp_file();
          if (!made) return std::unexpected(Error::other("no spill file could be made"));
          pass->spill = std::move(*made);
        }
        if (!write_all(pass->spill->fd(), piece, offset))
          return std::unexpected(Error::other("the spill file could not be written"));
        lock.lock();
        pass->spares.push_back(std::move(piece));
        piece = std::string();
      }
      auto& ps = pass->pieces;
      if (piece.empty() && !ps.empty() && ps.back().bytes.empty() &&
          ps.back().offset + ps.back().count == offset) {
        ps.back().count += n;
      } else {
        if (!piece.empty()) pass->held += n;
        ps.push_back({offset, n, std::move(piece)});
      }
      pass->received = offset + n;
      pass->changed.notify_all();
      return true;
    };
    auto got = storage->fetch(path, std::string(), options);
    std::lock_guard lock(pass->mutex);
    if (!got && !pass->stop) {
      if (pass->longer)
        log(path + ": the download brought more bytes than the " + std::to_string(pass->len) + " announced");
      pass->failure = pass->longer ? FsError::general_failure : map_error(got.error());
    }
    pass->done = true;
    pass->changed.notify_all();
  });
  return {};
}

bool CloudFile::passing_here() const { return pass_ && pass_->at == pos_; }

bool CloudFile::pass_matches(const std::optional<SystemTime>& modified) {
  Pass& pass = *pass_;
  std::unique_lock lock(pass.mutex);
  pass.changed.wait(lock, [&] { return pass.answered || pass.done || !pass.pieces.empty(); });
  if (!modified || !pass.answer_modified) return true;
  using std::chrono::seconds;
  const auto told = std::chrono::floor<seconds>(*pass.answer_modified);
  return told == std::chrono::floor<seconds>(*modified) || told == std::chrono::ceil<seconds>(*modified);
}

void CloudFile::drop_pass() { pass_.reset(); }

FsError CloudFile::ended_short(std::uint64_t got) {
  log(path_ + ": the download ended at " + std::to_string(got) + " bytes, not the " +
      std::to_string(meta_.len) + " announced");
  // The file changed since it was listed: the next request looks again.
  fs_->invalidate(path_);
  return FsError::general_failure;
}

FsResult<std::size_t> CloudFile::read_pass(char* buf, std::size_t size, dav::FileSpan* span) {
  Pass& pass = *pass_;
  const std::uint64_t end = meta_.len;
  const std::uint64_t p = pos_;
  if (p >= end || size == 0) return 0;
  std::unique_lock lock(pass.mutex);
  pass.changed.wait(lock, [&] { return pass.done || !pass.pieces.empty(); });
  // The file changed since it was listed: the next request looks again.
  auto failed = [&]() -> FsResult<std::size_t> {
    if (pass.longer) fs_->invalidate(path_);
    return std::unexpected(*pass.failure);
  };
  if (pass.pieces.empty()) {
    // Ended, with nothing more for the reader.
    if (pass.failure) return failed();
    return std::unexpected(ended_short(pass.received));
  }
  Pass::Piece& front = pass.pieces.front();
  const std::uint64_t n = std::min<std::uint64_t>(size, front.count - pass.taken);
  if (p + n >= end) {
    // The last bytes of the file go out only once the download has ended
    // as long as announced.
    pass.changed.wait(lock, [&] { return pass.done; });
    if (pass.failure) return failed();
    if (pass.received != end) return std::unexpected(ended_short(pass.received));
  }
  const std::uint64_t from = front.offset + pass.taken;
  if (!front.bytes.empty()) {
    const char* at = front.bytes.data() + pass.taken;
    if (span)
      *span = dav::FileSpan{-1, from, static_cast<std::size_t>(n),
                            std::string_view(at, static_cast<std::size_t>(n))};
    else
      std::memcpy(buf, at, static_cast<std::size_t>(n));
  } else if (span) {
    *span = dav::FileSpan{pass.spill->fd(), from, static_cast<std::size_t>(n)};
  } else {
    lock.unlock();
    if (auto r = read_exact(pass.spill->fd(), buf, static_cast<std::size_t>(n), from); !r)
      return std::unexpected(r.error());
    lock.lock();
  }
  pass.taken += n;
  if (pass.taken == front.count) {
    if (!front.bytes.empty()) pass.held -= front.count;
    // A view handed out stays valid until the next call; the buffer before
    // it is kept for the download to fill again.
    if (pass.spares.size() < kPassSpares && pass.retired.capacity() > 0)
      pass.spares.push_back(std::move(pass.retired));
    pass.retired = std::move(front.bytes);
    pass.pieces.pop_front();
    pass.taken = 0;
  }
  pos_ = p + n;
  pass.at = pos_;
  return static_cast<std::size_t>(n);
}

// ---- opening ----

FsResult<std::unique_ptr<CloudFile>> CloudFile::open(const CloudFs& drive, const std::string& path,
                                                     const dav::OpenOptions& options) {
  auto fs = drive.clone();
  auto found = fs->lookup_metadata(path);
  bool fresh = false;
  dav::Meta meta;
  if (!found) {
    if (found.error() != FsError::not_found || !options.write ||
        !(options.create || options.create_new))
      return std::unexpected(found.error());
    fresh = true;
    meta = make_meta(0, std::chrono::system_clock::now(), false);
  } else {
    if (found->is_dir) return std::unexpected(FsError::forbidden);
    if (options.write && options.create_new) return std::unexpected(FsError::exists);
    meta = make_meta(found->len, found->modified, false);
    fresh = options.write && options.truncate;
  }
  // A side-file name is kept in the store when the store holds it or it is
  // new; one that only the provider has is an ordinary file of the provider,
  // read and written there like any other.
  FileStore store = FileStore::Cloud;
  if (is_side_file(path)) {
    std::lock_guard lock(fs->state().side_mutex);
    if (!found || fs->state().side_files.contains(path)) store = FileStore::Local;
  }

  std::unique_ptr<CloudFile> file(new CloudFile(std::move(fs), path, store, std::move(meta)));
  if (fresh) {
    if (store == FileStore::Local) {
      file->staged_ = Memory{};
    } else {
      auto opened = new_temp_file();
      if (!opened) return std::unexpected(opened.error());
      file->staged_ = std::move(*opened);
    }
    file->size_ = options.size;
    file->dirty_ = true;
    file->only_new_ = options.create_new;
    if (store == FileStore::Cloud && options.size && *options.size >= kStreamedUploadMin &&
        file->fs_->storage().streams_uploads())
      file->start_send(*options.size);
  } else if (store == FileStore::Local) {
    // The store decides what a side-file it holds contains, even when the
    // provider has a file of that name; staging it now makes the length the
    // library announces the length of the bytes it will read.
    if (auto s = file->stage(); !s) return std::unexpected(s.error());
  }
  if (options.append) {
    if (auto s = file->stage(); !s) return std::unexpected(s.error());
    file->pos_ = file->current_length();
  }
  return file;
}

FsResult<dav::OpenedRead> CloudFile::open_read(const CloudFs& drive, const std::string& path) {
  std::unique_ptr<CloudFile> file(
      new CloudFile(drive.clone(), path, FileStore::Cloud, make_meta(kMaxU64, std::nullopt, false)));
  if (auto r = file->start_pass(); !r) return std::unexpected(r.error());
  auto found = file->fs_->lookup_metadata(path);
  // The file may have been replaced between the download's start and the
  // lookup (or the lookup's listing predate the download): its bytes would
  // be served under the other version's tag. Begun again, and looked up
  // afresh, until the two agree; a file that keeps changing fails.
  for (int again = 0; found && !found->is_dir && !file->pass_matches(found->modified); ++again) {
    file->fs_->invalidate(path);
    file->drop_pass();
    if (again == kEarlyGetRestarts) {
      log(path + ": the file changed during each of " + std::to_string(kEarlyGetRestarts + 1) +
          " downloads; not served");
      return std::unexpected(FsError::general_failure);
    }
    if (auto r = file->start_pass(); !r) return std::unexpected(r.error());
    found = file->fs_->lookup_metadata(path);
  }
  if (!found || found->is_dir) {
    file->drop_pass();
    if (!found) return std::unexpected(found.error());
    return dav::OpenedRead{std::move(*found), nullptr};
  }
  file->meta_ = make_meta(found->len, found->modified, false);
  {
    std::lock_guard lock(file->pass_->mutex);
    file->pass_->len = found->len;
  }
  return dav::OpenedRead{std::move(*found), std::move(file)};
}

std::uint64_t CloudFile::current_length() const {
  if (const auto* m = std::get_if<Memory>(&staged_)) return m->size();
  if (fill_ || pass_) return meta_.len;  // still arriving, or only a range staged
  if (const auto* t = std::get_if<TempFile>(&staged_)) return t->len;
  return meta_.len;
}

FsResult<void> CloudFile::stage() {
  if (staged()) return {};
  if (store_ == FileStore::Local) {
    CloudFsState& st = fs_->state();
    Memory bytes;
    {
      std::lock_guard lock(st.side_mutex);
      if (auto it = st.side_files.find(path_); it != st.side_files.end()) bytes = it->second.content;
    }
    staged_ = std::move(bytes);
    return {};
  }
  // A pass or a staged range gives way to the whole file.
  drop_pass();
  if (fill_ && fill_->range) drop_fill();
  if (!staged()) {
    // Waited for whole anyway: no thread.
    if (auto r = start_fill(std::nullopt, false); !r) return r;
  }
  if (fill_) return finish_fill();
  return {};
}

// ---- the open-file operations ----

dav::Meta CloudFile::metadata() { return make_meta(current_length(), meta_.modified, false); }

FsResult<std::size_t> CloudFile::read(char* buf, std::size_t size) {
  const std::uint64_t p = pos_;
  if (store_ == FileStore::Cloud) {
    if (pass_) {
      if (passing_here()) return read_pass(buf, size, nullptr);
      drop_pass();  // read elsewhere: staged like any other file
    }
    if (!staged()) {
      // A range the provider can send alone is fetched alone.
      std::optional<backend::ByteRange> range = std::exchange(range_hint_, std::nullopt);
      if (range && ((range->first == 0 && range->count >= meta_.len) ||
                    !fs_->storage().fetches_ranges()))
        range.reset();
      // The whole file read from its start passes through.
      if (!range && p == 0 && meta_.len >= kStreamedReadMin && fs_->storage().streams_downloads()) {
        if (auto r = start_pass(); !r) return std::unexpected(r.error());
        return read_pass(buf, size, nullptr);
      }
      // A small file comes whole before its first byte is answered.
      const std::uint64_t wanted = range ? range->count : meta_.len;
      if (auto r = start_fill(range, wanted >= kStreamedReadMin); !r) return std::unexpected(r.error());
    }
    if (filling_here()) return read_filling(buf, size);
  }
  if (auto s = stage(); !s) return std::unexpected(s.error());
  const std::uint64_t len = current_length();
  const std::uint64_t left = p < len ? len - p : 0;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
  if (n == 0) return 0;
  if (auto* m = std::get_if<Memory>(&staged_)) {
    std::memcpy(buf, m->data() + p, n);
  } else {
    auto& t = std::get<TempFile>(staged_);
    if (auto r = read_exact(t.fd(), buf, n, p); !r) return std::unexpected(r.error());
  }
  pos_ = p + n;
  return n;
}

FsResult<std::uint64_t> CloudFile::seek(dav::SeekFrom from, std::int64_t offset) {
  // No staging: the length is known from the opening, and reads and writes
  // fetch what they need.
  __int128 base = 0;
  switch (from) {
    case dav::SeekFrom::start: base = 0; break;
    case dav::SeekFrom::end: base = current_length(); break;
    case dav::SeekFrom::current: base = pos_; break;
  }
  __int128 target = base + offset;
  if (target < 0 || target > static_cast<__int128>(kMaxU64)) return std::unexpected(FsError::general_failure);
  pos_ = static_cast<std::uint64_t>(target);
  return pos_;
}

FsResult<void> CloudFile::write(std::string_view data) {
  const std::uint64_t p = pos_;
  if (auto s = stage(); !s) return std::unexpected(s.error());
  if (data.size() > kMaxU64 - p) return std::unexpected(FsError::too_large);
  const std::uint64_t end = p + data.size();
  const std::uint64_t len = current_length();
  if (p > len && p - len > kMaxGap) return std::unexpected(FsError::too_large);

  if (auto* m = std::get_if<Memory>(&staged_)) {
    if (end > kSideFileMax) return std::unexpected(FsError::too_large);
    if (end > m->size()) m->resize(static_cast<std::size_t>(end), '\0');
    std::memcpy(m->data() + p, data.data(), data.size());
  } else {
    auto& t = std::get<TempFile>(staged_);
    if (data.empty()) {
      // Nothing to write, but the file must really be that long: the gap
      // reads back as zero bytes and is uploaded as such.
      if (p > t.len) {
        if (auto r = fit_length(t.fd(), p); !r) return std::unexpected(r.error());
        note_written(t.len, p);
        t.len = p;
      }
    } else {
      wait_for_send();
      if (auto r = write_all(t.fd(), data, p); !r) {
        note_written(p, p + 1);  // what reached the file is unknown: give up
        return std::unexpected(r.error());
      }
      note_written(p, end);
      t.len = std::max(t.len, end);
    }
  }
  pos_ = end;
  dirty_ = true;
  return {};
}

FsResult<void> CloudFile::flush() {
  if (!dirty_) return {};
  if (auto s = stage(); !s) return std::unexpected(s.error());
  const std::uint64_t len = current_length();
  if (size_ && *size_ != len) {
    log(path_ + ": upload ended early (" + std::to_string(len) + " bytes), not saved");
    return std::unexpected(FsError::general_failure);
  }
  CloudFsState& st = fs_->state();
  if (auto* m = std::get_if<Memory>(&staged_)) {
    SideFile side{*m, std::chrono::system_clock::now()};
    const std::uint64_t budget = side_file_budget(st.limit_mb());
    {
      std::lock_guard lock(st.side_mutex);
      st.side_files.insert_or_assign(path_, std::move(side));
      trim_side_files(st.side_files, budget);
    }
    dirty_ = false;
    return {};
  }
  auto& t = std::get<TempFile>(staged_);
  if (auto r = fit_length(t.fd(), t.len); !r) return std::unexpected(r.error());
  // An upload that took the file while it was written is done; any other
  // (given up, or failed) leaves the whole upload below to do it.
  if (send_) {
    auto sent = finish_send(t.len);
    if (!sent) return std::unexpected(sent.error());
    if (*sent) {
      fs_->invalidate(path_);
      dirty_ = false;
      return {};
    }
  }
  auto up = fs_->storage().upload(path_, t.path(), stop_, existing_rule());
  // Stopped or not, the provider may have changed the file.
  fs_->invalidate(path_);
  // A stop is told as such only where the provider's file stayed as it was.
  if (!up && up.error().kind == Error::Kind::Cancelled && stop_.stop_requested())
    return std::unexpected(FsError::cancelled);
  if (!up && refused_as_taken(up.error())) return std::unexpected(FsError::exists);
  if (!up) return std::unexpected(map_error(up.error()));
  dirty_ = false;
  return {};
}

std::string CloudFile::debug() const {
  return "CloudFile { path: \"" + path_ + "\", store: " +
         (store_ == FileStore::Local ? "Local" : "Cloud") + " }";
}

}  // namespace vellora::davfs
