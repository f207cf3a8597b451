// The item: its uploads, fsync, and the holds of renames and removals.
#include <algorithm>
#include <cerrno>
#include <utility>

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
  if (writers_ > 0 && left_copy_locked() && left_generation_ >= sync_wanted_) {
    // The closed copy a writer left covers what the fsync asked for: it
    // goes, never the copy the writer that came since is still writing.
    turn.job.contents = upload_reads_;
    turn.generation = left_generation_;
  } else if (writers_ > 0) {
    // An fsync with writers still at it: what goes is a copy of this
    // moment, so the version filed is one the writers made, never a mix.
    // A retry sends the same copy: the writes made since were never
    // fsynced, and only the close sends them.
    if (sync_copy_.empty() || sync_copy_generation_ < sync_wanted_) {
      fs::path snapshot = path_;
      snapshot += ".up";
      std::error_code ec;
      if (!sync_copy_.empty() && sync_copy_ != snapshot) fs::remove(spend_sync_copy_locked(), ec);
      if (fs::copy_file(path_, snapshot, fs::copy_options::overwrite_existing, ec)) {
        sync_copy_ = snapshot;
        sync_copy_generation_ = generation_;
      } else {
        spend_sync_copy_locked();
      }
    }
    if (!sync_copy_.empty()) {
      turn.job.contents = sync_copy_;
      turn.generation = sync_copy_generation_;
    }
  }
  // Read in place: a writer that comes meanwhile writes a copy of its own.
  // An fsync's copy leaves the closed copy a reopening writer left (if
  // any) named until the origin has something newer.
  if (turn.job.contents == path_) upload_reads_ = path_;
  upload_reading_ = turn.job.contents;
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
  fs::path left, read, spent;
  {
    std::lock_guard lock(mu);
    if (!allows_locked(ItemEvent::upload_stopped)) return;
    // The copy the upload read stays with its record, as a kill would leave
    // it, unless the writer that left it has closed its own (which the
    // next start sends instead).
    uploading_ = false;
    if (left_copy_locked() && recorded_closed_) left = upload_reads_;
    // An older copy it read, which a closed one superseded, goes too.
    if (upload_reading_ != path_ && upload_reading_ != upload_reads_ && upload_reading_ != sync_copy_)
      read = upload_reading_;
    upload_reading_.clear();
    upload_reads_.clear();
    spent = spend_sync_copy_locked();
    cv.notify_all();
  }
  std::error_code ec;
  for (const auto& p : {left, read, spent})
    if (!p.empty()) fs::remove(p, ec);
}

bool OpenFile::upload_cancelled() {
  std::lock_guard lock(mu);
  if (!allows_locked(ItemEvent::upload_cancelled)) return false;
  uploading_ = false;
  cv.notify_all();
  return holds_ == 0 && dirty() && !unlinked_ && (writers_ == 0 || sync_wanted_ > landed_);
}

void OpenFile::upload_ended(std::optional<std::uint64_t> landed) {
  fs::path left, read, spent;
  {
    std::lock_guard lock(mu);
    read = std::exchange(upload_reading_, {});
    if (left_copy_locked()) {
      // The closed copy a writer left for one of its own stays named (a
      // kill sends it) until the origin has it or the writers closed
      // theirs, which is newer.
      if ((landed && *landed >= left_generation_) || recorded_closed_ || unlinked_) {
        supersede_locked();
        left = std::exchange(upload_reads_, {});
      }
    } else if (landed || writers_ == 0 || unlinked_) {
      upload_reads_.clear();
    }
    // An fsync's copy is kept for a retry while its writers still have the file.
    if (!sync_copy_.empty() && (writers_ == 0 || unlinked_ || (landed && *landed >= sync_copy_generation_)))
      spent = spend_sync_copy_locked();
    // An older copy it read, which a closed one superseded meanwhile.
    if (read == path_ || read == upload_reads_ || read == sync_copy_ || read == left || read == spent) read.clear();
  }
  std::error_code ec;
  for (const auto& p : {left, read, spent})
    if (!p.empty()) fs::remove(p, ec);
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
