// The open files by item identifier.
#include "platform/fuse/open_file.h"

namespace vellora::platform::fp::fuse {

std::shared_ptr<OpenFile> OpenFiles::find(const ItemIdentifier& id) const {
  std::lock_guard lock(mu_);
  auto it = files_.find(id);
  return it == files_.end() ? nullptr : it->second;
}

std::shared_ptr<OpenFile> OpenFiles::get_or_make(const ItemIdentifier& id, bool* made) {
  std::lock_guard lock(mu_);
  auto& slot = files_[id];
  *made = !slot;
  if (!slot) slot = std::make_shared<OpenFile>(id, &env_);
  return slot;
}

void OpenFiles::rekey(const ItemIdentifier& from, const ItemIdentifier& to) {
  std::lock_guard lock(mu_);
  auto it = files_.find(from);
  if (it == files_.end()) return;
  auto f = it->second;
  files_.erase(it);
  files_[to] = std::move(f);
}

void OpenFiles::remove(const ItemIdentifier& id, const OpenFile* file) {
  std::lock_guard lock(mu_);
  auto it = files_.find(id);
  if (it != files_.end() && it->second.get() == file) files_.erase(it);
}

std::size_t OpenFiles::size() const {
  std::lock_guard lock(mu_);
  return files_.size();
}

std::map<ItemIdentifier, std::shared_ptr<OpenFile>> OpenFiles::all() const {
  std::lock_guard lock(mu_);
  return files_;
}

}  // namespace vellora::platform::fp::fuse
