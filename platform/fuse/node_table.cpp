/*
 * Gives the drive's items inode numbers and keeps folder listings, merging what the origin lists
 * with what changed here meanwhile. An enumeration runs between join_listing() and
 * finish_listing(); in that span put_child() and remove_child() leave touches, which install()
 * lays over the origin's answer, followed by the pending entries. So install() has to come before
 * finish_listing(), which discards the touches. Per-folder generations order local changes against
 * enumerations. Nothing here takes a lock: callers must serialise their calls.
 */
#include "platform/fuse/node_table.h"

#include <cerrno>

#include "src/base/text.h"

namespace vellora::platform::fp::fuse {

bool is_folder(const Item& item) { return item.content_type == kTypeFolder; }

bool is_plain_name(std::string_view name) {
  // The length is counted in bytes, so a name in a multi-byte script reaches the limit with fewer
  // characters.
  return !name.empty() && name != "." && name != ".." && name.size() <= kNameMax &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

int new_name_error(std::string_view name) {
  if (name.size() > kNameMax) return ENAMETOOLONG;
  return text::is_valid_utf8(name) ? 0 : EILSEQ;
}

NodeTable::NodeTable(Item root) {
  Node n;
  n.id = root.identifier;
  n.parent = kRootIno;
  n.name = root.filename;
  n.item = std::move(root);
  // This lookup is never given back, as forget() refuses the root, so close() cannot bring the
  // root to zero either.
  n.lookups = 1;
  by_id_.emplace(n.id, kRootIno);
  nodes_.emplace(kRootIno, std::move(n));
}

Node* NodeTable::find(Ino ino) {
  auto it = nodes_.find(ino);
  return it == nodes_.end() ? nullptr : &it->second;
}

Ino NodeTable::ino_of(const ItemIdentifier& id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? 0 : it->second;
}

// A known identifier keeps its number, lookups and opens; the item, place and name are renewed.
// The lookup itself is not counted here.
Ino NodeTable::note(const Item& item, Ino parent, Clock::time_point now) {
  Ino ino = ino_of(item.identifier);
  if (!ino) {
    ino = next_ino_++;
    by_id_.emplace(item.identifier, ino);
    nodes_[ino].id = item.identifier;
  }
  Node& n = nodes_[ino];
  n.item = item;
  n.parent = parent;
  n.name = item.filename;
  n.heard = now;
  return ino;
}

// Answers true only when the node is gone. A count above what is held stops at zero (3 held, 5
// forgotten: 0), and an open node stays until close() finishes the job.
bool NodeTable::forget(Ino ino, std::uint64_t count) {
  auto it = nodes_.find(ino);
  if (it == nodes_.end() || ino == kRootIno) return false;
  Node& n = it->second;
  n.lookups = n.lookups > count ? n.lookups - count : 0;
  if (n.lookups > 0 || n.opens > 0) return false;
  // After a rekey() the identifier may belong to another node, whose entry must survive.
  if (auto id = by_id_.find(n.id); id != by_id_.end() && id->second == ino) by_id_.erase(id);
  listings_.erase(ino);
  generations_.erase(ino);
  touched_.erase(ino);
  dropped_.erase(ino);
  reidentify_.erase(ino);
  nodes_.erase(it);
  return true;
}

void NodeTable::open(Ino ino) {
  if (Node* n = find(ino)) ++n->opens;
}

void NodeTable::close(Ino ino) {
  Node* n = find(ino);
  if (!n) return;
  if (n->opens > 0) --n->opens;
  // Completes a forget() that came while the node was still open.
  if (n->opens == 0 && n->lookups == 0) forget(ino, 0);
}

void NodeTable::rekey(Ino ino, const ItemIdentifier& id) {
  Node* n = find(ino);
  if (!n || n->id == id) return;
  if (auto old = by_id_.find(n->id); old != by_id_.end() && old->second == ino) by_id_.erase(old);
  // What is pending in a folder stays with the folder.
  if (auto p = pending_.extract(n->id)) {
    // The pending items name their folder by identifier, so they must follow the change too.
    for (auto& [name, item] : p.mapped())
      if (item) item->parent_identifier = id;
    p.key() = id;
    pending_.insert(std::move(p));
  }
  n->id = id;
  // Overwrites: if another node had this identifier, lookups by it now lead here.
  by_id_[id] = ino;
}

const Listing* NodeTable::listing(Ino dir, Clock::time_point fresh_after) const {
  auto it = listings_.find(dir);
  if (it == listings_.end() || !it->second.complete || it->second.at < fresh_after) return nullptr;
  return &it->second;
}

// A null answer with `known` set means the name is not there; with `known` unset there is no fresh
// listing to tell from.
const Item* NodeTable::child(Ino dir, const std::string& name, Clock::time_point fresh_after,
                             bool* known) const {
  *known = false;
  const Listing* l = listing(dir, fresh_after);
  if (!l) return nullptr;
  *known = true;
  auto it = l->children.find(name);
  return it == l->children.end() ? nullptr : &it->second;
}

std::uint64_t NodeTable::generation(Ino dir) const {
  auto it = generations_.find(dir);
  return it == generations_.end() ? 0 : it->second;
}

// False means nothing was installed: the folder is forgotten, or its listing was dropped after the
// enumeration began. `generation` is the folder's number at that start: begun at 4, a drop makes
// it 5 and the answer is refused; one begun at 5 is taken.
bool NodeTable::install(Ino dir, std::vector<Item> items, std::uint64_t generation,
                        Clock::time_point asked, std::vector<Rekeyed>* rekeyed) {
  if (!find(dir)) return false;
  if (auto d = dropped_.find(dir); d != dropped_.end() && d->second > generation) return false;
  Listing fresh;
  fresh.children.reserve(items.size());
  const ItemIdentifier& self = nodes_[dir].id;
  for (auto& item : items) {
    // The extension's names are one path piece; anything else is not shown.
    if (!is_plain_name(item.filename) || item.identifier == self) continue;
    // Copied first because the item is moved in the same call. Of two items with one name, the
    // later wins.
    std::string name = item.filename;
    fresh.children.insert_or_assign(std::move(name), std::move(item));
  }
  // Changed here after the enumeration started: as they are here. Older
  // changes were at the origin when it started.
  if (auto t = touched_.find(dir); t != touched_.end()) {
    for (auto it = t->second.begin(); it != t->second.end();) {
      // For an enumeration begun at 4, a touch numbered 4 or less is already in the answer, while
      // 5 must be laid over it.
      if (it->second.generation <= generation) {
        it = t->second.erase(it);
        continue;
      }
      if (it->second.item)
        fresh.children.insert_or_assign(it->first, *it->second.item);
      else
        fresh.children.erase(it->first);
      ++it;
    }
    if (t->second.empty()) touched_.erase(t);
  }
  // Pending here: shown whatever the origin says.
  if (auto p = pending_.find(self); p != pending_.end())
    for (const auto& [name, item] : p->second) {
      if (item)
        fresh.children.insert_or_assign(name, *item);
      else
        fresh.children.erase(name);
    }
  // The time of asking, not of the answer: the contents may be as old as that.
  fresh.at = asked;
  fresh.generation = this->generation(dir);
  fresh.complete = true;
  // Done once per reidentify(): nodes keep their inode numbers and take the identifiers now listed
  // under their names.
  if (reidentify_.erase(dir)) {
    // Known children by name, and the identifiers the origin lists now.
    std::unordered_map<std::string, Ino> here;
    for (const auto& [ino, n] : nodes_) {
      if (n.parent != dir || ino == dir || ino == kRootIno || n.unlinked) continue;
      // Two of one name (one the origin removed, still remembered, and one
      // moved here since): the one heard of last is the one there now.
      auto [h, fresh] = here.try_emplace(n.name, ino);
      if (!fresh && n.heard > nodes_.at(h->second).heard) h->second = ino;
    }
    std::unordered_map<ItemIdentifier, bool> listed;
    for (const auto& [name, item] : fresh.children) listed.emplace(item.identifier, true);
    for (const auto& [name, item] : fresh.children) {
      auto h = here.find(name);
      if (h == here.end() || ino_of(item.identifier)) continue;
      Node& n = nodes_[h->second];
      // A node whose old identifier is still listed was renamed, not given a new one. If "a" was
      // id1 and the origin now lists id1 as "b" and id2 as "a", id2 is another item and must not
      // take over the node.
      if (n.id.starts_with(kLocalIdPrefix) || listed.contains(n.id) || is_folder(n.item) != is_folder(item))
        continue;
      const ItemIdentifier old = n.id;
      rekey(h->second, item.identifier);
      // Its children's identifiers went with its own.
      if (is_folder(item)) {
        // Works down one level at a time: the subfolder's own children are matched when it is next
        // installed.
        reidentify_[h->second] = true;
        drop_listing(h->second);
      }
      if (rekeyed) rekeyed->push_back({h->second, old, item.identifier});
    }
  }
  // Known nodes take the listed item (a rename elsewhere shows at once).
  for (const auto& [name, item] : fresh.children)
    if (Ino ino = ino_of(item.identifier); ino && ino != kRootIno) {
      // Comes after the rekeying, so nodes with new identifiers are found here as well.
      Node& n = nodes_[ino];
      n.item = item;
      n.parent = dir;
      n.name = name;
      n.heard = asked;
    }
  listings_[dir] = std::move(fresh);
  return true;
}

// The generation rises even when no listing is kept. None is begun here, since it would hold a
// single child and pass for the whole folder.
void NodeTable::put_child(Ino dir, const Item& item) {
  const auto g = ++generations_[dir];
  // Remembered only while an enumeration runs: a later one sees the change.
  if (listing_waiters_.contains(dir)) touched_[dir][item.filename] = Touch{g, item};
  if (auto it = listings_.find(dir); it != listings_.end())
    it->second.children.insert_or_assign(item.filename, item);
}

void NodeTable::remove_child(Ino dir, const std::string& name) {
  const auto g = ++generations_[dir];
  if (listing_waiters_.contains(dir)) touched_[dir][name] = Touch{g, std::nullopt};
  if (auto it = listings_.find(dir); it != listings_.end()) it->second.children.erase(name);
}

void NodeTable::drop_listing(Ino dir) {
  // Enumerations already running will be refused by install(), so their touches are of no more
  // use.
  dropped_[dir] = ++generations_[dir];
  touched_.erase(dir);
  listings_.erase(dir);
}

std::vector<std::pair<Ino, std::string>> NodeTable::remove_listed(const std::vector<ItemIdentifier>& ids) {
  std::vector<std::pair<Ino, std::string>> out;
  if (ids.empty()) return out;
  std::unordered_map<ItemIdentifier, bool> gone;
  for (const auto& id : ids) gone.emplace(id, true);
  for (auto& [dir, listing] : listings_)
    for (auto it = listing.children.begin(); it != listing.children.end();) {
      if (gone.contains(it->second.identifier)) {
        out.emplace_back(dir, it->first);
        it = listing.children.erase(it);
        // The kept listing stays usable without the entry, but a running enumeration might bring
        // it back, so it is refused.
        dropped_[dir] = ++generations_[dir];
      } else {
        ++it;
      }
    }
  return out;
}

void NodeTable::drop_listings_holding(const std::vector<ItemIdentifier>& ids) {
  if (ids.empty()) return;
  std::unordered_map<ItemIdentifier, bool> wanted;
  for (const auto& id : ids) wanted.emplace(id, true);
  std::vector<Ino> holding;
  for (const auto& [dir, listing] : listings_)
    for (const auto& [name, item] : listing.children)
      if (wanted.contains(item.identifier)) {
        holding.push_back(dir);
        break;
      }
  // Dropped in a second pass, as drop_listing() erases from the map walked above.
  for (Ino dir : holding) drop_listing(dir);
}

// An empty `item` hides the name. A folder without an inode yet gets just the pending entry, which
// install() applies later. `name` must equal the item's filename, under which put_child() files
// it.
void NodeTable::pend(const ItemIdentifier& folder, const std::string& name, std::optional<Item> item) {
  if (Ino dir = ino_of(folder)) {
    if (item)
      put_child(dir, *item);
    else
      remove_child(dir, name);
  }
  pending_[folder].insert_or_assign(name, std::move(item));
}

// Ends the override but leaves the kept listing as it is; the next install() shows what the origin
// says.
void NodeTable::unpend(const ItemIdentifier& folder, const std::string& name) {
  auto p = pending_.find(folder);
  if (p == pending_.end()) return;
  p->second.erase(name);
  if (p->second.empty()) pending_.erase(p);
}

bool NodeTable::has_pending(const ItemIdentifier& folder) const {
  auto p = pending_.find(folder);
  if (p == pending_.end()) return false;
  // Hidden names do not count, only items waiting to be shown.
  for (const auto& [name, item] : p->second)
    if (item) return true;
  return false;
}

void NodeTable::note_moved(const ItemIdentifier& id) {
  // A record that no report ever took only costs the old behaviour: bounded.
  if (moved_.size() >= kMovedLimit) moved_.clear();
  moved_.insert_or_assign(id, true);
}

// Taking the record uses it up: a second call for the same move answers false.
bool NodeTable::take_moved(const ItemIdentifier& id) { return moved_.erase(id) > 0; }

void NodeTable::reidentify(Ino dir) {
  if (!find(dir)) return;
  reidentify_[dir] = true;
  drop_listing(dir);
}

// True tells the caller to run the enumeration; later callers just wait for its result.
bool NodeTable::join_listing(Ino dir, Waiter waiter) {
  auto [it, first] = listing_waiters_.try_emplace(dir);
  it->second.push_back(std::move(waiter));
  if (first) ++enumerations_;
  return first;
}

std::vector<NodeTable::Waiter> NodeTable::finish_listing(Ino dir) {
  touched_.erase(dir);
  auto it = listing_waiters_.find(dir);
  if (it == listing_waiters_.end()) return {};
  // Taken out before any waiter is called, so one that asks again starts a new enumeration instead
  // of joining the finished one.
  auto out = std::move(it->second);
  listing_waiters_.erase(it);
  return out;
}

TableCounts NodeTable::counts() const {
  return {nodes_.size(), listings_.size(), enumerations_, listing_copies_};
}

}  // namespace vellora::platform::fp::fuse
