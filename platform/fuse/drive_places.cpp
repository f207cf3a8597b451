// The Drive: items by their place in the drive ("a/b.txt"), which is how a
// pending upload is found again after a restart (the extension may have
// lost identifiers it made just before a crash), and where a copy that
// cannot be sent is kept for the user.
#include <cerrno>
#include <vector>

#include "platform/fuse/drive.h"
#include "platform/fuse/drive_util.h"
#include "platform/fuse/recovery.h"
#include "src/base/util.h"

namespace vellora::platform::fp::fuse {

std::string Drive::place_locked(Ino dir) {
  std::vector<const std::string*> names;
  // Bounded: a table that lost a link never loops.
  for (int depth = 0; dir != kRootIno && depth < 4096; ++depth) {
    const Node* n = table_.find(dir);
    if (!n) break;
    names.push_back(&n->name);
    dir = n->parent;
  }
  std::string out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!out.empty()) out += '/';
    out += **it;
  }
  return out;
}

std::string Drive::place(Ino dir) {
  std::lock_guard lock(mu_);
  return place_locked(dir);
}

std::expected<Ino, int> Drive::folder_at(const std::string& place, std::stop_token stop) {
  Ino dir = kRootIno;
  std::size_t start = 0;
  while (start < place.size()) {
    auto end = place.find('/', start);
    if (end == std::string::npos) end = place.size();
    if (end > start) {
      auto next = child(dir, place.substr(start, end - start), stop);
      if (!next) return std::unexpected(next.error());
      auto n = node_copy(*next);
      if (!n) return std::unexpected(n.error());
      if (!is_folder(n->item)) return std::unexpected(ENOTDIR);
      dir = *next;
    }
    start = end + 1;
  }
  return dir;
}

void Drive::moved_folder(Ino folder, const std::string& from, const std::string& to) {
  const auto files = files_.all();
  {
    // Only what is in the folder follows it. A file whose own folder went
    // at the origin is in no other folder made or renamed to that place
    // since (whose listing never showed it): it stays at its place, looked
    // for there once. A folder the table does not know goes by its place.
    std::lock_guard lock(mu_);
    auto inside = [&](const ItemIdentifier& parent) {
      Ino dir = table_.ino_of(parent);
      if (!dir) return true;
      // Bounded: a table that lost a link never loops.
      for (int depth = 0; dir && dir != kRootIno && depth < 4096; ++depth) {
        if (dir == folder) return true;
        const Node* n = table_.find(dir);
        if (!n) return true;
        dir = n->parent;
      }
      return false;
    };
    for (const auto& [id, f] : files) f->folder_moved(from, to, inside);
  }
  asides_follow(from, to, FolderMove::moved);
}

fs::path Drive::recovery_root() const {
  return options_.recovery_root.empty() ? default_recovery_root() : options_.recovery_root;
}

bool Drive::keep_for_user(const fs::path& copy, const std::string& place, const std::string& reason) {
  auto kept = keep_recovered(recovery_root(), copy, domain_.display_name, place, reason);
  if (!kept) {
    util::log("drive: \"" + place + "\" could not be kept for the user (" + util::os_error(kept.error()) +
              "); it stays in the store");
    return false;
  }
  return true;
}

bool Drive::give_up(const std::shared_ptr<OpenFile>& f, const std::string& reason) {
  // Opened again meanwhile: tried again after its close.
  if (!f->keep_for_user([&](const fs::path& copy, const std::string& place) {
        return keep_for_user(copy, place, reason);
      }))
    return false;
  {
    // It leaves the view in the step that ends it as an upload: nothing
    // shows it settled while it still stands in its folder.
    std::lock_guard lock(mu_);
    auto given = f->give_up();
    if (!given) return false;  // the copy kept stays a spare
    // A file the origin never had leaves the view; one it has shows its
    // contents there again.
    if (given->is_new) {
      table_.unpend(given->parent_id, given->name);
      // Listed again: a file the origin has under that name shows.
      if (Ino dir = table_.ino_of(given->parent_id)) table_.drop_listing(dir);
    }
    if (Node* n = given->ino ? table_.find(given->ino) : nullptr) {
      if (given->is_new) {
        table_.remove_child(n->parent, given->name);
        n->unlinked = true;
      } else {
        n->heard = {};
      }
    }
  }
  times_->erase(f->id());
  retire(f);
  return true;
}

}  // namespace vellora::platform::fp::fuse
