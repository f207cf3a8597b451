#include "platform/fuse/replica_store.h"

#include <sys/statvfs.h>

#include <cctype>

#include "src/base/util.h"

namespace vellora::platform::fp::fuse {

namespace fs = std::filesystem;

std::string replica_key(const Item& item) { return item.identifier + '\n' + item.version.content; }

bool is_work_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

std::expected<std::unique_ptr<ReplicaStore>, std::string> ReplicaStore::open(
    StoreOptions options, const std::set<std::string>& keep, std::vector<fs::path>* unnamed) {
  std::unique_ptr<ReplicaStore> s(new ReplicaStore(std::move(options)));
  if (auto made = util::make_private_dir(s->options_.dir.string()); !made)
    return std::unexpected(made.error());
  if (auto made = util::make_private_dir(s->work_dir().string()); !made)
    return std::unexpected(made.error());
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(s->options_.dir, ec))
    if (e.path().filename().string().starts_with("r")) fs::remove(e.path(), ec);
  for (const auto& e : fs::directory_iterator(s->work_dir(), ec)) {
    const std::string name = e.path().filename().string();
    std::error_code type_ec;
    if (!e.is_regular_file(type_ec) || e.is_symlink(type_ec) || !is_work_name(name)) {
      fs::remove_all(e.path(), type_ec);  // a link goes, never what it points at
    } else if (keep.contains(name)) {
      s->work_[e.path()] = fs::file_size(e.path(), ec);
      s->work_bytes_ += s->work_[e.path()];
    } else if (unnamed) {
      unnamed->push_back(e.path());
    } else {
      fs::remove(e.path(), type_ec);
    }
  }
  return s;
}

fs::path ReplicaStore::new_work_file() {
  // Names outlive the process (pending uploads): never one used before.
  return work_dir() / ("w" + util::uuid_hex());
}

fs::path ReplicaStore::new_replica_file() {
  std::lock_guard lock(mu_);
  return options_.dir / ("r" + std::to_string(++next_file_));
}

ReplicaStore::Turn ReplicaStore::acquire(const std::string& key, std::stop_token stop, fs::path* file) {
  std::unique_lock lock(mu_);
  if (fetching_.contains(key)) {
    ++waiting_;
    const bool turn = cv_.wait(lock, stop, [&] { return !fetching_.contains(key); });
    --waiting_;
    if (!turn) return Turn::stopped;
  }
  if (auto it = replicas_.find(key); it != replicas_.end()) {
    ++it->second.open;
    it->second.used = ++clock_;
    *file = it->second.file;
    return Turn::held;
  }
  fetching_.insert(key);
  return Turn::fetch;
}

void ReplicaStore::fetched(const std::string& asked, const std::string& key,
                           const std::optional<fs::path>& file, bool hold) {
  std::lock_guard lock(mu_);
  fetching_.erase(asked);
  cv_.notify_all();
  if (!file) return;
  add_locked(key, *file, hold ? 1 : 0);
  evict_locked();
}

void ReplicaStore::release(const std::string& key) {
  std::lock_guard lock(mu_);
  if (auto it = replicas_.find(key); it != replicas_.end() && it->second.open > 0) --it->second.open;
  evict_locked();
}

void ReplicaStore::adopt(const std::string& key, const fs::path& file) {
  const fs::path to = new_replica_file();
  std::error_code ec;
  std::lock_guard lock(mu_);
  if (auto w = work_.find(file); w != work_.end()) {
    work_bytes_ -= w->second;
    work_.erase(w);
  }
  if (::rename(file.c_str(), to.c_str()) != 0) {
    fs::remove(file, ec);
    return;
  }
  add_locked(key, to, 0);
  evict_locked();
}

void ReplicaStore::track_work(const fs::path& file, std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  auto& now = work_[file];
  work_bytes_ = work_bytes_ - now + bytes;
  now = bytes;
  evict_locked();
}

void ReplicaStore::untrack_work(const fs::path& file) {
  std::lock_guard lock(mu_);
  if (auto w = work_.find(file); w != work_.end()) {
    work_bytes_ -= w->second;
    work_.erase(w);
  }
}

StoreUsage ReplicaStore::usage() const {
  std::lock_guard lock(mu_);
  return {replica_bytes_, work_bytes_, replicas_.size()};
}

std::size_t ReplicaStore::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

void ReplicaStore::add_locked(const std::string& key, const fs::path& file, int open) {
  std::error_code ec;
  std::uint64_t size = fs::file_size(file, ec);
  if (ec) size = 0;
  if (auto old = replicas_.find(key); old != replicas_.end()) {
    // Held open by someone: that copy stays, the new one goes.
    if (old->second.open > 0 || old->second.file == file) {
      if (old->second.file != file) fs::remove(file, ec);
      old->second.open += open;
      old->second.used = ++clock_;
      return;
    }
    fs::remove(old->second.file, ec);
    replica_bytes_ -= old->second.size;
    replicas_.erase(old);
  }
  replicas_[key] = Replica{file, size, open, ++clock_};
  replica_bytes_ += size;
}

std::uint64_t ReplicaStore::free_bytes() const {
  struct statvfs st {};
  if (::statvfs(options_.dir.c_str(), &st) != 0) return UINT64_MAX;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

void ReplicaStore::evict_locked() {
  for (;;) {
    const bool over = replica_bytes_ + work_bytes_ > options_.limit;
    if (!over && (replicas_.empty() || free_bytes() >= options_.free_floor)) return;
    auto victim = replicas_.end();
    for (auto it = replicas_.begin(); it != replicas_.end(); ++it)
      if (it->second.open == 0 && (victim == replicas_.end() || it->second.used < victim->second.used))
        victim = it;
    if (victim == replicas_.end()) return;
    std::error_code ec;
    fs::remove(victim->second.file, ec);
    replica_bytes_ -= victim->second.size;
    replicas_.erase(victim);
  }
}

}  // namespace vellora::platform::fp::fuse
