// The Drive: making, removing and renaming items, and setting attributes.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "platform/fuse/drive.h"
#include "platform/fuse/drive_util.h"
#include "platform/fuse/left_at_origin.h"
#include "platform/fuse/recovery.h"
#include "src/base/util.h"

namespace vellora::platform::fp::fuse {

// ---- changes of names ------------------------------------------------------------

void Drive::unpend_locked(Ino dir, const std::string& name) {
  if (Node* d = table_.find(dir)) table_.unpend(d->id, name);
}

std::expected<std::pair<Handle*, std::pair<Ino, struct stat>>, int> Drive::create(
    Ino parent, const std::string& name, int flags, std::stop_token stop) {
  auto existing = child(parent, name, stop);
  if (existing) {
    if (flags & O_EXCL) return std::unexpected(EEXIST);
    auto h = open_file(*existing, flags | O_RDWR, stop);
    if (!h) return std::unexpected(h.error());
    std::lock_guard lock(mu_);
    table_.count_lookup(*existing);
    Node* n = table_.find(*existing);
    return std::pair{*h, std::pair{*existing, attr_locked(*existing, *n)}};
  }
  if (existing.error() != ENOENT) return std::unexpected(existing.error());
  // A new file lives here until it is closed; the write-back then makes it
  // at the origin once, with its contents.
  Item item;
  item.identifier = std::string(kLocalIdPrefix) + util::uuid_hex();
  item.filename = name;
  item.content_type = content_type_for_extension(extension_of(name));
  item.document_size = 0;
  item.content_modification_date = std::chrono::system_clock::now();
  item.capabilities = kAllowsReading | kAllowsWriting | kAllowsRenaming | kAllowsReparenting |
                      kAllowsDeleting;
  bool made = false;
  auto f = files_.get_or_make(item.identifier, &made);
  std::lock_guard lock(mu_);
  Node* dir = table_.find(parent);
  if (!dir) {
    files_.remove(item.identifier, f.get());
    return std::unexpected(ENOENT);
  }
  item.parent_identifier = dir->id;
  if (int err = f->create({dir->id, place_locked(parent), name, item.content_type, ""})) {
    files_.remove(item.identifier, f.get());
    return std::unexpected(err);
  }
  Ino ino = table_.note(item, parent, Clock::now());
  f->shown_as(ino);
  // Shown in its folder until its upload makes it at the origin.
  table_.pend(dir->id, name, f->overlay_entry().value_or(item));
  table_.count_lookup(ino);
  table_.open(ino);
  touch(parent);
  return std::pair{new Handle{ino, f, true}, std::pair{ino, attr_locked(ino, *table_.find(ino))}};
}

std::expected<std::pair<Ino, struct stat>, int> Drive::mkdir(Ino parent, const std::string& name,
                                                            std::stop_token stop) {
  auto existing = child(parent, name, stop);
  if (existing) return std::unexpected(EEXIST);
  if (existing.error() != ENOENT) return std::unexpected(existing.error());
  auto dir = node_copy(parent);
  if (!dir) return std::unexpected(dir.error());
  ItemTemplate t;
  t.identifier = std::string(kLocalIdPrefix) + util::uuid_hex();
  t.parent_identifier = dir->id;
  t.filename = name;
  t.content_type = std::string(kTypeFolder);
  auto got = ask<ItemAnswer>(stop, [&](auto done) {
    return extension_->create_item(t, kFieldFilename, std::nullopt, 0,
                                   [done](std::optional<Item> item, ItemFields, bool, std::optional<Error> e) {
                                     done(ItemAnswer{std::move(item), e});
                                   });
  });
  if (!got) return std::unexpected(EINTR);
  if (!got->item) return std::unexpected(errno_or(got->error));
  std::lock_guard lock(mu_);
  Ino ino = table_.note(*got->item, parent, Clock::now());
  table_.put_child(parent, *got->item);
  table_.count_lookup(ino);
  // No listing is taken for granted: the answer may be a folder the origin
  // already had (the listing here was older), with everything in it.
  touch(parent);
  touch(ino);  // made now, whatever the origin's clock says
  return std::pair{ino, attr_locked(ino, *table_.find(ino))};
}

std::expected<Item, int> Drive::modify(const Item& item, ItemFields fields, std::stop_token stop) {
  auto got = ask<ItemAnswer>(stop, [&](auto done) {
    return extension_->modify_item(item, item.version, fields, std::nullopt, 0,
                                   [done](std::optional<Item> i, ItemFields, bool, std::optional<Error> e) {
                                     done(ItemAnswer{std::move(i), e});
                                   });
  });
  if (!got) return std::unexpected(EINTR);
  if (!got->item) return std::unexpected(errno_or(got->error));
  return *got->item;
}

int Drive::remove_at_origin(const Item& item, std::stop_token stop) {
  auto got = ask<std::optional<Error>>(stop, [&](auto done) {
    return extension_->delete_item(item.identifier, item.version, DeleteItemOptions{false},
                                   [done](std::optional<Error> e) { done(e); });
  });
  if (!got) return EINTR;
  return *got ? errno_of(**got) : 0;
}

std::optional<std::pair<Node, WriteBack::Hold>> Drive::held_node(Ino ino, std::stop_token stop) {
  // An upload that lands meanwhile gives the node the origin's identifier:
  // the file held is the one the node names once held.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto n = node_copy(ino);
    if (!n) return std::nullopt;
    auto f = files_.find(n->id);
    auto hold = write_back_->hold(f, stop);
    if (!hold) return std::nullopt;
    auto now = node_copy(ino);
    if (!now) return std::nullopt;
    if (now->id == n->id || files_.find(now->id) == f) return std::pair{std::move(*now), std::move(*hold)};
  }
  return std::nullopt;
}

int Drive::unlink(Ino parent, const std::string& name, bool folder, std::stop_token stop) {
  auto ino = child(parent, name, stop);
  if (!ino) return ino.error();
  {
    auto n = node_copy(*ino);
    if (!n) return n.error();
    if (folder && !is_folder(n->item)) return ENOTDIR;
    if (!folder && is_folder(n->item)) return EISDIR;
    if (folder) {
      // A file made in it and not yet sent is a child the origin cannot see.
      std::lock_guard lock(mu_);
      if (table_.has_pending(n->id)) return ENOTEMPTY;
    }
  }
  // A file a rename left at the origin in the folder goes first, or the
  // folder is not empty there.
  if (folder) settle_asides_due();
  // The removal takes its turn: the upload in flight ends first and none
  // starts after it, so nothing sent lands over the removal (nor makes the
  // file, or its folder, again).
  auto held = held_node(*ino, stop);
  if (!held) return stop.stop_requested() ? EINTR : ENOENT;
  const Node& n = held->first;
  auto f = files_.find(n.id);
  const bool local_only = f && f->is_new();
  if (!local_only)
    if (int err = remove_at_origin(n.item, stop)) return err;
  if (f) f->drop();
  held->second.reset();
  times_->erase(n.id);
  {
    std::lock_guard lock(mu_);
    if (local_only) unpend_locked(parent, name);
    table_.remove_child(parent, name);
    if (Node* node = table_.find(*ino)) node->unlinked = true;
    touch(parent);
  }
  if (f) retire(f);
  return 0;
}

void Drive::drop_replaced(const ItemIdentifier& id) {
  auto f = files_.find(id);
  if (!f) return;
  f->drop();
  files_.remove(id, f.get());
  retire(f);
}

void Drive::replaced_by(Ino from, const Node& src, Ino parent, const std::string& name, Ino target,
                        const Node& dst, Ino newparent, const Item& item, const std::optional<KeptTimes>& kept_time) {
  times_->erase(src.id);
  times_->erase(dst.id);
  if (kept_time) times_->set(item.identifier, *kept_time, item.version.content);
  std::lock_guard lock(mu_);
  table_.remove_child(parent, name);
  if (Node* n = table_.find(target)) n->unlinked = true;
  // The moved inode is the replaced item now.
  table_.rekey(from, item.identifier);
  table_.note(item, newparent, Clock::now());
  table_.put_child(newparent, item);
  touch(parent);
  touch(newparent);
  note_change(from);
}

std::optional<int> Drive::replace_contents(Ino from, const Node& src, Ino parent, const std::string& name,
                                          Ino target, const Node& dst, Ino newparent, std::stop_token stop) {
  // A new file not yet sent (an editor's or rsync's temporary file): its
  // contents become an unsent change of the file it replaces, which keeps
  // its identity; nothing is asked of the origin now. Both are held, so
  // the replaced file's upload in flight has ended: these contents land
  // after it.
  if (auto f = files_.find(src.id); f && f->is_new() && !f->unlinked() && !f->uploading_now()) {
    {
      drop_replaced(dst.id);
      const ItemMeta of{dst.item.parent_identifier, place(newparent), dst.item.filename, "",
                        dst.item.version.content};
      if (!f->take_place(dst.id, of)) return std::nullopt;
      files_.rekey(src.id, dst.id);
      times_->erase(dst.id);
      times_->rekey(src.id, dst.id);
      std::lock_guard table_lock(mu_);
      unpend_locked(parent, name);
      table_.remove_child(parent, name);
      if (Node* n = table_.find(target)) n->unlinked = true;
      table_.rekey(from, dst.id);
      Item item = dst.item;
      table_.note(item, newparent, Clock::now());
      table_.put_child(newparent, item);
      touch(parent);
      touch(newparent);
      note_change(from);
      return 0;
    }
  }
  if (auto done = move_over(from, src, parent, name, target, dst, newparent, stop)) return done;
  // The source's contents as of now, copied aside: from its open file when
  // nobody has it open and nothing of it is unsent, else from the store.
  const fs::path copy = store_->new_work_file();
  if (auto f = files_.find(src.id)) {
    if (!f->copy_clean_to(copy)) return std::nullopt;
  } else {
    fs::path held;
    const std::string key = replica_key(src.item);
    switch (store_->acquire(key, stop, &held)) {
      case ReplicaStore::Turn::stopped: return EINTR;
      case ReplicaStore::Turn::fetch: store_->fetched(key, key, std::nullopt, false); return std::nullopt;
      case ReplicaStore::Turn::held: break;
    }
    const int err = copy_into(held, copy);
    store_->release(key);
    if (err) return std::nullopt;
  }
  auto kept_time = times_->get(src.item);
  // The journal names the moved file first: a start after a kill removes
  // it at the origin once the replaced file has its contents (a version
  // other than the one replaced), and forgets it when that did not land.
  std::string gone_key;
  Fields record;
  if (!src.id.starts_with(kLocalIdPrefix)) {
    gone_key = std::string(kGoneKey) + util::uuid_hex();
    own_aside(gone_key);
    record = Fields{{"path", place(newparent)},           {"name", dst.item.filename},
                        {"replaced", dst.item.version.content}, {"from_path", place(parent)},
                        {"from", name},                         {"id", src.id},
                        {"version", src.item.version.content}};
    // What it holds tells it at its name should the origin name it anew.
    if (auto digest = digest_of_file(copy, stop)) record["sent"] = sends_field({*digest});
    if (int err = journal_->put(gone_key, record)) {
      leave_aside(gone_key, false);
      std::error_code ec;
      fs::remove(copy, ec);
      return err;
    }
  }
  auto got = ask<ItemAnswer>(stop, [&](auto done) {
    return extension_->modify_item(dst.item, dst.item.version, kFieldContents, copy, 0,
                                   [done](std::optional<Item> i, ItemFields, bool, std::optional<Error> e) {
                                     done(ItemAnswer{std::move(i), e});
                                   });
  });
  std::error_code ec;
  if (!got || !got->item) {
    fs::remove(copy, ec);
    // Cut short, the contents may have landed all the same.
    if (!gone_key.empty()) leave_aside(gone_key, !got || journal_->erase(gone_key) != 0);
    return !got ? EINTR : errno_or(got->error);
  }
  const Item item = *got->item;
  // The replaced file's unsent contents are out of the journal before the
  // moved file goes at the origin: a restart never sends them over the
  // contents that now stand for both.
  drop_replaced(dst.id);
  // The name that is gone goes before the answer: the program may make it
  // again at once (an editor's next save), and a late removal would take
  // the new file.
  if (!gone_key.empty()) {
    if (int err = remove_at_origin(src.item, stop)) {
      util::log("drive: \"" + name + "\" stays at the origin after it replaced another file (" +
                util::os_error(err) + "); it goes at the next change pass or start");
      // The contents landed: it goes whatever becomes of the replaced file.
      record["landed"] = "1";
      (void)journal_->put(gone_key, record);
      leave_aside(gone_key, true);
    } else {
      leave_aside(gone_key, journal_->erase(gone_key) != 0);
    }
  }
  drop_replaced(src.id);
  // What was sent is the new version's contents: read back without a fetch.
  store_->adopt(replica_key(item), copy);
  replaced_by(from, src, parent, name, target, dst, newparent, item, kept_time);
  return 0;
}

std::optional<int> Drive::move_over(Ino from, const Node& src, Ino parent, const std::string& name, Ino target,
                                   const Node& dst, Ino newparent, std::stop_token stop) {
  // Only what the origin has is moved (an editor's temporary file once its
  // fsync or close landed), and only over a file with nothing unsent: no
  // journal record stands for either, so a kill at any step leaves the
  // origin as before the move or after it.
  if (src.id.starts_with(kLocalIdPrefix)) return std::nullopt;
  auto settled = [](const std::shared_ptr<OpenFile>& f, bool moved) { return !f || f->settled(moved); };
  auto src_file = files_.find(src.id);
  if (!settled(src_file, true) || !settled(files_.find(dst.id), false)) return std::nullopt;
  // The moved contents, copied aside when they are here, become the
  // replaced file's replica: read back without a fetch.
  std::optional<fs::path> copy;
  if (src_file) {
    copy = store_->new_work_file();
    if (!src_file->copy_clean_to(*copy)) copy.reset();
  } else {
    fs::path held;
    const std::string key = replica_key(src.item);
    switch (store_->acquire(key, stop, &held)) {
      case ReplicaStore::Turn::stopped: return EINTR;
      case ReplicaStore::Turn::fetch: store_->fetched(key, key, std::nullopt, false); break;
      case ReplicaStore::Turn::held:
        copy = store_->new_work_file();
        if (copy_into(held, *copy) != 0) copy.reset();
        store_->release(key);
        break;
    }
  }
  auto drop_copy = [&] {
    std::error_code ec;
    if (copy) fs::remove(*copy, ec);
  };
  Item moving = src.item;
  ItemFields fields = 0;
  if (moving.filename != dst.item.filename) fields |= kFieldFilename;
  if (moving.parent_identifier != dst.item.parent_identifier) fields |= kFieldParentItemIdentifier;
  moving.filename = dst.item.filename;
  moving.parent_identifier = dst.item.parent_identifier;
  auto kept_time = times_->get(src.item);
  auto got = ask<ItemAnswer>(stop, [&](auto done) {
    return extension_->modify_item(moving, moving.version, fields, std::nullopt, kModifyItemReplacing,
                                   [done](std::optional<Item> i, ItemFields, bool, std::optional<Error> e) {
                                     done(ItemAnswer{std::move(i), e});
                                   });
  });
  if (!got || !got->item) {
    drop_copy();
    return !got ? EINTR : errno_or(got->error);
  }
  // The answer is the replaced file, its identifier kept.
  const Item item = *got->item;
  drop_replaced(dst.id);
  drop_replaced(src.id);
  if (copy) store_->adopt(replica_key(item), *copy);
  replaced_by(from, src, parent, name, target, dst, newparent, item, kept_time);
  return 0;
}

int Drive::rename(Ino parent, const std::string& name, Ino newparent, const std::string& newname,
                  unsigned flags, std::stop_token stop) {
  constexpr unsigned kNoReplace = 1, kExchange = 2;  // RENAME_NOREPLACE, RENAME_EXCHANGE
  if (flags & kExchange) return EINVAL;
  // What an earlier rename left halfway is settled first: a file it left
  // at the origin may stand at the name this one moves to.
  settle_asides_due();
  if (int bad = new_name_error(newname)) return bad;
  auto from = child(parent, name, stop);
  if (!from) return from.error();
  auto to_dir = node_copy(newparent);
  if (!to_dir) return to_dir.error();
  if (!is_folder(to_dir->item)) return ENOTDIR;
  auto target = child(newparent, newname, stop);
  if (!target && target.error() != ENOENT) return target.error();
  if (target && *target == *from) return 0;
  if (target && (flags & kNoReplace)) return EEXIST;

  // The rename takes its turn with both files' uploads: one in flight ends
  // first (so it never lands under the old name after the move, nor over
  // the save that replaces it) and none starts until the names are done;
  // the newest contents go after, under the new name.
  auto src_held = held_node(*from, stop);
  if (!src_held) return stop.stop_requested() ? EINTR : ENOENT;
  Node src = src_held->first;
  std::optional<std::pair<Node, WriteBack::Hold>> dst_held;
  if (target) {
    dst_held = held_node(*target, stop);
    if (!dst_held) return stop.stop_requested() ? EINTR : ENOENT;
  }
  std::optional<Node> dst;
  if (dst_held) dst = dst_held->first;
  std::optional<ItemIdentifier> new_target;
  const bool moving_folder = is_folder(src.item);
  const std::string old_place = moving_folder ? place_of(place(parent), name) : std::string();

  if (dst) {
    if (is_folder(dst->item) && !is_folder(src.item)) return EISDIR;
    if (!is_folder(dst->item) && is_folder(src.item)) return ENOTDIR;
    if (is_folder(dst->item)) {
      auto kids = list(*target, stop);
      if (!kids) return kids.error();
      if (!kids->empty()) return ENOTEMPTY;
    }
    // A file the origin never had is only replaced here (also one given up
    // to the recovery folder while the rename waited for its upload); its
    // record stands for it until the move is done, and it stays held so
    // no upload makes it meanwhile.
    auto dst_file = files_.find(dst->id);
    if (dst_file ? dst_file->is_new() : dst->id.starts_with(kLocalIdPrefix)) {
      new_target = dst->id;
      dst.reset();
    }
  }
  auto drop_new_target = [&] {
    if (!new_target) return;
    drop_replaced(*new_target);
    times_->erase(*new_target);
    std::lock_guard lock(mu_);
    // Its overlay entry goes with it, or it would hide what moves here.
    table_.unpend(to_dir->id, newname);
    table_.remove_child(newparent, newname);
    if (Node* n = table_.find(*target)) n->unlinked = true;
    new_target.reset();
  };

  // A new file a program is still writing replaces a file of the origin:
  // nothing closed stands for the name yet, so the replaced file goes at
  // the origin now (a kill then leaves the writer's copy in the recovery
  // folder, never the replaced file back under the name), and the new
  // file moves here only.
  if (dst && !is_folder(dst->item) && !is_folder(src.item)) {
    auto src_file = files_.find(src.id);
    if (src_file && src_file->written_new()) {
      if (int err = remove_at_origin(dst->item, stop)) return err;
      drop_replaced(dst->id);
      times_->erase(dst->id);
      {
        std::lock_guard lock(mu_);
        table_.remove_child(newparent, newname);
        if (Node* n = table_.find(*target)) n->unlinked = true;
      }
      dst.reset();
      dst_held.reset();
    }
  }

  // A new file not yet sent moves here only: its upload makes it under the
  // new name (rsync and cp write a temporary name, then rename).
  if (!dst) {
    std::optional<Item> entry;
    if (auto f = files_.find(src.id); f && f->is_new()) {
      // Nothing is asked of the origin: the replaced new file goes first.
      drop_new_target();
      auto moved = f->moved_unsent(to_dir->id, place(newparent), newname);
      if (moved && *moved) return *moved;
      if (moved) entry = f->overlay_entry();
    }
    if (entry) {
      Item moved = src.item;
      moved.filename = newname;
      moved.parent_identifier = to_dir->id;
      std::lock_guard lock(mu_);
      unpend_locked(parent, name);
      table_.remove_child(parent, name);
      table_.note(moved, newparent, Clock::now());
      table_.pend(to_dir->id, newname, *entry);
      touch(parent);
      touch(newparent);
      note_change(*from);
      return 0;
    }
  }

  // A file replacing another (an editor's save): when its contents are here,
  // they go to the file being replaced, which keeps its identity, and the
  // name that is gone is deleted. The replaced file is never without
  // contents.
  if (dst && !is_folder(src.item) && !is_folder(dst->item))
    if (auto done = replace_contents(*from, src, parent, name, *target, *dst, newparent, stop))
      return *done;

  // The origin moves only onto a free name: what is there steps aside under
  // a hidden name, and comes back when the move fails. The journal names
  // the step first, so a start after a kill undoes or finishes it.
  std::optional<Item> aside;
  std::string aside_key;
  if (dst) {
    Item hidden = dst->item;
    hidden.filename = std::string(kAsidePrefix) + util::uuid_hex();
    aside_key = aside_key_of(hidden.filename);
    own_aside(aside_key);
    if (int err = journal_->put(aside_key, {{"path", place(newparent)}, {"name", newname}, {"aside", hidden.filename}})) {
      leave_aside(aside_key, false);
      return err;
    }
    auto moved = modify(hidden, kFieldFilename, stop);
    if (!moved) {
      // Refused, or cut short: it may have moved all the same.
      const bool gone = moved.error() != EINTR && journal_->erase(aside_key) == 0;
      leave_aside(aside_key, !gone);
      return moved.error();
    }
    aside = *moved;
  }
  Item item = src.item;
  ItemFields fields = 0;
  if (item.filename != newname) fields |= kFieldFilename;
  if (parent != newparent) fields |= kFieldParentItemIdentifier;
  item.filename = newname;
  item.parent_identifier = to_dir->id;
  const std::string new_place = moving_folder ? place_of(place(newparent), newname) : std::string();
  if (moving_folder) asides_follow(old_place, new_place, FolderMove::moving);
  auto moved = modify(item, fields, stop);
  // Cut short, it may have moved all the same: the records keep both places.
  if (moving_folder && !moved && moved.error() != EINTR) asides_follow(old_place, new_place, FolderMove::stayed);
  if (!moved) {
    if (aside) {
      Item back = *aside;
      back.filename = newname;
      // Not the call's token (it may be what stopped the move), but bounded
      // by the drive's: a drive stopping leaves it to the next start.
      if (auto restored = modify(back, kFieldFilename, stop_.get_token()); !restored) {
        // Never removed for a file made at the name since.
        journal_->put(aside_key, {{"path", place(newparent)}, {"name", newname}, {"aside", aside->filename},
                                  {"move", "failed"}});
        util::log("drive: \"" + newname + "\" could not be put back after a failed rename; it is \"" +
                  aside->filename + "\" now, and is put back at the next change pass or start");
        leave_aside(aside_key, true);
      } else {
        leave_aside(aside_key, journal_->erase(aside_key) != 0);
      }
    }
    return moved.error();
  }
  if (aside) {
    // The move is done: the replaced file goes after the answer (or before
    // it when no thread is to be had).
    auto remove = [self = shared_from_this(), gone = *aside, newname, aside_key] {
      if (int err = self->remove_at_origin(gone, self->stop_.get_token())) {
        util::log("drive: the replaced \"" + newname + "\" stays as \"" + gone.filename + "\" (" +
                  util::os_error(err) + "); it goes at the next change pass or start");
        self->leave_aside(aside_key, true);
      } else {
        self->leave_aside(aside_key, self->journal_->erase(aside_key) != 0);
      }
    };
    if (!listers_.post(remove)) remove();
  }
  drop_new_target();
  if (auto f = files_.find(src.id))
    if (f->moved(moved->parent_identifier, place(newparent), moved->filename) != 0)
      util::log("drive: the new name of \"" + moved->filename + "\" is not in the pending-change log");
  if (dst) {
    drop_replaced(dst->id);
    times_->erase(dst->id);
  }
  {
    std::lock_guard lock(mu_);
    table_.remove_child(parent, name);
    if (dst) {
      table_.remove_child(newparent, newname);
      if (Node* n = table_.find(*target)) n->unlinked = true;
    }
    table_.rekey(*from, moved->identifier);
    // A move changes names, not contents, though a server may stamp the
    // moved item anew (a new time, a new version): it keeps the time it
    // showed, and the times a program set, or the last write's, follow it.
    moved->content_modification_date = src.item.content_modification_date;
    moved->creation_date = src.item.creation_date;
    times_->moved(src.id, src.item.version.content, *moved);
    table_.note(*moved, newparent, Clock::now());
    table_.put_child(newparent, *moved);
    if (parent != newparent) table_.note_moved(moved->identifier);
    touch(parent);
    touch(newparent);
    note_change(*from);
  }
  if (moving_folder) moved_folder(*from, old_place, new_place);
  return 0;
}

void Drive::show_asides(std::vector<Item>& listed) {
  // Until settled, the move it stepped aside for either never happened (a
  // refused rename whose putting back was refused too, or one a kill cut
  // short): the file is still the one at its name, and is put back there;
  // or it did, and the moved file is at the name, which wins.
  std::set<std::string> taken;
  for (const auto& item : listed)
    if (!is_aside_name(item.filename)) taken.insert(item.filename);
  for (auto& item : listed) {
    if (!is_aside_name(item.filename)) continue;
    auto record = journal_->find(aside_key_of(item.filename));
    if (!record) continue;
    auto name = record->find("name"), hidden = record->find("aside");
    if (name == record->end() || hidden == record->end() || hidden->second != item.filename ||
        !is_plain_name(name->second) || is_aside_name(name->second) || !taken.insert(name->second).second)
      continue;
    item.filename = name->second;
  }
  // A file whose contents went to the file it replaced, its removal refused:
  // the rename was done, so it is gone from its name until it goes.
  std::vector<Fields> gone;
  for (auto& [key, record] : journal_->records())
    if (key.starts_with(kGoneKey)) gone.push_back(std::move(record));
  if (gone.empty()) return;
  std::erase_if(listed, [&](const Item& item) {
    return std::ranges::any_of(gone, [&](const Fields& record) {
      auto field = [&](const char* name) {
        auto it = record.find(name);
        return it == record.end() ? std::string() : it->second;
      };
      return field("landed") == "1" && field("id") == item.identifier && field("from") == item.filename &&
             field("version") == item.version.content;
    });
  });
}

namespace {
// The place under a folder moved from `from` to `to`, none when not under it.
std::optional<std::string> rebased(const std::string& place, const std::string& from, const std::string& to) {
  if (place == from) return to;
  if (place.starts_with(from + "/")) return to + place.substr(from.size());
  return std::nullopt;
}
constexpr const char* kFolderFrom = "folder_from";
constexpr const char* kFolderTo = "folder_to";
// A target set aside whose name was taken: its copy is in the recovery
// folder; or it could not be fetched, and that was told once.
constexpr const char* kKeptField = "kept";
constexpr const char* kToldField = "told";
constexpr const char* kNameTakenReason =
    "a rename over it did not finish, and another file took its name meanwhile";
}  // namespace

void Drive::asides_follow(const std::string& from, const std::string& to, FolderMove step) {
  // No settling pass looks for them meanwhile.
  std::lock_guard settling(asides_settle_mu_);
  for (const auto& [key, record] : journal_->records()) {
    if (!key.starts_with(kAsideKey) && !key.starts_with(kGoneKey)) continue;
    {
      // A call of this run writes its own.
      std::lock_guard lock(asides_mu_);
      if (asides_owned_.contains(key)) continue;
    }
    Fields now = record;
    auto field = [&](const char* name) {
      auto it = now.find(name);
      return it == now.end() ? std::string() : it->second;
    };
    const bool marked = field(kFolderFrom) == from && field(kFolderTo) == to;
    bool under = false;
    for (const char* name : {"path", "from_path"})
      if (auto it = now.find(name); it != now.end() && rebased(it->second, from, to)) under = true;
    if (!under && !marked) continue;
    if (step == FolderMove::moving) {
      now[kFolderFrom] = from;
      now[kFolderTo] = to;
    } else {
      if (step == FolderMove::stayed && !marked) continue;
      if (step == FolderMove::moved)
        for (const char* name : {"path", "from_path"})
          if (auto it = now.find(name); it != now.end())
            if (auto there = rebased(it->second, from, to)) it->second = *there;
      now.erase(kFolderFrom);
      now.erase(kFolderTo);
    }
    if (journal_->put(key, now) != 0)
      util::log("drive: the place of \"" + field("name") + "\", left by a rename, is not in the pending-change log");
  }
}

std::expected<Ino, int> Drive::record_folder(const Fields& record, const std::string& path, std::stop_token stop) {
  auto dir = folder_at(path, stop);
  if (dir || (dir.error() != ENOENT && dir.error() != ENOTDIR)) return dir;
  auto from = record.find(kFolderFrom), to = record.find(kFolderTo);
  if (from == record.end() || to == record.end()) return dir;
  auto there = rebased(path, from->second, to->second);
  if (!there) return dir;
  return folder_at(*there, stop);
}

void Drive::own_aside(const std::string& key) {
  std::lock_guard lock(asides_mu_);
  asides_owned_.insert(key);
}

void Drive::leave_aside(const std::string& key, bool left_over) {
  std::lock_guard lock(asides_mu_);
  asides_owned_.erase(key);
  if (left_over) asides_due_ = true;
}

void Drive::settle_asides_soon() {
  {
    std::lock_guard lock(asides_mu_);
    if (!asides_due_) return;
  }
  (void)listers_.post([self = shared_from_this()] { self->settle_asides(); });
}

void Drive::settle_asides_due() {
  {
    // A pass under way is waited for: what it has not put back yet would
    // be missing from its place.
    std::lock_guard lock(asides_mu_);
    if (!asides_due_ && !asides_settling_) return;
  }
  settle_asides(true);
}

void Drive::settle_asides(bool wait) {
  // One pass at a time. A pass in the background never waits for another
  // (it would hold a thread the other's listings may need).
  std::unique_lock settling(asides_settle_mu_, std::defer_lock);
  if (wait) {
    settling.lock();
  } else if (!settling.try_lock()) {
    std::lock_guard lock(asides_mu_);
    asides_due_ = true;
    return;
  }
  {
    std::lock_guard lock(asides_mu_);
    asides_due_ = false;
    asides_settling_ = true;
  }
  bool left_over = false;
  settle_asides_now(left_over);
  std::lock_guard lock(asides_mu_);
  asides_settling_ = false;
  if (left_over) asides_due_ = true;
}

void Drive::settle_asides_now(bool& left_over) {
  auto stop = stop_.get_token();
  for (const auto& [key, f] : journal_->records()) {
    if (!key.starts_with(kAsideKey) || stop.stop_requested()) continue;
    {
      // A call of this run settles its own.
      std::lock_guard lock(asides_mu_);
      if (asides_owned_.contains(key)) continue;
    }
    if (!settle_aside(key, f, stop)) left_over = true;
  }
  for (const auto& [key, f] : journal_->records()) {
    if (!key.starts_with(kGoneKey) || stop.stop_requested()) continue;
    {
      std::lock_guard lock(asides_mu_);
      if (asides_owned_.contains(key)) continue;
    }
    if (!settle_gone(key, f, stop)) left_over = true;
  }
}

bool Drive::settle_aside(const std::string& key, const Fields& f, std::stop_token stop) {
  auto get = [&](const char* name) {
    auto it = f.find(name);
    return it == f.end() ? std::string() : it->second;
  };
  const std::string name = get("name"), hidden = get("aside");
  if (!is_plain_name(name) || !hidden.starts_with(kAsidePrefix) || !is_plain_name(hidden))
    return journal_->erase(key) == 0;
  auto dir = record_folder(f, get("path"), stop);
  if (!dir) {
    // The folder is gone at the origin: nothing is left to put back.
    if (dir.error() == ENOENT || dir.error() == ENOTDIR) return journal_->erase(key) == 0;
    return false;
  }
  auto folder = node_copy(*dir);
  if (!folder) return false;
  // The origin's own names: a listing shows the file set aside at its name.
  auto listed = enumerate(folder->id, stop);
  if (!listed) return false;
  auto named = [&](const std::string& n) {
    return std::find_if(listed->begin(), listed->end(), [&](const Item& i) { return i.filename == n; });
  };
  auto aside = named(hidden);
  if (aside == listed->end()) return journal_->erase(key) == 0;
  const bool there = named(name) != listed->end();
  int err = 0;
  if (there && get("move") == "failed") {
    // The rename was refused, and a file was made at the name since: the
    // replaced file is never removed for it, only once the user has a copy.
    if (!keep_set_aside(key, f, place_of(place(*dir), name), *aside, stop)) return false;
    err = remove_at_origin(*aside, stop);
  } else if (there) {
    // The move was done: the replaced file goes.
    err = remove_at_origin(*aside, stop);
  } else {
    // It was not: the replaced file comes back.
    Item back = *aside;
    back.filename = name;
    auto restored = modify(back, kFieldFilename, stop);
    err = restored ? 0 : restored.error();
    if (err && err != EINTR && get("move") != "failed") {
      // The move never happened: a file made at the name from now on is
      // never the moved one, and the replaced file is not removed for it.
      Fields now = f;
      now["move"] = "failed";
      if (journal_->put(key, now) != 0)
        util::log("drive: that the rename over \"" + place_of(get("path"), name) +
                  "\" did not happen is not in the pending-change log");
    }
  }
  if (err) {
    util::log("drive: \"" + place_of(get("path"), name) + "\", set aside by a rename that did not finish, stays as \"" +
              hidden + "\" for now (" + util::os_error(err) + ")");
    return false;
  }
  const bool erased = journal_->erase(key) == 0;
  std::lock_guard lock(mu_);
  table_.drop_listing(*dir);
  return erased;
}

bool Drive::keep_set_aside(const std::string& key, const Fields& f, const std::string& at, const Item& aside,
                           std::stop_token stop) {
  if (f.contains(kKeptField)) return true;
  auto told = [&](const std::string& why) {
    if (f.contains(kToldField)) return false;
    Fields now = f;
    now[kToldField] = "1";
    util::log("drive: \"" + at + "\" lost its name to another file after a rename over it did not finish; " +
              "it stays at the origin as \"" + aside.filename + "\" (" + why +
              ") and is kept for the user once it can be");
    // Told to the window only once it is recorded, so a restart never tells it again.
    if (journal_->put(key, now) == 0)
      tell_left_at_origin({domain_.display_name, at, why, aside.filename});
    else
      util::log("drive: that \"" + at + "\" was told is not in the pending-change log");
    return false;
  };
  // A folder's files are not copied: it stays, as the user may still want them.
  if (is_folder(aside)) return told("it is a folder");
  auto got = fetch_copy(aside, stop);
  if (!got)
    return got.error() == EINTR ? false
                                : told("the server would not send it (" + util::os_error(got.error()) + ")");
  auto kept = keep_recovered(recovery_root(), got->first, domain_.display_name, at, kNameTakenReason);
  if (!kept) {
    std::error_code ec;
    fs::remove(got->first, ec);
    return told("its copy could not be stored (" + util::os_error(kept.error()) + ")");
  }
  // A removal refused next never keeps a second copy.
  Fields now = f;
  now[kKeptField] = "1";
  if (journal_->put(key, now) != 0)
    util::log("drive: that \"" + at + "\" is kept is not in the pending-change log");
  return true;
}

bool Drive::settle_gone(const std::string& key, const Fields& f, std::stop_token stop) {
  auto get = [&](const char* name) {
    auto it = f.find(name);
    return it == f.end() ? std::string() : it->second;
  };
  const std::string name = get("name"), from = get("from"), id = get("id");
  if (!is_plain_name(name) || !is_plain_name(from) || id.empty()) return journal_->erase(key) == 0;
  // Nothing to remove (the folder or the file gone), or nothing must be:
  // the replaced file does not have the moved contents.
  auto forget = [&] { return journal_->erase(key) == 0; };
  auto look = [&](const std::string& path, const std::string& leaf) -> std::expected<Node, int> {
    auto dir = record_folder(f, path, stop);
    if (!dir) return std::unexpected(dir.error() == ENOTDIR ? ENOENT : dir.error());
    {
      std::lock_guard lock(mu_);
      table_.drop_listing(*dir);
    }
    auto at = child(*dir, leaf, stop);
    if (!at) return std::unexpected(at.error());
    return node_copy(*at);
  };
  if (get("landed") != "1") {
    auto replaced = look(get("path"), name);
    if (!replaced) return replaced.error() == ENOENT && forget();
    if (replaced->item.version.content == get("replaced")) return forget();
  }
  // The origin's own names: a listing hides the moved file while it stays.
  auto moved = [&]() -> std::expected<Node, int> {
    auto dir = record_folder(f, get("from_path"), stop);
    if (!dir) return std::unexpected(dir.error() == ENOTDIR ? ENOENT : dir.error());
    auto folder = node_copy(*dir);
    if (!folder) return std::unexpected(folder.error());
    auto listed = enumerate(folder->id, stop);
    if (!listed) return std::unexpected(errno_of(listed.error()));
    for (auto& item : *listed)
      if (item.filename == from) return Node{.id = item.identifier, .item = std::move(item)};
    return std::unexpected(ENOENT);
  }();
  if (!moved) return moved.error() == ENOENT && forget();
  // Another file at the name since: never removed for this rename. One
  // the origin names anew (as some do a file that left a folder's listing)
  // is still the moved file when its version and contents are.
  if (moved->item.version.content != get("version")) return forget();
  if (moved->id != id) {
    auto sent = sends_of(f);
    const bool same = sent && !sent->empty() && sent_here(moved->item, *sent, stop);
    if (stop.stop_requested()) return false;
    if (!same) return forget();
  }
  if (int err = remove_at_origin(moved->item, stop)) {
    util::log("drive: \"" + place_of(get("from_path"), from) + "\", which replaced another file, stays at the origin for now (" +
              util::os_error(err) + ")");
    return false;
  }
  const bool erased = forget();
  if (auto dir = record_folder(f, get("from_path"), stop)) {
    std::lock_guard lock(mu_);
    table_.drop_listing(*dir);
  }
  return erased;
}

// ---- attributes set --------------------------------------------------------------

std::expected<struct stat, int> Drive::setattr(Ino ino, const SetAttr& set, Handle* handle,
                                               std::stop_token stop) {
  auto n = node_copy(ino);
  if (!n) return std::unexpected(n.error());
  // Owners and modes are not the items' to keep: the user's own ids and any
  // mode are taken and not stored (as vfat's "quiet" does), so copying
  // tools that set them go on.
  if (set.uid && *set.uid != uid_) return std::unexpected(EPERM);
  if (set.gid && *set.gid != gid_) return std::unexpected(EPERM);
  if (set.size) {
    if (is_folder(n->item)) return std::unexpected(EISDIR);
    std::shared_ptr<OpenFile> f = handle && handle->writable ? handle->file : files_.find(n->id);
    Handle* own = nullptr;
    {
      if (!f || !f->writable_now()) {
        // A truncation by name: a whole write of the file.
        auto h = open_file(ino, O_WRONLY | (*set.size == 0 ? O_TRUNC : 0), stop);
        if (!h) return std::unexpected(h.error());
        own = *h;
        f = own->file;
      }
    }
    const int err = f->truncate(*set.size);
    // Written after a time was set or kept: the write's time is the file's.
    if (!err) times_->erase(f->id());
    if (own) release(own);
    if (err) return std::unexpected(err);
    if (!set.mtime) times_->erase(n->id);
  }
  std::lock_guard lock(mu_);
  Node* now = table_.find(ino);
  if (!now) return std::unexpected(ENOENT);
  if (set.mtime || set.atime) {
    // Set while new contents are on their way: bound to what they bring.
    std::string version = now->item.version.content;
    if (auto f = files_.find(now->id); f && f->unsent()) version.clear();
    if (now->id.starts_with(kLocalIdPrefix)) version.clear();
    // The time not given stays as it shows.
    const struct stat shown = attr_locked(ino, *now);
    KeptTimes kept{set.mtime.value_or(time_of(shown.st_mtim)), set.atime.value_or(time_of(shown.st_atim))};
    const int err = is_folder(now->item) ? times_->set_folder(now->id, kept) : times_->set(now->id, kept, version);
    if (err) return std::unexpected(err);
  }
  note_change(ino);
  return attr_locked(ino, *now);
}

}  // namespace vellora::platform::fp::fuse
