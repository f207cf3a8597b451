#include "platform/fuse/write_back.h"

#include <unistd.h>

#include <set>

#include "platform/fuse/crash_point.h"
#include "platform/fuse/replica_store.h"
#include "src/base/util.h"

namespace vellora::platform::fp::fuse {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kPrefix = "upload:";

std::string key_of(const OpenFile& f) { return std::string(kPrefix) + f.path.filename().string(); }
}  // namespace

std::string place_of(const std::string& parent_path, const std::string& name) {
  return parent_path.empty() ? name : parent_path + "/" + name;
}

WriteBack::WriteBack(Journal* journal, OpenFiles* files, WriteBackOptions options, Uploader upload,
                     Landed landed, Idle idle, GiveUp give_up)
    : journal_(journal),
      files_(files),
      options_(options),
      upload_(std::move(upload)),
      landed_(std::move(landed)),
      idle_(std::move(idle)),
      give_up_(std::move(give_up)) {
  for (int i = 0; i < std::max(1, options_.uploaders); ++i) threads_.emplace_back([this] { run(); });
}

WriteBack::~WriteBack() { stop(); }

void WriteBack::stop() {
  stop_.request_stop();
  {
    std::lock_guard lock(mu_);
    ++wakes_;
    cv_.notify_all();
  }
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

namespace {
// The working copy an upload record names, when the record is one this
// program could have written; none when it is refused. A key is a bare
// name of the store's, never a path, whatever the log's format: its sum
// proves only that the line is whole, not who wrote it.
std::optional<std::string> named_copy(const std::string& key, const Fields& f) {
  if (!key.starts_with(kPrefix)) return std::nullopt;
  const std::string copy = key.substr(kPrefix.size());
  if (!is_work_name(copy)) return std::nullopt;
  auto get = [&](const char* name) {
    auto it = f.find(name);
    return it == f.end() ? std::string_view() : std::string_view(it->second);
  };
  for (const char* flag : {"closed", "new", "lost"})
    if (f.contains(flag) && get(flag) != "0" && get(flag) != "1") return std::nullopt;
  if (!is_plain_name(get("name"))) return std::nullopt;
  std::string_view path = get("path");
  for (std::size_t start = 0; start < path.size();) {
    const auto end = std::min(path.find('/', start), path.size());
    if (!is_plain_name(path.substr(start, end - start))) return std::nullopt;
    start = end + 1;
  }
  // One to send names its item; one only kept for the user need not.
  if (get("closed") != "0" && get("id").empty()) return std::nullopt;
  return copy;
}
}  // namespace

std::string WriteBack::key_for(const std::string& copy_name) { return std::string(kPrefix) + copy_name; }

bool WriteBack::takes(const std::string& key, const Fields& fields) { return named_copy(key, fields).has_value(); }

std::set<std::string> WriteBack::kept_files(const Journal& journal) {
  std::set<std::string> out;
  for (const auto& [key, f] : journal.records())
    if (auto copy = named_copy(key, f)) out.insert(*copy);
  return out;
}

void WriteBack::recover(const fs::path& work_dir, const KeepOpen& keep_open) {
  for (const auto& [key, f] : journal_->records()) {
    if (!key.starts_with(kPrefix)) continue;
    const auto copy = named_copy(key, f);
    if (!copy) {
      util::log("drive: a pending-change record that names no working copy of the store is refused");
      journal_->erase(key);
      continue;
    }
    const fs::path path = work_dir / *copy;
    auto get = [&](const char* name) {
      auto it = f.find(name);
      return it == f.end() ? std::string() : it->second;
    };
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) {
      journal_->erase(key);
      continue;
    }
    const std::string place = place_of(get("path"), get("name"));
    // Records of the earlier format say nothing of closing: their copies
    // were sent at a start then.
    if (get("closed") == "0") {
      // A writer still had it: a state no program closed, never sent over
      // the origin's file. One not kept stays, and so does the store.
      if (keep_open && keep_open(path, place)) journal_->erase(key);
      continue;
    }
    bool made = false;
    auto file = files_->get_or_make(get("id"), &made);
    if (!made) continue;
    {
      std::lock_guard lock(file->mu);
      file->parent_id = get("parent");
      file->parent_path = get("path");
      file->name = get("name");
      file->content_type = get("type");
      file->base_version = get("version");
      file->is_new = get("new") == "1";
      file->resolve = f.contains("path");
      file->path = path;
      file->working = true;
      file->generation = 1;
      file->recorded = true;
      file->recorded_closed = true;
    }
    util::log("drive: an upload of \"" + place + "\" left by an earlier run is sent again");
    schedule(file, true);
  }
}

bool WriteBack::keep_all(Journal& journal, const fs::path& work_dir, const KeepOpen& keep) {
  bool all = true;
  for (const auto& [key, f] : journal.records()) {
    if (!key.starts_with(kPrefix)) continue;
    auto get = [&](const char* name) {
      auto it = f.find(name);
      return it == f.end() ? std::string() : it->second;
    };
    const fs::path copy = work_dir / key.substr(kPrefix.size());
    std::error_code ec;
    if (!fs::exists(copy, ec) || keep(copy, place_of(get("path"), get("name")))) {
      if (journal.erase(key) != 0) all = false;
    } else {
      all = false;
    }
  }
  return all;
}

int WriteBack::record_locked(OpenFile& f, bool closed) {
  if (int err = journal_->put(key_of(f), {{"id", f.id},
                                          {"parent", f.parent_id},
                                          {"path", f.parent_path},
                                          {"name", f.name},
                                          {"type", f.content_type},
                                          {"version", f.base_version},
                                          {"new", f.is_new ? "1" : "0"},
                                          {"closed", closed ? "1" : "0"}}))
    return err;
  f.recorded = true;
  f.recorded_closed = closed;
  return 0;
}

void WriteBack::supersede_locked(OpenFile& f) {
  if (f.upload_reads.empty() || f.upload_reads == f.path) return;
  if (journal_->erase(std::string(kPrefix) + f.upload_reads.filename().string()) != 0)
    util::log("drive: an older copy of \"" + f.name + "\" stays named in the pending-change log");
}

void WriteBack::end_upload(OpenFile& f) {
  fs::path left;
  {
    std::lock_guard lock(f.mu);
    if (!f.upload_reads.empty() && f.upload_reads != f.path) {
      supersede_locked(f);
      left = f.upload_reads;
    }
    f.upload_reads.clear();
  }
  // The copy the upload read, which a writer left for one of its own.
  std::error_code ec;
  if (!left.empty()) fs::remove(left, ec);
}

void WriteBack::forget_locked(OpenFile& f) {
  // A closed copy a reopening writer left goes with the rest.
  if (!f.uploading) supersede_locked(f);
  if (f.recorded && journal_->erase(key_of(f)) != 0)
    util::log("drive: \"" + f.name + "\" stays named in the pending-change log until the next start");
  f.recorded = false;
  f.recorded_closed = false;
  std::lock_guard lock(mu_);
  queue_.erase(&f);
}

void WriteBack::drop_locked(OpenFile& f) {
  f.unlinked = true;
  forget_locked(f);
  f.cv.notify_all();
}

std::optional<WriteBack::Hold> WriteBack::hold(const std::shared_ptr<OpenFile>& file, std::stop_token stop) {
  if (!file) return Hold{};
  std::unique_lock lock(file->mu);
  ++waiting_;
  auto waiter = add_waiter({file, true, 0, 0});
  const bool turn = file->cv.wait(lock, stop, [&] { return !file->uploading; });
  remove_waiter(waiter);
  --waiting_;
  if (!turn) return std::nullopt;
  ++file->holds;
  return Hold(this, file);
}

WriteBack::Hold::~Hold() { reset(); }

void WriteBack::Hold::reset() {
  if (owner_ && file_) {
    bool go = false;
    {
      std::lock_guard lock(file_->mu);
      --file_->holds;
      go = file_->holds == 0 && file_->dirty() && !file_->unlinked &&
           (file_->writers == 0 || file_->sync_wanted > file_->landed);
      file_->cv.notify_all();
    }
    if (go) owner_->schedule(file_);
  }
  owner_ = nullptr;
  file_.reset();
}

void WriteBack::schedule(const std::shared_ptr<OpenFile>& file, bool now) {
  std::lock_guard lock(mu_);
  const auto due = Clock::now() + (now ? std::chrono::milliseconds(0) : options_.delay);
  auto [it, fresh] = queue_.try_emplace(file.get(), due, file);
  if (!fresh && due < it->second.first) it->second.first = due;
  ++wakes_;
    cv_.notify_all();
}

int WriteBack::settle(const std::shared_ptr<OpenFile>& file, std::stop_token stop) {
  std::unique_lock lock(file->mu);
  const std::uint64_t target = file->generation;
  const std::uint64_t failures = file->failures;
  if (file->landed >= target || file->unlinked) return 0;
  // Sent even while writers still have the file: what fsync asks is what
  // was written before it.
  file->sync_wanted = std::max(file->sync_wanted, target);
  lock.unlock();
  schedule(file, true);
  lock.lock();
  ++waiting_;
  auto waiter = add_waiter({file, false, target, failures});
  const bool done = file->cv.wait(lock, stop, [&] {
    return file->landed >= target || file->failures > failures || file->unlinked;
  });
  remove_waiter(waiter);
  --waiting_;
  if (!done) return EINTR;
  if (file->landed >= target || file->unlinked) return 0;
  return file->last_error ? file->last_error : EIO;
}

std::size_t WriteBack::pending() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::list<WriteBack::Waiter>::iterator WriteBack::add_waiter(Waiter w) {
  std::lock_guard lock(mu_);
  return waiters_.insert(waiters_.end(), std::move(w));
}

void WriteBack::remove_waiter(std::list<Waiter>::iterator it) {
  std::lock_guard lock(mu_);
  waiters_.erase(it);
}

WriteBack::Activity WriteBack::activity() const {
  Activity a;
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    for (const auto& [raw, entry] : queue_)
      if (entry.first <= now && !entry.second->uploading) ++a.due;
    a.running = running_;
    a.waiting = waiting_;
    waiters.assign(waiters_.begin(), waiters_.end());
  }
  // A file's lock is never taken under mu_ (the order is the file's first).
  for (const auto& w : waiters) {
    std::lock_guard lock(w.file->mu);
    const OpenFile& f = *w.file;
    if (w.hold ? !f.uploading : (f.landed >= w.target || f.failures > w.failures || f.unlinked)) ++a.woken;
  }
  return a;
}

void WriteBack::run() {
  auto stop = stop_.get_token();
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    auto next = queue_.end();
    for (auto it = queue_.begin(); it != queue_.end(); ++it)
      if ((next == queue_.end() || it->second.first < next->second.first) && !it->second.second->uploading)
        next = it;
    if (next == queue_.end()) {
      const auto seen = wakes_;
      cv_.wait(lock, stop, [&] { return wakes_ != seen; });
      continue;
    }
    if (next->second.first > Clock::now()) {
      const auto until = next->second.first;
      const auto seen = wakes_;
      cv_.wait_until(lock, stop, until, [&] { return wakes_ != seen; });
      continue;
    }
    auto file = next->second.second;
    queue_.erase(next);
    ++running_;
    lock.unlock();
    upload(file);
    lock.lock();
    --running_;
  }
}

void WriteBack::upload(const std::shared_ptr<OpenFile>& file) {
  UploadJob job;
  std::uint64_t generation = 0;
  fs::path snapshot;
  {
    std::lock_guard lock(file->mu);
    // A rename or removal holds it: its end queues the upload again. Open
    // for writing and no fsync waiting: the last writer's close queues it.
    if (file->uploading || !file->dirty() || file->unlinked || file->holds > 0) return;
    if (file->writers > 0 && file->sync_wanted <= file->landed) return;
    file->uploading = true;
    generation = file->generation;
    job = {file->id,           file->parent_id,    file->parent_path, file->name, file->content_type,
           file->base_version, file->is_new,       file->resolve,     file->path};
    if (file->writers > 0) {
      // An fsync with writers still at it: what goes is a copy of this
      // moment, so the version filed is one the writers made, never a mix.
      snapshot = file->path;
      snapshot += ".up";
      std::error_code ec;
      if (fs::copy_file(file->path, snapshot, fs::copy_options::overwrite_existing, ec))
        job.contents = snapshot;
      else
        snapshot.clear();
    }
    // Read in place: a writer that comes meanwhile writes a copy of its own.
    // A snapshot leaves the closed copy a reopening writer left (if any)
    // named until this upload ends.
    if (snapshot.empty())
      file->upload_reads = file->path;
  }
  auto stop = stop_.get_token();
  crash_point(kAtUploadStart);
  auto got = upload_(job, stop);
  crash_point(kAtUploadEnd);
  if (got) crash_point(kCrashAtUploadLanded);
  if (!snapshot.empty()) {
    std::error_code ec;
    fs::remove(snapshot, ec);
  }
  if (!got && stop.stop_requested()) {
    // Stopping: the copy the upload read stays with its record, as a kill
    // would leave it, unless the writer that left it has closed its own
    // (which the next start sends instead).
    fs::path left;
    {
      std::lock_guard lock(file->mu);
      file->uploading = false;
      if (!file->upload_reads.empty() && file->upload_reads != file->path && file->recorded_closed)
        left = file->upload_reads;
      file->upload_reads.clear();
      file->cv.notify_all();
    }
    std::error_code ec;
    if (!left.empty()) fs::remove(left, ec);
    return;
  }
  end_upload(*file);
  // The item's new state first: whoever the landing wakes sees it.
  if (got) landed_(file, job.id, *got);
  if (!got) return failed(file, job, got.error());
  bool again = false, idle = false;
  {
    std::lock_guard lock(file->mu);
    file->uploading = false;
    if (file->landed < generation) file->landed = generation;
    file->last_error = 0;
    file->failures = 0;
    file->refusals = 0;
    file->resolve = false;
    file->is_new = false;
    file->base_version = got->version.content;
    if (!file->unlinked && file->dirty()) {
      // Written since: the record names the item as the origin has it now.
      if (file->recorded) rerecord_locked(*file);
      again = file->writers == 0 || file->sync_wanted > file->landed;
    } else {
      forget_locked(*file);
      idle = file->handles == 0;
    }
    file->cv.notify_all();
  }
  if (again) schedule(file, true);
  if (idle) idle_(file);
}

void WriteBack::failed(const std::shared_ptr<OpenFile>& file, const UploadJob& job, int err) {
  const Reaction& reaction = reaction_to(err);
  bool idle = false, give_up = false;
  int failures = 0;
  bool waits = reaction.growing_pause;
  {
    std::lock_guard lock(file->mu);
    file->uploading = false;
    ++file->failures;
    file->last_error = err;
    failures = static_cast<int>(file->failures);
    file->refusals = reaction.tries > 0 ? file->refusals + 1 : 0;
    // The origin may know the item or its folder by another identifier now.
    if (reaction.find_by_place) file->resolve = true;
    if (file->unlinked)
      idle = file->handles == 0;  // removed meanwhile: nothing to try again
    else
      give_up = reaction.tries > 0 && file->refusals >= reaction.tries && file->handles == 0 &&
                file->holds == 0;
    // Kept past its tries while a program has it open: no hurry to fail again.
    if (reaction.tries > 0 && file->refusals > reaction.tries) waits = true;
    file->cv.notify_all();
  }
  util::log("drive: the upload of \"" + place_of(job.parent_path, job.name) + "\" failed (" +
            util::os_error(err) + "); " + (give_up ? "it is not tried again" : "it is kept and tried again"));
  if (idle) return idle_(file);
  if (give_up && give_up_ && give_up_(file, std::string(reaction.reason))) return;
  auto pause = options_.first_retry;
  if (waits) pause *= 1 << std::min(failures - 1, 16);
  if (pause > options_.last_retry) pause = options_.last_retry;
  std::lock_guard lock(mu_);
  const auto due = Clock::now() + pause;
  auto [it, fresh] = queue_.try_emplace(file.get(), due, file);
  if (!fresh) it->second.first = std::max(it->second.first, due);
  ++wakes_;
  cv_.notify_all();
}

}  // namespace vellora::platform::fp::fuse
