#include "platform/fuse/write_back.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "platform/fuse/crash_point.h"
#include "platform/fuse/replica_store.h"
#include "src/base/util.h"

namespace vellora::platform::fp::fuse {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kPrefix = kUploadKeyPrefix;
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
  files_->env().dequeue = [this](const OpenFile* f) { dequeue(f); };
  for (int i = 0; i < std::max(1, options_.uploaders); ++i) threads_.emplace_back([this] { run(); });
}

WriteBack::~WriteBack() {
  stop();
  files_->env().dequeue = nullptr;
}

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

std::string WriteBack::key_for(const std::string& copy_name) { return upload_key(copy_name); }

bool WriteBack::takes(const std::string& key, const Fields& fields) { return named_copy(key, fields).has_value(); }

std::set<std::string> WriteBack::kept_files(const Journal& journal) {
  std::set<std::string> out;
  for (const auto& [key, f] : journal.records())
    if (auto copy = named_copy(key, f)) out.insert(*copy);
  return out;
}

void WriteBack::recover(const fs::path& work_dir, const KeepOpen& keep_open, const TakenUp& taken_up) {
  const auto records = journal_->records();
  std::vector<std::shared_ptr<OpenFile>> queued;
  // Closed copies of one item (a kill between naming a reopening writer's
  // copy closed and dropping the record of the copy it left): the one
  // written last is sent, the others are kept for the user.
  std::map<std::string, std::pair<fs::file_time_type, std::string>> newest;  // id -> its newest copy
  for (const auto& [key, f] : records) {
    const auto copy = named_copy(key, f);
    auto closed = f.find("closed");
    auto id = f.find("id");
    if (!copy || (closed != f.end() && closed->second == "0") || id == f.end()) continue;
    std::error_code ec;
    const auto at = fs::last_write_time(work_dir / *copy, ec);
    if (ec) continue;
    auto [it, fresh] = newest.try_emplace(id->second, at, key);
    if (!fresh && at > it->second.first) it->second = {at, key};
  }
  for (const auto& [key, f] : records) {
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
    if (auto it = newest.find(get("id")); it != newest.end() && it->second.second != key) {
      if (keep_open && keep_open(path, place)) journal_->erase(key);
      continue;
    }
    bool made = false;
    auto file = files_->get_or_make(get("id"), &made);
    if (!made) continue;
    file->taken_up({get("parent"), get("path"), get("name"), get("type"), get("version")}, get("new") == "1",
                   f.contains("path"), path, sends_of(f));
    util::log("drive: an upload of \"" + place + "\" left by an earlier run is sent again");
    queued.push_back(std::move(file));
  }
  if (taken_up)
    for (const auto& file : queued) taken_up(file);
  for (const auto& file : queued) schedule(file, true);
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

void WriteBack::dequeue(const OpenFile* file) {
  std::lock_guard lock(mu_);
  queue_.erase(file);
}

std::optional<WriteBack::Hold> WriteBack::hold(const std::shared_ptr<OpenFile>& file, std::stop_token stop) {
  if (!file) return Hold{};
  auto waiter = add_waiter({file, true, 0, 0});
  const bool turn = file->hold(stop);
  // Held from the start of the wait: the hold gives the turn back as it goes.
  Hold held(this, file);
  remove_waiter(waiter);
  if (!turn) return std::nullopt;
  return held;
}

WriteBack::Hold::~Hold() { reset(); }

void WriteBack::Hold::reset() {
  if (owner_ && file_ && file_->unhold()) owner_->schedule(file_);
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
  auto wanted = file->ask_sync();
  if (!wanted) return 0;
  schedule(file, true);
  auto waiter = add_waiter({file, false, wanted->first, wanted->second});
  const int err = file->wait_synced(wanted->first, wanted->second, stop);
  remove_waiter(waiter);
  return err;
}

std::size_t WriteBack::pending() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

// Counted with its entry in one step: nobody sees a caller waiting for
// nothing (quiet) as it comes or goes.
std::list<WriteBack::Waiter>::iterator WriteBack::add_waiter(Waiter w) {
  std::lock_guard lock(mu_);
  ++waiting_;
  return waiters_.insert(waiters_.end(), std::move(w));
}

void WriteBack::remove_waiter(std::list<Waiter>::iterator it) {
  std::lock_guard lock(mu_);
  waiters_.erase(it);
  --waiting_;
}

WriteBack::Activity WriteBack::activity() const {
  Activity a;
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    for (const auto& [raw, entry] : queue_)
      if (entry.first <= now && !entry.second->uploading_now()) ++a.due;
    a.running = running_;
    a.waiting = waiting_;
    waiters.assign(waiters_.begin(), waiters_.end());
  }
  // A file's lock is never taken under mu_ (the order is the file's first).
  for (const auto& w : waiters) {
    if (w.hold ? !w.file->uploading_now() : w.file->synced(w.target, w.failures)) ++a.woken;
    if (w.hold && w.file->uploading_now()) ++a.ending;
  }
  return a;
}

void WriteBack::run() {
  auto stop = stop_.get_token();
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    auto next = queue_.end();
    for (auto it = queue_.begin(); it != queue_.end(); ++it)
      if ((next == queue_.end() || it->second.first < next->second.first) && !taken_.contains(it->first) &&
          !it->second.second->uploading_now())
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
    taken_.insert(file.get());
    lock.unlock();
    upload(file);
    lock.lock();
    taken_.erase(file.get());
    --running_;
    // The file may be queued again meanwhile: another thread's turn now.
    ++wakes_;
    cv_.notify_all();
  }
}

void WriteBack::upload(const std::shared_ptr<OpenFile>& file) {
  auto turn = file->begin_upload();
  if (!turn) return;
  auto stop = stop_.get_token();
  // The record says what is sent before the origin can have it: found by
  // its place after a crash, the file there is known as this one's. A
  // rename that asks the upload to end does not wait for the whole read.
  if (auto sent = digest_of_file(turn->job.contents, turn->job.cancel)) {
    if (file->sending(*sent) != 0)
      util::log("drive: what is sent of \"" + place_of(turn->job.parent_path, turn->job.name) +
                "\" is not in the pending-change log");
    if (turn->job.sends && std::find(turn->job.sends->begin(), turn->job.sends->end(), *sent) == turn->job.sends->end())
      turn->job.sends->push_back(*sent);
  }
  crash_point(kAtUploadStart);
  auto got = upload_(turn->job, stop);
  crash_point(kAtUploadEnd);
  if (got) crash_point(kCrashAtUploadLanded);
  if (!got && stop.stop_requested()) return file->upload_stopped();
  file->upload_ended(got ? std::optional(turn->generation) : std::nullopt);
  // Ended early for a rename or a removal: the hold's end queues it again.
  if (!got && turn->job.cancel.stop_requested()) {
    if (file->upload_cancelled()) schedule(file, true);
    return;
  }
  // The item's new state first: whoever the landing wakes sees it.
  if (got) landed_(file, turn->job.id, *got);
  if (!got) return failed(file, turn->job, got.error());
  const auto landing = file->upload_landed(turn->generation, got->version.content);
  if (landing.again) schedule(file, true);
  if (landing.idle) idle_(file);
}

void WriteBack::failed(const std::shared_ptr<OpenFile>& file, const UploadJob& job, int err) {
  const Reaction& reaction = reaction_to(err);
  const auto failure = file->upload_failed(err, reaction);
  util::log("drive: the upload of \"" + place_of(job.parent_path, job.name) + "\" failed (" +
            util::os_error(err) + "); " +
            (failure.give_up ? "it is not tried again" : "it is kept and tried again"));
  if (failure.idle) return idle_(file);
  if (failure.give_up && give_up_ && give_up_(file, std::string(reaction.reason))) return;
  auto pause = options_.first_retry;
  if (failure.waits) pause *= 1 << std::min(failure.failures - 1, 16);
  if (pause > options_.last_retry) pause = options_.last_retry;
  std::lock_guard lock(mu_);
  const auto due = Clock::now() + pause;
  auto [it, fresh] = queue_.try_emplace(file.get(), due, file);
  if (!fresh) it->second.first = std::max(it->second.first, due);
  ++wakes_;
  cv_.notify_all();
}

}  // namespace vellora::platform::fp::fuse
