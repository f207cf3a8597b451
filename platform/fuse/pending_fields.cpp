#include "platform/fuse/pending_fields.h"

namespace vellora::platform::fp::fuse {

namespace {
constexpr std::string_view kPrefix = "time:";

std::string ns_text(SystemTime t) {
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

SystemTime time_of_ns(const std::string& text) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(std::stoll(text))));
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
      Kept k{KeptTimes{time_of_ns(ns->second), std::nullopt}, v->second};
      if (auto a = f.find("atime"); a != f.end()) k.times.atime = time_of_ns(a->second);
      k.any_version = f.contains("folder");
      kept_[key.substr(kPrefix.size())] = k;
    } catch (const std::exception&) {
    }
  }
}

int PendingTimes::store_locked(const ItemIdentifier& id, const Kept& k) {
  auto it = kept_.find(id);
  const bool was_journaled = it != kept_.end() && it->second.journaled;
  if (journal_ && k.journaled) {
    Fields f{{"ns", ns_text(k.times.mtime)}, {"version", k.version}};
    if (k.times.atime) f["atime"] = ns_text(*k.times.atime);
    if (k.any_version) f["folder"] = "1";
    // Not in the journal (a full disk): not kept at all, what was stands.
    if (int err = journal_->put(std::string(kPrefix) + id, f)) return err;
  } else if (journal_ && was_journaled) {
    journal_->erase(std::string(kPrefix) + id);
  }
  kept_[id] = k;
  return 0;
}

void PendingTimes::erase_locked(std::map<ItemIdentifier, Kept>::iterator it) {
  if (it->second.journaled && journal_) journal_->erase(std::string(kPrefix) + it->first);
  kept_.erase(it);
}

int PendingTimes::set(const ItemIdentifier& id, const KeptTimes& times, const std::string& version) {
  std::lock_guard lock(mu_);
  return store_locked(id, Kept{times, version});
}

int PendingTimes::set_folder(const ItemIdentifier& id, const KeptTimes& times) {
  std::lock_guard lock(mu_);
  return store_locked(id, Kept{times, {}, true});
}

void PendingTimes::landed(const ItemIdentifier& id, const std::string& version,
                          std::optional<SystemTime> written) {
  std::lock_guard lock(mu_);
  auto it = kept_.find(id);
  if (it != kept_.end() && it->second.version.empty() && !it->second.any_version) {
    Kept k = it->second;
    k.version = version;
    store_locked(id, k);
  } else if (written) {
    store_locked(id, Kept{KeptTimes{*written, std::nullopt}, version, false, false});
  }
}

void PendingTimes::rekey(const ItemIdentifier& from, const ItemIdentifier& to) {
  std::lock_guard lock(mu_);
  auto it = kept_.find(from);
  if (it == kept_.end() || from == to) return;
  const Kept k = it->second;
  // Under the new identifier first: a full disk leaves them where they were.
  if (store_locked(to, k) == 0) erase_locked(kept_.find(from));
}

void PendingTimes::moved(const ItemIdentifier& from, const std::string& was, const Item& now) {
  std::lock_guard lock(mu_);
  auto it = kept_.find(from);
  if (it == kept_.end()) return;
  Kept k = it->second;
  if (!k.any_version && !k.version.empty() && k.version == was) k.version = now.version.content;
  if (from == now.identifier && k.version == it->second.version) return;
  // Under the new key first: a full disk leaves them where they were.
  if (store_locked(now.identifier, k) == 0 && from != now.identifier) erase_locked(kept_.find(from));
}

void PendingTimes::erase(const ItemIdentifier& id) {
  std::lock_guard lock(mu_);
  if (auto it = kept_.find(id); it != kept_.end()) erase_locked(it);
}

std::optional<KeptTimes> PendingTimes::get(const Item& item) {
  std::lock_guard lock(mu_);
  auto it = kept_.find(item.identifier);
  if (it == kept_.end()) return std::nullopt;
  const Kept& k = it->second;
  if (k.any_version || k.version.empty() || k.version == item.version.content) return k.times;
  erase_locked(it);
  return std::nullopt;
}

std::size_t PendingTimes::size() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [id, k] : kept_) n += k.journaled ? 1 : 0;
  return n;
}

}  // namespace vellora::platform::fp::fuse
