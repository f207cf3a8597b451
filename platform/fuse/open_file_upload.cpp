// The item: its uploads, fsync, and the holds of renames and removals.
#include <algorithm>
#include <cerrno>

#include "platform/fuse/open_file.h"
#include "src/base/util.h"

namespace vellora::platform::fp::fuse {

namespace fs = std::filesystem;

std::optional<std::pair<std::uint64_t, std::uint64_t>> OpenFile::ask_sync() {
  std::lock_guard lock(mu);
  if (!allows_locked(ItemEvent::fsync)) return std::nullopt;
  const std::uint64_t target = generation_;
  if (landed_ >= target || unlinked_) return std::nullopt;
  // Sent even while writers still have the file: what fsync asks is what
  // was written before it.
  sync_wanted_ = std::max(sync_wanted_, target);
  return std::pair{target, failures_};
}

int OpenFile::wait_synced(std::uint64_t target, std::uint64_t failures, std::stop_token stop) {
  std::unique_lock lock(mu);
  const bool done = cv.wait(lock, stop, [&] { return synced_locked(target, failures); });
  if (!done) return EINTR;
  if (landed_ >= target || unlinked_) return 0;
  return last_error_ ? last_error_ : EIO;
}

bool OpenFile::synced(std::uint64_t target, std::uint64_t failures) const {
  std::lock_guard lock(mu);
  return synced_locked(target, failures);
}

std::optional<OpenFile::UploadTurn> OpenFile::begin_upload() {
  std::lock_guard lock(mu);
  if (!allows_locked(ItemEvent::begin_upload)) return std::nullopt;
  // A rename or removal holds it: its end queues the upload again. Open
  // for writing and no fsync waiting: the last writer's close queues it.
  if (uploading_ || !dirty() || unlinked_ || holds_ > 0) return std::nullopt;
  if (writers_ > 0 && sync_wanted_ <= landed_) return std::nullopt;
  UploadTurn turn;
  uploading_ = true;
  turn.generation = generation_;
  turn.job = {id_,     meta_.parent_id, meta_.parent_path, meta_.name, meta_.content_type, meta_.base_version,
              is_new_, resolve_,        sends_,           path_};
  if (writers_ > 0) {
    // An fsync with writers still at it: what goes is a copy of this
    // moment, so the version filed is one the writers made, never a mix.
    fs::path snapshot = path_;
    snapshot += ".up";
    std::error_code ec;
    if (fs::copy_file(path_, snapshot, fs::copy_options::overwrite_existing, ec)) {
      turn.job.contents = snapshot;
      turn.snapshot = snapshot;
    }
  }
  // Read in place: a writer that comes meanwhile writes a copy of its own.
  // A snapshot leaves the closed copy a reopening writer left (if any)
  // named until this upload ends.
  if (turn.snapshot.empty()) upload_reads_ = path_;
  upload_cancel_ = std::stop_source();
  turn.job.cancel = upload_cancel_.get_token();
  return turn;
}

int OpenFile::sending(const FileDigest& sent) {
  std::lock_guard lock(mu);
  if (!uploading_) return 0;
  if (!sends_) sends_.emplace();
  if (std::find(sends_->begin(), sends_->end(), sent) == sends_->end()) {
    sends_->push_back(sent);
    if (sends_->size() > kSendsKept) sends_->erase(sends_->begin());
  }
  return rerecord_locked();
}

void OpenFile::upload_stopped() {
  fs::path left;
  {
    std::lock_guard lock(mu);
    if (!allows_locked(ItemEvent::upload_stopped)) return;
    // The copy the upload read stays with its record, as a kill would leave
    // it, unless the writer that left it has closed its own (which the
    // next start sends instead).
    uploading_ = false;
    if (!upload_reads_.empty() && upload_reads_ != path_ && recorded_closed_) left = upload_reads_;
    upload_reads_.clear();
    cv.notify_all();
  }
  std::error_code ec;
  if (!left.empty()) fs::remove(left, ec);
}

bool OpenFile::upload_cancelled() {
  std::lock_guard lock(mu);
  if (!allows_locked(ItemEvent::upload_cancelled)) return false;
  uploading_ = false;
  cv.notify_all();
  return holds_ == 0 && dirty() && !unlinked_ && (writers_ == 0 || sync_wanted_ > landed_);
}

void OpenFile::upload_ended() {
  fs::path left;
  {
    std::lock_guard lock(mu);
    if (!upload_reads_.empty() && upload_reads_ != path_) {
      supersede_locked();
      left = upload_reads_;
    }
    upload_reads_.clear();
  }
  // The copy the upload read, which a writer left for one of its own.
  std::error_code ec;
  if (!left.empty()) fs::remove(left, ec);
}

OpenFile::Landing OpenFile::upload_landed(std::uint64_t generation, const std::string& version) {
  Landing out;
  std::lock_guard lock(mu);
  if (!allows_locked(ItemEvent::upload_landed)) return out;
  uploading_ = false;
  if (landed_ < generation) landed_ = generation;
  last_error_ = 0;
  failures_ = 0;
  refusals_ = 0;
  resolve_ = false;
  is_new_ = false;
  meta_.base_version = version;
  // The origin's version is the base now: what was sent before is confirmed.
  sends_ = Sends{};
  if (!unlinked_ && dirty()) {
    // Written since: the record names the item as the origin has it now.
    if (recorded_) rerecord_locked();
    out.again = writers_ == 0 || sync_wanted_ > landed_;
  } else {
    forget_locked();
    out.idle = handles_ == 0;
  }
  cv.notify_all();
  return out;
}

OpenFile::Failure OpenFile::upload_failed(int err, const Reaction& reaction) {
  Failure out;
  out.waits = reaction.growing_pause;
  std::lock_guard lock(mu);
  if (!allows_locked(ItemEvent::upload_failed)) return out;
  uploading_ = false;
  ++failures_;
  last_error_ = err;
  out.failures = static_cast<int>(failures_);
  refusals_ = reaction.tries > 0 ? refusals_ + 1 : 0;
  // The origin may know the item or its folder by another identifier now.
  if (reaction.find_by_place) resolve_ = true;
  if (unlinked_)
    out.idle = handles_ == 0;  // removed meanwhile: nothing to try again
  else
    out.give_up = reaction.tries > 0 && refusals_ >= reaction.tries && handles_ == 0 && holds_ == 0;
  // Kept past its tries while a program has it open: no hurry to fail again.
  if (reaction.tries > 0 && refusals_ > reaction.tries) out.waits = true;
  cv.notify_all();
  return out;
}

bool OpenFile::hold(std::stop_token stop) {
  std::unique_lock lock(mu);
  if (!allows_locked(ItemEvent::hold)) return false;
  // Counted from now: no upload starts while this waits for its turn.
  ++holds_;
  return cv.wait(lock, stop, [&] {
    if (uploading_) upload_cancel_.request_stop();
    return !uploading_;
  });
}

bool OpenFile::unhold() {
  std::lock_guard lock(mu);
  if (!allows_locked(ItemEvent::unhold)) return false;
  --holds_;
  cv.notify_all();
  return holds_ == 0 && dirty() && !unlinked_ && (writers_ == 0 || sync_wanted_ > landed_);
}

}  // namespace vellora::platform::fp::fuse
