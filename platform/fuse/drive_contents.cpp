// The Drive: opening, reading, writing and closing files, and their uploads.
#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>

#include "platform/fuse/drive.h"
#include "platform/fuse/drive_util.h"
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

std::expected<fs::path, int> Drive::take_copy_locked(OpenFile& f, bool empty, const std::function<int()>& name_it) {
  const fs::path work = store_->new_work_file();
  auto fail = [&](int err) {
    std::error_code ec;
    fs::remove(work, ec);
    return std::unexpected(err);
  };
  if (!empty)
    if (int err = copy_into(f.path, work)) return fail(err);
  const int fd = ::open(work.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (empty ? O_TRUNC : 0), 0600);
  if (fd < 0) return fail(errno);
  fs::path was = std::exchange(f.path, work);
  if (int err = name_it ? name_it() : 0) {
    ::close(fd);
    f.path = was;
    return fail(err);
  }
  if (f.fd >= 0) ::close(f.fd);
  f.fd = fd;
  return was;
}

int Drive::make_working_locked(OpenFile& f, bool truncate) {
  // Truncated, the copy is named in the journal before it stands for the file.
  auto took = take_copy_locked(f, truncate || f.fd < 0,
                               truncate ? std::function<int()>([&] { return mark_written_locked(f); }) : nullptr);
  if (!took) return took.error();
  if (!f.working && !f.replica_key.empty()) store_->release(f.replica_key);
  f.working = true;
  f.replica_key.clear();
  return 0;
}

int Drive::divert_locked(OpenFile& f, bool whole) {
  // Named in the journal as written and not closed before it stands for
  // the file; the copy being sent keeps its own record until its upload ends.
  auto took = take_copy_locked(f, whole, [&] { return write_back_->record_locked(f, false); });
  if (!took) return took.error();
  store_->untrack_work(*took);
  return 0;
}

int Drive::mark_written_locked(OpenFile& f, bool whole) {
  // The upload in flight reads the copy in place: the write goes to a copy
  // of its own (copy on write), so the origin never gets a mix.
  if (f.uploading && f.working && !f.upload_reads.empty() && f.upload_reads == f.path)
    if (int err = divert_locked(f, whole)) return err;
  if (!f.unlinked && (!f.recorded || f.recorded_closed))
    if (int err = write_back_->record_locked(f, false)) return err;
  ++f.generation;
  f.written_at = std::chrono::system_clock::now();
  // Written after a time was set or kept: the write's time is the file's.
  times_->erase(f.id);
  return 0;
}

std::expected<std::shared_ptr<OpenFile>, int> Drive::open_backing(Ino ino, bool write, bool truncate,
                                                                  std::stop_token stop) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The node as it is now: an upload that landed meanwhile has moved its
    // version before its open file went.
    auto node = node_copy(ino);
    if (!node) return std::unexpected(node.error());
    if (is_folder(node->item)) return std::unexpected(EISDIR);
    if (auto f = files_.find(node->id)) {
      std::unique_lock lock(f->mu);
      if (f->retired) continue;
      const bool stale = !f->working && f->replica_key != replica_key(node->item);
      if (stale && f->handles > 0) {
        // Its readers keep the version they opened (as on macOS); this
        // open and the next ones see the new version, in an open file of
        // its own.
        files_.remove(node->id, f.get());
        lock.unlock();
        std::lock_guard older(older_mu_);
        older_[ino].push_back(f);
        continue;
      }
      if (!stale) {
        if (write && !f->working)
          if (int err = make_working_locked(*f, truncate)) return std::unexpected(err);
        if (f->fd < 0 && !f->path.empty()) {
          f->fd = ::open(f->path.c_str(), (f->working ? O_RDWR : O_RDONLY) | O_CLOEXEC);
          if (f->fd < 0) return std::unexpected(errno);
        }
        // A writer reopening a file whose closed contents are not sent yet
        // writes a copy of its own, as one during an upload does: the closed
        // copy keeps its record (a kill sends it) until this writer closes.
        // (A write through a duplicate after a close is no new writer.)
        if (write && f->working && f->writers == 0 && !f->uploading && f->recorded && f->recorded_closed &&
            f->dirty() && !f->unlinked && f->upload_reads.empty()) {
          const fs::path closed = f->path;
          if (int err = divert_locked(*f, truncate)) return std::unexpected(err);
          f->upload_reads = closed;
        }
        if (write && truncate && f->working) {
          if (int err = mark_written_locked(*f, true)) return std::unexpected(err);
          if (::ftruncate(f->fd, 0) != 0) return std::unexpected(errno);
        }
        ++f->handles;
        if (write) ++f->writers;
        return f;
      }
    }
    // No open file yet: its contents first (unless replaced whole), then
    // the file, made once whoever else opens meanwhile.
    node = node_copy(ino);
    if (!node) return std::unexpected(node.error());
    std::optional<std::pair<std::string, fs::path>> replica;
    if (!(write && truncate)) {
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
    std::lock_guard lock(f->mu);
    f->ino = ino;
    f->parent_id = node->item.parent_identifier;
    f->parent_path = parent_place;
    f->name = node->item.filename;
    f->content_type = node->item.content_type;
    f->base_version = node->item.version.content;
    if (replica) {
      f->fd = ::open(replica->second.c_str(), O_RDONLY | O_CLOEXEC);
      f->path = replica->second;
      f->replica_key = replica->first;
      if (f->fd < 0) {
        const int err = errno;
        store_->release(replica->first);
        files_.remove(node->id, f.get());
        return std::unexpected(err);
      }
    }
    if (write) {
      if (int err = make_working_locked(*f, truncate)) {
        if (f->fd >= 0) ::close(f->fd);
        if (replica) store_->release(replica->first);
        files_.remove(node->id, f.get());
        return std::unexpected(err);
      }
    }
    ++f->handles;
    if (write) ++f->writers;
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
  OpenFile& f = *h->file;
  std::lock_guard lock(f.mu);
  return util::pread_full(f.fd, buf, size, static_cast<std::uint64_t>(off));
}

void Drive::with_backing(Handle* h, const std::function<void(int fd)>& reply) {
  std::lock_guard lock(h->file->mu);
  reply(h->file->fd);
}

std::expected<std::size_t, int> Drive::write(Handle* h, const char* data, std::size_t size, off_t off) {
  if (!h->writable) return std::unexpected(EBADF);
  OpenFile& f = *h->file;
  std::lock_guard lock(f.mu);
  if (int err = mark_written_locked(f)) return std::unexpected(err);
  struct stat before {};
  const bool sized = ::fstat(f.fd, &before) == 0;
  if (int err = util::pwrite_all(f.fd, std::string_view(data, size), static_cast<std::uint64_t>(off))) {
    // A write that fails (a full disk) leaves none of its bytes past the old
    // end: the program was told nothing was written, so nothing it did not
    // write may reach the origin.
    if (sized && ::ftruncate(f.fd, before.st_size) != 0)
      util::log("drive: a failed write to \"" + f.name + "\" could not be taken back: " + util::last_os_error());
    return std::unexpected(err);
  }
  return size;
}

int Drive::fsync(Handle* h, std::stop_token stop) {
  if (!h->writable) return 0;
  return write_back_->settle(h->file, stop);
}

int Drive::flush(Handle* h) {
  if (!h->writable) return 0;
  OpenFile& f = *h->file;
  std::lock_guard lock(f.mu);
  // A program's close() by the only writer: the copy is named closed now.
  // The release comes later, in the background, and a kill before it would
  // keep a file its program closed aside instead of sending it. A write
  // through a duplicate of the descriptor names it open again first.
  if (f.writers == 1 && f.dirty() && !f.unlinked && f.recorded && !f.recorded_closed)
    (void)write_back_->record_locked(f, true);  // else the release tries again
  return f.dirty() && f.last_error == EDQUOT ? EDQUOT : 0;
}

void Drive::release(Handle* h) {
  auto f = h->file;
  bool retire_now = false, upload = false;
  fs::path left;
  {
    std::lock_guard lock(f->mu);
    --f->handles;
    if (h->writable) --f->writers;
    // Only what the last writer closed is sent; a reader's close sends nothing.
    const bool pending = f->dirty() && !f->unlinked;
    if (pending && h->writable && f->writers == 0) {
      upload = true;
      // Only here is the file known closed: a close() of one descriptor
      // (flush) may leave duplicates of it open. A record that cannot be
      // written leaves the copy named as open: a restart before the upload
      // keeps it for the user instead of sending it.
      if (f->recorded && !f->recorded_closed) {
        if (write_back_->record_locked(*f, true) != 0)
          util::log("drive: the close of \"" + f->name + "\" is not in the pending-change log; a restart "
                    "before its upload keeps it aside");
        else
          write_back_->supersede_locked(*f);
      }
      // The closed copy a reopening writer left, no upload reading it: its
      // record went above, the copy goes now.
      if (!f->uploading && f->recorded_closed && !f->upload_reads.empty() && f->upload_reads != f->path)
        left = std::exchange(f->upload_reads, {});
    }
    if (f->handles == 0) {
      if (f->working) {
        struct stat st {};
        if (f->fd >= 0 && ::fstat(f->fd, &st) == 0) store_->track_work(f->path, st.st_size);
      }
      if (pending) {
        // Kept open for no one: the upload reads the file by its name.
        if (f->fd >= 0) ::close(f->fd);
        f->fd = -1;
      } else {
        retire_now = true;
      }
    }
  }
  if (!left.empty()) {
    std::error_code ec;
    fs::remove(left, ec);
  }
  if (upload) write_back_->schedule(f);
  if (retire_now) retire(f);
  {
    std::lock_guard lock(mu_);
    table_.close(h->ino);
  }
  delete h;
}

void Drive::retire(const std::shared_ptr<OpenFile>& f) {
  std::lock_guard opening(open_mu_);
  std::lock_guard lock(f->mu);
  if (f->handles > 0 || f->uploading || (f->dirty() && !f->unlinked)) return;
  if (f->fd >= 0) ::close(f->fd);
  f->fd = -1;
  if (f->working) {
    store_->untrack_work(f->path);
    if (f->unlinked || f->is_new) {
      std::error_code ec;
      fs::remove(f->path, ec);
    } else {
      // What the origin has now: read back without a fetch.
      store_->adopt(f->id + '\n' + f->base_version, f->path);
    }
  } else if (!f->replica_key.empty()) {
    store_->release(f->replica_key);
  }
  f->path.clear();
  f->replica_key.clear();
  f->retired = true;
  files_.remove(f->id, f.get());
}

// ---- uploads ---------------------------------------------------------------------


std::expected<Item, int> Drive::upload(const UploadJob& asked, std::stop_token stop) {
  UploadJob job = asked;
  std::optional<Item> known;
  if (job.resolve) {
    // Found by place: the folder, then the file when the origin has one
    // of that name (a new file whose making landed before a crash is that
    // file now).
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
    if (node && !node->id.empty() && !node->id.starts_with(kLocalIdPrefix)) {
      // A file the copy was made from is written over (after a crash the
      // extension may know it by another identifier, and the upload cut
      // short may have moved its version). A folder, or a file where this
      // new file was to be made (another client's, or its own making that
      // landed before a crash: the two cannot be told apart), stays whole,
      // and the copy is kept for the user.
      if (is_folder(node->item) || job.is_new) return std::unexpected(EEXIST);
      job.id = node->id;
      job.base_version = node->item.version.content;
      known = node->item;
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
      if (std::any_of(listed->begin(), listed->end(), [&](const Item& i) { return i.filename == job.name; }))
        return std::unexpected(EEXIST);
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
    got = ask<ItemAnswer>(stop, [&](auto done) {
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
    got = ask<ItemAnswer>(stop, [&](auto done) {
      return extension_->modify_item(
          item, base, kFieldContents, job.contents, 0,
          [done](std::optional<Item> i, ItemFields, bool, std::optional<Error> error) {
            done(ItemAnswer{std::move(i), error});
          });
    });
  }
  if (!got) return std::unexpected(EINTR);
  if (!got->item) return std::unexpected(errno_or(got->error));
  return *got->item;
}

void Drive::landed(const std::shared_ptr<OpenFile>& f, const ItemIdentifier& from, const Item& item) {
  std::optional<SystemTime> written;
  ItemIdentifier folder;
  std::string name;
  {
    std::lock_guard lock(f->mu);
    written = f->written_at;
    folder = f->parent_id;
    name = f->name;
  }
  // The table first: a rename that finds the node under its old identifier
  // still finds the open file under it, and waits for this upload's end.
  {
    std::lock_guard lock(mu_);
    Ino ino = table_.ino_of(from);
    if (!ino) ino = table_.ino_of(item.identifier);
    Node* n = ino ? table_.find(ino) : nullptr;
    // Made at the origin: its name follows the origin's listings again.
    if (from.starts_with(kLocalIdPrefix)) table_.unpend(folder, name);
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
    std::lock_guard lock(f->mu);
    f->id = item.identifier;
  }
  times_->landed(item.identifier, item.version.content, written);
}

}  // namespace vellora::platform::fp::fuse
