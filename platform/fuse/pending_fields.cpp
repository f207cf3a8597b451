#include "platform/fuse/pending_fields.h"

namespace vellora::platform::fp::fuse {

namespace {
constexpr std::string_view kPrefix = "time:";

std::string ns_text(SystemTime t) {
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}
}  // namespace

PendingTimes::PendingTimes(Journal* journal) : journal_(journal) {
  if (!journal_) return;
  for (const auto& [key, f] : journal_->records()) {
    if (!key.starts_with(kPrefix)) continue;
    auto ns = f.find("ns");
    auto v = f.find("version");
    if (ns == f.end() || v == f.end()) continue;
    try {
      kept_[key.substr(kPrefix.size())] =
          Kept{SystemTime(std::chrono::duration_cast<SystemTime::duration>(
                   std::chrono::nanoseconds(std::stoll(ns->second)))),
               v->second};
    } catch (const std::exception&) {
    }
  }
}

void PendingTimes::store_locked(const ItemIdentifier& id, const Kept& k) {
  kept_[id] = k;
  if (journal_) journal_->put(std::string(kPrefix) + id, {{"ns", ns_text(k.mtime)}, {"version", k.version}});
}

void PendingTimes::set(const ItemIdentifier& id, SystemTime mtime, const std::string& version) {
  std::lock_guard lock(mu_);
  store_locked(id, Kept{mtime, version});
}

void PendingTimes::landed(const ItemIdentifier& id, const std::string& version) {
  std::lock_guard lock(mu_);
  auto it = kept_.find(id);
  if (it == kept_.end() || !it->second.version.empty()) return;
  store_locked(id, Kept{it->second.mtime, version});
}

void PendingTimes::rekey(const ItemIdentifier& from, const ItemIdentifier& to) {
  std::lock_guard lock(mu_);
  auto it = kept_.find(from);
  if (it == kept_.end()) return;
  Kept k = it->second;
  kept_.erase(it);
  if (journal_) journal_->erase(std::string(kPrefix) + from);
  store_locked(to, k);
}

void PendingTimes::erase(const ItemIdentifier& id) {
  std::lock_guard lock(mu_);
  if (kept_.erase(id) && journal_) journal_->erase(std::string(kPrefix) + id);
}

std::optional<SystemTime> PendingTimes::get(const Item& item) {
  std::lock_guard lock(mu_);
  auto it = kept_.find(item.identifier);
  if (it == kept_.end()) return std::nullopt;
  if (it->second.version.empty() || it->second.version == item.version.content) return it->second.mtime;
  kept_.erase(it);
  if (journal_) journal_->erase(std::string(kPrefix) + item.identifier);
  return std::nullopt;
}

std::size_t PendingTimes::size() const {
  std::lock_guard lock(mu_);
  return kept_.size();
}

}  // namespace vellora::platform::fp::fuse
