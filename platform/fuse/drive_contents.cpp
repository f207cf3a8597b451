// The Drive: opening, reading, writing and closing files, and their uploads.
#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>

#include "platform/fuse/drive.h"
#include "platform/fuse/drive_util.h"
#include "src/base/file_digest.h"
#include "src/base/util.h"

namespace vellora::platform::fp::fuse {

// ---- contents --------------------------------------------------------------------

std::expected<std::pair<std::string, fs::path>, int> Drive::acquire_replica(Ino ino, const Item& item,
                                                                           std::stop_token stop) {
  const std::string key = replica_key(item);
  fs::path file;
  switch (store_->acquire(key, stop, &file)) {
    case ReplicaStore::Turn::held: return std::pair{key, file};
    case ReplicaStore::Turn::stopped: return std::unexpected(EINTR);
    case ReplicaStore::Turn::fetch: break;
  }
  auto got = ask<FetchAnswer>(stop, [&](auto done) {
    return extension_->fetch_contents(
        item.identifier, item.version,
        [done](std::optional<fs::path> f, std::optional<Item> i, std::optional<Error> e) {
          done(FetchAnswer{std::move(f), std::move(i), e});
        });
  });
  if (!got || !got->file || got->error) {
    store_->fetched(key, key, std::nullopt, false);
    if (got && got->file) {
      std::error_code ec;
      fs::remove(*got->file, ec);
    }
    return std::unexpected(!got ? EINTR : errno_or(got->error));
  }
  const fs::path to = store_->new_replica_file();
  if (int err = adopt_file(*got->file, to)) {
    store_->fetched(key, key, std::nullopt, false);
    return std::unexpected(err);
  }
  // The contents are of the version the extension says they are.
  const std::string held = got->item ? replica_key(*got->item) : key;
  store_->fetched(key, held, to, true);
  if (got->item) {
    bool resized = false;
    {
      std::lock_guard lock(mu_);
      if (Node* n = table_.find(ino)) {
        resized = n->item.document_size != got->item->document_size;
        n->item = *got->item;
        n->heard = Clock::now();
      }
    }
    // A program that saw the old size must not read only that far.
    if (resized) {
      std::lock_guard lock(stale_mu_);
      if (stale_attr_) stale_attr_(ino);
    }
  }
  fs::path now;
  if (store_->acquire(held, stop, &now) != ReplicaStore::Turn::held) {
    store_->release(held);
    return std::unexpected(EIO);
  }
  store_->release(held);  // the hold taken by fetched()
  return std::pair{held, now};
}

std::expected<std::shared_ptr<OpenFile>, int> Drive::open_backing(Ino ino, bool write, bool truncate,
                                                                  std::stop_token stop) {
  const auto mode = !write ? OpenFile::Mode::read : truncate ? OpenFile::Mode::truncate : OpenFile::Mode::write;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The node as it is now: an upload that landed meanwhile has moved its
    // version before its open file went.
    auto node = node_copy(ino);
    if (!node) return std::unexpected(node.error());
    if (is_folder(node->item)) return std::unexpected(EISDIR);
    if (auto f = files_.find(node->id)) {
      auto opened = f->open(mode, replica_key(node->item));
      if (!opened) return std::unexpected(opened.error());
      if (*opened == OpenFile::Opened::retired) continue;
      if (*opened == OpenFile::Opened::opened) {
        if (mode == OpenFile::Mode::truncate) times_->erase(node->id);
        return f;
      }
      if (*opened == OpenFile::Opened::older) {
        // Its readers keep the version they opened (as on macOS); this
        // open and the next ones see the new version, in an open file of
        // its own.
        files_.remove(node->id, f.get());
        std::lock_guard older(older_mu_);
        older_[ino].push_back(f);
        continue;
      }
    }
    // No open file yet: its contents first (unless replaced whole), then
    // the file, made once whoever else opens meanwhile.
    node = node_copy(ino);
    if (!node) return std::unexpected(node.error());
    std::optional<std::pair<std::string, fs::path>> replica;
    if (mode != OpenFile::Mode::truncate) {
      auto got = acquire_replica(ino, node->item, stop);
      if (!got) return std::unexpected(got.error());
      replica = std::move(*got);
    }
    const std::string parent_place = place(node->parent);
    std::lock_guard opening(open_mu_);
    if (files_.find(node->id)) {
      if (replica) store_->release(replica->first);
      continue;
    }
    bool made = false;
    auto f = files_.get_or_make(node->id, &made);
    const ItemMeta meta{node->item.parent_identifier, parent_place, node->item.filename, node->item.content_type,
                        node->item.version.content};
    if (int err = f->open_first(mode, ino, meta, replica)) {
      files_.remove(node->id, f.get());
      return std::unexpected(err);
    }
    if (mode == OpenFile::Mode::truncate) times_->erase(node->id);
    return f;
  }
  return std::unexpected(EAGAIN);
}

std::expected<Handle*, int> Drive::open_file(Ino ino, int flags, std::stop_token stop) {
  const bool write = (flags & O_ACCMODE) != O_RDONLY;
  auto f = open_backing(ino, write, write && (flags & O_TRUNC), stop);
  if (!f) return std::unexpected(f.error());
  {
    std::lock_guard lock(mu_);
    table_.open(ino);
  }
  return new Handle{ino, *f, write, older_readers(ino)};
}

std::expected<std::size_t, int> Drive::read(Handle* h, char* buf, std::size_t size, off_t off) {
  return h->file->read(buf, size, off);
}

void Drive::with_backing(Handle* h, const std::function<void(int fd)>& reply) { h->file->with_fd(reply); }

std::expected<std::size_t, int> Drive::write(Handle* h, const char* data, std::size_t size, off_t off) {
  if (!h->writable) return std::unexpected(EBADF);
  auto wrote = h->file->write(data, size, off);
  // Written after a time was set or kept: the write's time is the file's.
  if (wrote) times_->erase(h->file->id());
  return wrote;
}

int Drive::fsync(Handle* h, std::stop_token stop) {
  if (!h->writable) return 0;
  return write_back_->settle(h->file, stop);
}

int Drive::flush(Handle* h) {
  if (!h->writable) return 0;
  return h->file->flush();
}

void Drive::release(Handle* h) {
  auto f = h->file;
  const auto released = f->release(h->writable);
  if (released.upload) write_back_->schedule(f);
  if (released.retire) retire(f);
  {
    std::lock_guard lock(mu_);
    table_.close(h->ino);
  }
  delete h;
}

void Drive::retire(const std::shared_ptr<OpenFile>& f) {
  std::lock_guard opening(open_mu_);
  f->retire([&](const ItemIdentifier& id) { files_.remove(id, f.get()); });
}

// ---- uploads ---------------------------------------------------------------------


namespace {
// As ask(), but `cancel` only cancels the progress: the answer is still
// awaited (unless `stop`), so an upload asked to end early never lands
// after whatever asked it to.
template <class R, class Start>
std::optional<R> ask_to_the_end(std::stop_token stop, std::stop_token cancel, Start start) {
  auto answer = std::make_shared<Answer<R>>();
  std::shared_ptr<Progress> progress = start([answer](R r) { answer->set(std::move(r)); });
  std::optional<std::stop_callback<std::function<void()>>> on_stop, on_cancel;
  if (progress) {
    on_stop.emplace(stop, std::function<void()>([progress] { progress->cancel(); }));
    on_cancel.emplace(cancel, std::function<void()>([progress] { progress->cancel(); }));
  }
  return answer->take(stop);
}
}  // namespace

std::expected<std::pair<fs::path, std::optional<Item>>, int> Drive::fetch_copy(const Item& item,
                                                                               std::stop_token stop) {
  auto got = ask<FetchAnswer>(stop, [&](auto done) {
    return extension_->fetch_contents(
        item.identifier, item.version,
        [done](std::optional<fs::path> f, std::optional<Item> i, std::optional<Error> e) {
          done(FetchAnswer{std::move(f), std::move(i), e});
        });
  });
  if (got && got->file && !got->error) return std::pair{*got->file, got->item};
  if (got && got->file) {
    std::error_code ec;
    fs::remove(*got->file, ec);
  }
  return std::unexpected(!got ? EINTR : errno_or(got->error));
}

bool Drive::sent_here(const Item& there, const Sends& sends, std::stop_token stop) {
  if (!there.document_size) return false;
  const auto size = static_cast<std::uint64_t>(*there.document_size);
  if (std::none_of(sends.begin(), sends.end(), [&](const FileDigest& d) { return d.size == size; })) return false;
  // Sizes alike: the origin's bytes tell (a rare path, taken after a crash).
  auto got = fetch_copy(there, stop);
  if (!got) return false;
  auto digest = digest_of_file(got->first);
  std::error_code ec;
  fs::remove(got->first, ec);
  // Fetched at another version than the one found: not what was looked at.
  if (got->second && got->second->version.content != there.version.content) return false;
  return digest && std::find(sends.begin(), sends.end(), *digest) != sends.end();
}

std::expected<Item, int> Drive::upload(const UploadJob& asked, std::stop_token stop, bool retaken) {
  UploadJob job = asked;
  std::optional<Item> known;
  if (job.resolve) {
    // A file a rename cut short left set aside is put back (or that rename
    // finished) first: looked for meanwhile, it would be missing from its
    // place and given up, or not, as the threads ran.
    settle_asides_due();
    // Found by place: the folder, then the file when the origin has one
    // of that name.
    auto dir = folder_at(job.parent_path, stop);
    if (!dir) return std::unexpected(dir.error() == ENOTDIR ? ENOENT : dir.error());
    auto folder = node_copy(*dir);
    if (!folder) return std::unexpected(folder.error());
    job.parent_id = folder->id;
    {
      std::lock_guard lock(mu_);
      table_.drop_listing(*dir);
    }
    auto there = child(*dir, job.name, stop);
    if (!there && there.error() != ENOENT) return std::unexpected(there.error());
    std::optional<Node> node;
    if (there) node = node_copy(*there).value_or(Node{});
    std::optional<Item> found;
    if (node && !node->id.empty() && !node->id.starts_with(kLocalIdPrefix)) {
      found = node->item;
    } else if (!job.is_new) {
      // The file the copy was made from is gone from its place (removed at
      // the origin, or moved by a call a crash cut short): never made again
      // there, the copy is kept for the user.
      return std::unexpected(ESTALE);
    } else {
      // The overlay may still show this new file here: the origin's own
      // listing says whether the name is free.
      auto listed = enumerate(folder->id, stop);
      if (!listed) return std::unexpected(stop.stop_requested() ? EINTR : errno_of(listed.error()));
      auto it = std::find_if(listed->begin(), listed->end(), [&](const Item& i) { return i.filename == job.name; });
      if (it != listed->end()) found = *it;
    }
    if (found) {
      // The file there is this one when its version is the one the copy
      // was made from, or it holds what an upload cut short by a crash sent
      // (a new file's making that landed, the journal not told). Any other
      // (another client's) stays whole, and so does a folder: the copy is
      // kept for the user. A record of an earlier version says neither:
      // it takes an existing file's place as its own, and a new file's as
      // another's.
      if (is_folder(*found)) return std::unexpected(EEXIST);
      bool ours = false;
      if (job.sends)
        ours = (!job.is_new && !job.base_version.empty() && found->version.content == job.base_version) ||
               sent_here(*found, *job.sends, stop);
      else
        ours = !job.is_new;
      if (stop.stop_requested()) return std::unexpected(EINTR);
      if (!ours) return std::unexpected(EEXIST);
      // After a crash the extension may know it by another identifier, and
      // the upload cut short may have moved its version (or made it): the
      // item goes by the origin's file from now, so a rename or removal
      // that finds that file holds this upload, and a later try finds it
      // by that identifier wherever such a call left it.
      if (auto f = files_.find(asked.id)) {
        if (job.is_new || found->identifier != job.id) landed(f, asked.id, *found);
        f->found_as(folder->id, found->version.content);
      }
      job.id = found->identifier;
      job.base_version = found->version.content;
      job.is_new = false;
      known = found;
    } else {
      job.is_new = true;
    }
  }
  using Change = std::optional<ItemAnswer>;
  Change got;
  if (job.is_new) {
    ItemTemplate t;
    t.identifier = job.id;
    t.parent_identifier = job.parent_id;
    t.filename = job.name;
    t.content_type = job.content_type.empty() ? content_type_for_extension(extension_of(job.name))
                                              : job.content_type;
    std::error_code ec;
    t.document_size = static_cast<std::int64_t>(fs::file_size(job.contents, ec));
    t.content_modification_date = std::chrono::system_clock::now();
    got = ask_to_the_end<ItemAnswer>(stop, job.cancel, [&](auto done) {
      return extension_->create_item(
          t, kFieldContents | kFieldFilename, job.contents, 0,
          [done](std::optional<Item> item, ItemFields, bool, std::optional<Error> error) {
            done(ItemAnswer{std::move(item), error});
          });
    });
  } else {
    Item item = known.value_or(Item{});
    if (!known) {
      std::lock_guard lock(mu_);
      if (Ino ino = table_.ino_of(job.id))
        if (Node* n = table_.find(ino)) item = n->item;
    }
    item.identifier = job.id;
    item.parent_identifier = job.parent_id;
    item.filename = job.name;
    ItemVersion base = item.version;
    base.content = job.base_version;
    got = ask_to_the_end<ItemAnswer>(stop, job.cancel, [&](auto done) {
      return extension_->modify_item(
          item, base, kFieldContents, job.contents, 0,
          [done](std::optional<Item> i, ItemFields, bool, std::optional<Error> error) {
            done(ItemAnswer{std::move(i), error});
          });
    });
  }
  if (!got) return std::unexpected(EINTR);
  if (!got->item) {
    const int err = errno_or(got->error);
    // A making is never written over a file that is there: the name taken
    // may be this item's own making that landed unheard (an answer lost,
    // the request sent again), so the file there is found by its place and
    // taken as this one only when it holds what the item sent. Another
    // client's stays whole and the copy is kept for the user.
    if (err == EEXIST && job.is_new && !retaken && asked.sends && !asked.sends->empty() &&
        !stop.stop_requested() && !job.cancel.stop_requested()) {
      UploadJob again = asked;
      again.resolve = true;
      return upload(again, stop, true);
    }
    return std::unexpected(err);
  }
  return *got->item;
}

void Drive::landed(const std::shared_ptr<OpenFile>& f, const ItemIdentifier& from, const Item& item) {
  const auto facts = f->landing_facts();
  const std::optional<SystemTime>& written = facts.written_at;
  // The table first: a rename that finds the node under its old identifier
  // still finds the open file under it, and waits for this upload's end.
  {
    std::lock_guard lock(mu_);
    Ino ino = table_.ino_of(from);
    if (!ino) ino = table_.ino_of(item.identifier);
    Node* n = ino ? table_.find(ino) : nullptr;
    // Made at the origin: its name follows the origin's listings again.
    if (from.starts_with(kLocalIdPrefix)) table_.unpend(facts.parent_id, facts.name);
    if (!n) {
      // Not shown (an upload taken up from an earlier run): its folder's
      // listing has it now.
      if (Ino parent = table_.ino_of(item.parent_identifier)) table_.put_child(parent, item);
    } else if (!n->unlinked) {
      table_.rekey(ino, item.identifier);
      const Ino parent = n->parent;
      n->item = item;
      n->heard = Clock::now();
      // Its times stay those of the writes here, not the landing's.
      if (written && (!n->changed || *written > *n->changed)) n->changed = written;
      // Moved or renamed meanwhile: the name here is the node's.
      n->item.filename = n->name;
      table_.put_child(parent, n->item);
    }
    // Found again by its place in a folder made anew (the one it was written
    // in removed by another client): that folder is listed again to show it.
    if (Ino there = table_.ino_of(item.parent_identifier); there && (!n || n->parent != there))
      table_.drop_listing(there);
  }
  if (from != item.identifier) {
    files_.rekey(from, item.identifier);
    times_->rekey(from, item.identifier);
    f->landed_as(item.identifier);
  }
  times_->landed(item.identifier, item.version.content, written);
}

}  // namespace vellora::platform::fp::fuse
