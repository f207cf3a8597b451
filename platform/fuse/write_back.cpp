#include "platform/fuse/write_back.h"

#include <unistd.h>

#include <set>

#include "src/base/util.h"

namespace vellora::platform::fp::fuse {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kPrefix = "upload:";

std::string key_of(const OpenFile& f) { return std::string(kPrefix) + f.path.filename().string(); }
}  // namespace

WriteBack::WriteBack(Journal* journal, OpenFiles* files, WriteBackOptions options, Uploader upload,
                     Landed landed, Idle idle)
    : journal_(journal),
      files_(files),
      options_(options),
      upload_(std::move(upload)),
      landed_(std::move(landed)),
      idle_(std::move(idle)) {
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

std::set<std::string> WriteBack::kept_files(const Journal& journal) {
  std::set<std::string> out;
  for (const auto& [key, f] : journal.records())
    if (key.starts_with(kPrefix)) out.insert(key.substr(kPrefix.size()));
  return out;
}

void WriteBack::recover(const fs::path& work_dir) {
  for (const auto& [key, f] : journal_->records()) {
    if (!key.starts_with(kPrefix)) continue;
    const fs::path path = work_dir / key.substr(kPrefix.size());
    auto get = [&](const char* name) {
      auto it = f.find(name);
      return it == f.end() ? std::string() : it->second;
    };
    std::error_code ec;
    if (!fs::exists(path, ec) || get("id").empty()) {
      journal_->erase(key);
      continue;
    }
    bool made = false;
    auto file = files_->get_or_make(get("id"), &made);
    if (!made) continue;
    {
      std::lock_guard lock(file->mu);
      file->parent_id = get("parent");
      file->name = get("name");
      file->content_type = get("type");
      file->base_version = get("version");
      file->is_new = get("new") == "1";
      file->path = path;
      file->working = true;
      file->generation = 1;
      file->recorded = true;
    }
    util::log("drive: an upload of \"" + file->name + "\" left by an earlier run is sent again");
    schedule(file, true);
  }
}

void WriteBack::record_locked(OpenFile& f) {
  journal_->put(key_of(f), {{"id", f.id},
                            {"parent", f.parent_id},
                            {"name", f.name},
                            {"type", f.content_type},
                            {"version", f.base_version},
                            {"new", f.is_new ? "1" : "0"}});
  f.recorded = true;
}

void WriteBack::forget_locked(OpenFile& f) {
  if (f.recorded) journal_->erase(key_of(f));
  f.recorded = false;
  std::lock_guard lock(mu_);
  queue_.erase(&f);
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
  lock.unlock();
  schedule(file, true);
  lock.lock();
  const bool done = file->cv.wait(lock, stop, [&] {
    return file->landed >= target || file->failures > failures || file->unlinked;
  });
  if (!done) return EINTR;
  if (file->landed >= target || file->unlinked) return 0;
  return file->last_error ? file->last_error : EIO;
}

std::size_t WriteBack::pending() const {
  std::lock_guard lock(mu_);
  return queue_.size();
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
    lock.unlock();
    upload(file);
    lock.lock();
  }
}

void WriteBack::upload(const std::shared_ptr<OpenFile>& file) {
  UploadJob job;
  std::uint64_t generation = 0;
  fs::path snapshot;
  {
    std::lock_guard lock(file->mu);
    if (file->uploading || !file->dirty() || file->unlinked || file->removing) return;
    file->uploading = true;
    generation = file->generation;
    job = {file->id,      file->parent_id, file->name, file->content_type, file->base_version,
           file->is_new,  file->path};
    if (file->writers > 0) {
      // Writers still at it: what goes is a copy of this moment, so the
      // version filed is one the writers made, never a mix.
      snapshot = file->path;
      snapshot += ".up";
      std::error_code ec;
      if (fs::copy_file(file->path, snapshot, fs::copy_options::overwrite_existing, ec))
        job.contents = snapshot;
      else
        snapshot.clear();
    }
  }
  auto stop = stop_.get_token();
  auto got = upload_(job, stop);
  if (!snapshot.empty()) {
    std::error_code ec;
    fs::remove(snapshot, ec);
  }
  if (!got && stop.stop_requested()) {
    std::lock_guard lock(file->mu);
    file->uploading = false;
    file->cv.notify_all();
    return;
  }
  bool again = false, idle = false;
  int failures = 0;
  // The item's new state first: whoever the landing wakes sees it.
  if (got) landed_(file, job.id, *got);
  {
    std::lock_guard lock(file->mu);
    file->uploading = false;
    if (got) {
      if (file->landed < generation) file->landed = generation;
      file->last_error = 0;
      file->failures = 0;
      file->is_new = false;
      file->base_version = got->version.content;
    } else {
      ++file->failures;
      file->last_error = got.error();
      failures = static_cast<int>(file->failures);
    }
    file->cv.notify_all();
  }
  if (got) {
    std::lock_guard lock(file->mu);
    if (file->unlinked) {
      forget_locked(*file);
      idle = file->handles == 0;
    } else if (file->dirty()) {
      record_locked(*file);
      again = true;
    } else {
      forget_locked(*file);
      idle = file->handles == 0;
    }
  } else {
    util::log("drive: the upload of \"" + job.name + "\" failed (" + util::os_error(got.error()) +
              "); it is kept and tried again");
    {
      // Removed meanwhile: nothing to try again.
      std::lock_guard lock(file->mu);
      if (file->unlinked) idle = file->handles == 0;
    }
    if (idle) return idle_(file);
    auto pause = options_.first_retry * (1 << std::min(failures - 1, 16));
    if (pause > options_.last_retry) pause = options_.last_retry;
    std::lock_guard lock(mu_);
    const auto due = Clock::now() + pause;
    auto [it, fresh] = queue_.try_emplace(file.get(), due, file);
    if (!fresh) it->second.first = std::max(it->second.first, due);
    ++wakes_;
    cv_.notify_all();
    return;
  }
  if (again) schedule(file, true);
  if (idle) idle_(file);
}

}  // namespace vellora::platform::fp::fuse
