// The item: its state, opening, reading, writing and closing.
#include "platform/fuse/open_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/fuse/replica_store.h"
#include "src/base/util.h"

namespace vellora::platform::fp::fuse {

namespace fs = std::filesystem;

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
  std::error_code ec;
  if (!sync_copy_.empty()) fs::remove(sync_copy_, ec);
}

fs::path OpenFile::spend_sync_copy_locked() {
  sync_copy_generation_ = 0;
  return std::exchange(sync_copy_, {});
}

ItemState OpenFile::state() const {
  std::lock_guard lock(mu);
  return state_locked();
}

ItemState OpenFile::state_locked() const {
  if (retired_) return ItemState::retired;
  if (!working_ && path_.empty()) return ItemState::fresh;
  if (unlinked_) return ItemState::removed;
  if (uploading_) return left_copy_locked() ? ItemState::diverted : ItemState::uploading;
  if (holds_ > 0) return ItemState::held;
  if (dirty()) return writers_ > 0 ? ItemState::written : ItemState::closed;
  return working_ ? ItemState::clean : ItemState::replica;
}

bool OpenFile::allows_locked(ItemEvent e, int* err) const {
  const ItemState s = state_locked();
  if (item_outcome(s, e).allowed()) return true;
  const int refused = refuse_item_event(s, e, "\"" + place_locked() + "\" (" + id_ + ")");
  if (err) *err = refused;
  return false;
}

std::expected<fs::path, int> OpenFile::take_copy_locked(bool empty, const std::function<int()>& name_it) {
  const fs::path work = env_->store->new_work_file();
  auto fail = [&](int err) {
    std::error_code ec;
    fs::remove(work, ec);
    return std::unexpected(err);
  };
  if (!empty)
    if (int err = util::copy_file(path_, work)) return fail(err);
  const int fd = ::open(work.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (empty ? O_TRUNC : 0), 0600);
  if (fd < 0) return fail(errno);
  fs::path was = std::exchange(path_, work);
  if (int err = name_it ? name_it() : 0) {
    ::close(fd);
    path_ = was;
    return fail(err);
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return was;
}

int OpenFile::make_working_locked(bool truncate) {
  // Truncated, the copy is named in the journal before it stands for the file.
  auto took = take_copy_locked(truncate || fd_ < 0,
                               truncate ? std::function<int()>([&] { return mark_written_locked(); }) : nullptr);
  if (!took) return took.error();
  if (!working_ && !replica_key_.empty()) env_->store->release(replica_key_);
  working_ = true;
  replica_key_.clear();
  return 0;
}

int OpenFile::divert_locked(bool whole) {
  // Named in the journal as written and not closed before it stands for
  // the file; the copy being sent keeps its own record until its upload ends.
  auto took = take_copy_locked(whole, [&] { return record_locked(false); });
  if (!took) return took.error();
  env_->store->untrack_work(*took);
  return 0;
}

int OpenFile::mark_written_locked(bool whole) {
  // The upload in flight reads the copy in place, or read it and failed
  // while writers had it open: the write goes to a copy of its own (copy
  // on write), so the origin never gets a mix and the closed copy stays.
  if (working_ && !unlinked_ && !upload_reads_.empty() && upload_reads_ == path_) {
    if (int err = divert_locked(whole)) return err;
    left_generation_ = generation_;
  }
  if (!unlinked_ && (!recorded_ || recorded_closed_))
    if (int err = record_locked(false)) return err;
  ++generation_;
  written_at_ = std::chrono::system_clock::now();
  return 0;
}

void OpenFile::count_open_locked(Mode mode) {
  ++handles_;
  if (mode != Mode::read) ++writers_;
}

std::expected<OpenFile::Opened, int> OpenFile::open(Mode mode, const std::string& current) {
  std::lock_guard lock(mu);
  if (retired_) return Opened::retired;
  const ItemEvent event = mode == Mode::read    ? ItemEvent::open_read
                          : mode == Mode::write ? ItemEvent::open_write
                                                : ItemEvent::open_truncate;
  int err = 0;
  if (!allows_locked(event, &err)) return std::unexpected(err);
  // Another version is open here: its readers keep it (as on macOS).
  if (!working_ && replica_key_ != current) return handles_ > 0 ? Opened::older : Opened::replaced;
  if (mode != Mode::read && !working_)
    if (int e = make_working_locked(mode == Mode::truncate)) return std::unexpected(e);
  if (fd_ < 0 && !path_.empty()) {
    fd_ = ::open(path_.c_str(), (working_ ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd_ < 0) return std::unexpected(errno);
  }
  // A writer reopening a file whose closed contents are not sent yet
  // writes a copy of its own, as one during an upload does: the closed
  // copy keeps its record (a kill sends it) until this writer closes.
  // So too while an upload sends an fsync's copy of an earlier moment, or
  // an older copy the writers' closed one superseded (its record went at
  // that close; it goes once nothing reads it).
  // (A write through a duplicate after a close is no new writer.) The
  // release of the last writer's close may still be to come: named closed,
  // the copy is what its program closed all the same.
  const bool superseded = left_copy_locked();
  if (mode != Mode::read && working_ && recorded_ && recorded_closed_ && dirty() && !unlinked_ &&
      (upload_reads_.empty() || superseded)) {
    const fs::path closed = path_;
    if (int e = divert_locked(mode == Mode::truncate)) return std::unexpected(e);
    std::error_code ec;
    if (superseded && upload_reads_ != upload_reading_) fs::remove(upload_reads_, ec);
    upload_reads_ = closed;
    left_generation_ = generation_;
  }
  if (mode == Mode::truncate && working_) {
    if (int e = mark_written_locked(true)) return std::unexpected(e);
    if (::ftruncate(fd_, 0) != 0) return std::unexpected(errno);
  }
  count_open_locked(mode);
  return Opened::opened;
}

int OpenFile::open_first(Mode mode, Ino ino, const ItemMeta& meta,
                         const std::optional<std::pair<std::string, fs::path>>& replica) {
  std::lock_guard lock(mu);
  const ItemEvent event = mode == Mode::read    ? ItemEvent::open_read
                          : mode == Mode::write ? ItemEvent::open_write
                                                : ItemEvent::open_truncate;
  int err = 0;
  if (!allows_locked(event, &err) || state_locked() != ItemState::fresh) {
    if (replica) env_->store->release(replica->first);
    return err ? err : EEXIST;
  }
  ino_ = ino;
  meta_ = meta;
  auto fail = [&](int e) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (replica) env_->store->release(replica->first);
    path_.clear();
    replica_key_.clear();
    // Whoever found it meanwhile looks again.
    retired_ = true;
    return e;
  };
  if (replica) {
    fd_ = ::open(replica->second.c_str(), O_RDONLY | O_CLOEXEC);
    path_ = replica->second;
    replica_key_ = replica->first;
    if (fd_ < 0) return fail(errno);
  }
  if (mode != Mode::read) {
    // The replica is the store's again once the working copy is made.
    if (int e = make_working_locked(mode == Mode::truncate)) return fail(e);
  }
  count_open_locked(mode);
  return 0;
}

int OpenFile::create(const ItemMeta& meta) {
  std::lock_guard lock(mu);
  int err = 0;
  if (!allows_locked(ItemEvent::create, &err)) return err;
  meta_ = meta;
  is_new_ = true;
  if (int e = make_working_locked(true)) {
    retired_ = true;
    return e;
  }
  handles_ = 1;
  writers_ = 1;
  return 0;
}

void OpenFile::shown_as(Ino ino) {
  std::lock_guard lock(mu);
  ino_ = ino;
}

std::expected<std::size_t, int> OpenFile::read(char* buf, std::size_t size, off_t off) {
  std::lock_guard lock(mu);
  return util::pread_full(fd_, buf, size, static_cast<std::uint64_t>(off));
}

void OpenFile::with_fd(const std::function<void(int fd)>& reply) {
  std::lock_guard lock(mu);
  reply(fd_);
}

std::expected<std::size_t, int> OpenFile::write(const char* data, std::size_t size, off_t off) {
  std::lock_guard lock(mu);
  int err = 0;
  if (!allows_locked(ItemEvent::write, &err)) return std::unexpected(err);
  if (int e = mark_written_locked()) return std::unexpected(e);
  struct stat before {};
  const bool sized = ::fstat(fd_, &before) == 0;
  if (int e = util::pwrite_all(fd_, std::string_view(data, size), static_cast<std::uint64_t>(off))) {
    // A write that fails (a full disk) leaves none of its bytes past the old
    // end: the program was told nothing was written, so nothing it did not
    // write may reach the origin.
    if (sized && ::ftruncate(fd_, before.st_size) != 0)
      util::log("drive: a failed write to \"" + meta_.name + "\" could not be taken back: " + util::last_os_error());
    return std::unexpected(e);
  }
  return size;
}

bool OpenFile::writable_now() const {
  std::lock_guard lock(mu);
  return working_ && fd_ >= 0;
}

int OpenFile::truncate(off_t size) {
  std::lock_guard lock(mu);
  int err = 0;
  if (!allows_locked(ItemEvent::truncate, &err)) return err;
  if (int e = mark_written_locked(size == 0)) return e;
  if (::ftruncate(fd_, size) != 0) return errno;
  return 0;
}

int OpenFile::flush() {
  std::lock_guard lock(mu);
  int err = 0;
  if (!allows_locked(ItemEvent::flush, &err)) return err;
  // A program's close() by the only writer: the copy is named closed now.
  // The release comes later, in the background, and a kill before it would
  // keep a file its program closed aside instead of sending it. A write
  // through a duplicate of the descriptor names it open again first.
  // The closed copy a reopening writer left is older than this one now: its
  // record goes with it, as at the release (which will not come back to it),
  // so a restart sends only this.
  if (writers_ == 1 && dirty() && !unlinked_ && recorded_ && !recorded_closed_ && record_locked(true) == 0)
    supersede_locked();  // else the release tries again
  return dirty() && last_error_ == EDQUOT ? EDQUOT : 0;
}

OpenFile::Released OpenFile::release(bool writable) {
  Released out;
  fs::path left, spent;
  {
    std::lock_guard lock(mu);
    if (!allows_locked(ItemEvent::release)) return out;
    --handles_;
    if (writable) --writers_;
    // The closed copy supersedes what an fsync sent of it.
    if (writers_ == 0 && !uploading_) spent = spend_sync_copy_locked();
    // Only what the last writer closed is sent; a reader's close sends nothing.
    const bool pending = dirty() && !unlinked_;
    if (pending && writable && writers_ == 0) {
      out.upload = true;
      // Only here is the file known closed: a close() of one descriptor
      // (flush) may leave duplicates of it open. A record that cannot be
      // written leaves the copy named as open: a restart before the upload
      // keeps it for the user instead of sending it.
      if (recorded_ && !recorded_closed_) {
        if (record_locked(true) != 0)
          util::log("drive: the close of \"" + meta_.name + "\" is not in the pending-change log; a restart "
                    "before its upload keeps it aside");
        else
          supersede_locked();
      }
      // The closed copy a reopening writer left, no upload reading it: its
      // record went above, the copy goes now.
      if (!uploading_ && recorded_closed_ && left_copy_locked())
        left = std::exchange(upload_reads_, {});
    }
    if (handles_ == 0) {
      if (working_) {
        struct stat st {};
        if (fd_ >= 0 && ::fstat(fd_, &st) == 0) env_->store->track_work(path_, st.st_size);
      }
      if (pending) {
        // Kept open for no one: the upload reads the file by its name.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
      } else {
        out.retire = true;
      }
    }
  }
  std::error_code ec;
  if (!left.empty()) fs::remove(left, ec);
  if (!spent.empty()) fs::remove(spent, ec);
  return out;
}

bool OpenFile::retire(const std::function<void(const ItemIdentifier& id)>& leave) {
  std::lock_guard lock(mu);
  if (!allows_locked(ItemEvent::retire)) return false;
  if (retired_) return false;
  if (handles_ > 0 || uploading_ || (dirty() && !unlinked_)) return false;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (working_) {
    env_->store->untrack_work(path_);
    if (unlinked_ || is_new_) {
      std::error_code ec;
      fs::remove(path_, ec);
    } else {
      // What the origin has now: read back without a fetch.
      env_->store->adopt(id_ + '\n' + meta_.base_version, path_);
    }
  } else if (!replica_key_.empty()) {
    env_->store->release(replica_key_);
  }
  path_.clear();
  replica_key_.clear();
  retired_ = true;
  if (leave) leave(id_);
  return true;
}

bool OpenFile::close_for_stop() {
  std::lock_guard lock(mu);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  return working_ && dirty() && !unlinked_;
}

}  // namespace vellora::platform::fp::fuse
