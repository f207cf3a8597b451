// The Drive: its making and stopping, attributes, listings and change passes.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <unordered_map>

#include "platform/fuse/drive.h"
#include "platform/fuse/drive_util.h"
#include "platform/fuse/sign_in_notice.h"
#include "src/base/util.h"

namespace vellora::platform::fp::fuse {

namespace {
constexpr const char* kLostReason =
    "the drive's record of it was damaged, so whether the origin has it is not known";
}  // namespace

std::expected<std::shared_ptr<Drive>, std::string> Drive::open(
    Domain domain, std::shared_ptr<ReplicatedExtension> extension, DriveOptions options) {
  std::shared_ptr<Drive> d(new Drive(std::move(domain), std::move(extension), options));
  std::error_code ec;
  fs::create_directories(options.store.dir, ec);
  if (auto made = util::make_private_dir(options.store.dir.string()); !made)
    return std::unexpected(made.error());
  const fs::path log = options.store.dir / "pending.log";
  const bool had_log = fs::exists(fs::symlink_status(log, ec));
  auto journal = Journal::open(log);
  if (!journal) return std::unexpected(journal.error());
  d->journal_ = std::move(*journal);
  // Records lost (or the whole log, beside working copies): the copies it
  // no longer names may hold what programs closed and the origin lacks.
  const bool lost = d->journal_->damaged() || !had_log;
  std::vector<fs::path> unnamed;
  auto store = ReplicaStore::open(options.store, WriteBack::kept_files(*d->journal_), lost ? &unnamed : nullptr);
  if (!store) return std::unexpected(store.error());
  d->store_ = std::move(*store);
  for (const auto& copy : unnamed) {
    // Named again, as a copy never to send: recover() keeps it for the user,
    // and until it is kept, the store keeps it. Where it was in the drive
    // comes from what its damaged record still says, when that holds.
    const std::string name = copy.filename().string();
    const std::string key = WriteBack::key_for(name);
    Fields record{{"name", name}, {"closed", "0"}, {"lost", "1"}};
    if (auto hint = d->journal_->doubtful().find(key); hint != d->journal_->doubtful().end()) {
      Fields said{{"closed", "0"}, {"lost", "1"}};
      for (const char* field : {"id", "path", "name"})
        if (auto it = hint->second.find(field); it != hint->second.end()) said[field] = it->second;
      if (WriteBack::takes(key, said)) record = said;
    }
    if (d->journal_->put(key, record) == 0) continue;
    if (!d->keep_for_user(copy, name, kLostReason)) d->unnamed_copies_ = true;
  }
  d->times_ = std::make_unique<PendingTimes>(d->journal_.get());
  Drive* raw = d.get();
  auto sign_in = std::make_shared<SignInWatch>(SignInNeeded{d->domain_.display_name, d->domain_.identifier});
  d->files_.env().journal = d->journal_.get();
  d->files_.env().store = d->store_.get();
  d->write_back_ = std::make_unique<WriteBack>(
      d->journal_.get(), &d->files_, options.write_back,
      [raw, sign_in](const UploadJob& job, std::stop_token stop) {
        auto got = raw->upload(job, stop);
        if (!stop.stop_requested()) sign_in->heard(got ? 0 : got.error());
        return got;
      },
      [raw](const std::shared_ptr<OpenFile>& f, const ItemIdentifier& from, const Item& item) {
        raw->landed(f, from, item);
      },
      [raw](const std::shared_ptr<OpenFile>& f) { raw->retire(f); },
      [raw](const std::shared_ptr<OpenFile>& f, const std::string& reason) { return raw->give_up(f, reason); });
  // What renames an earlier run cut short left is settled before any
  // upload looks for its file by place.
  {
    std::lock_guard lock(d->asides_mu_);
    for (const auto& [key, f] : d->journal_->records())
      if (key.starts_with(kAsideKey) || key.starts_with(kGoneKey)) d->asides_due_ = true;
  }
  std::set<std::string> lost_keys;  // copies named again above, now or at an earlier start
  for (const auto& [key, f] : d->journal_->records())
    if (auto it = f.find("lost"); it != f.end() && it->second == "1") lost_keys.insert(key);
  d->write_back_->recover(
      d->store_->work_dir(),
      [raw, lost_keys](const fs::path& copy, const std::string& place) {
        return raw->keep_for_user(copy, place,
                                  lost_keys.contains(WriteBack::key_for(copy.filename().string()))
                                      ? kLostReason
                                      : "it was still open in a program when the drive stopped");
      },
      [raw](const std::shared_ptr<OpenFile>& f) {
        // New files an earlier run left unsent show in their folders
        // meanwhile. Shown before any upload starts: one that finds its
        // making at the origin takes it out of the overlay, and an entry put
        // in after that would name an identifier no longer the file's.
        auto item = f->overlay_entry();
        if (!item) return;
        std::lock_guard table_lock(raw->mu_);
        if (is_plain_name(item->filename)) raw->table_.pend(item->parent_identifier, item->filename, *item);
      });
  if (!d->listers_.post([self = d] { self->settle_asides(); })) d->settle_asides();
  return d;
}

Drive::Drive(Domain domain, std::shared_ptr<ReplicatedExtension> extension, DriveOptions options)
    : domain_(std::move(domain)),
      extension_(std::move(extension)),
      options_(std::move(options)),
      uid_(::getuid()),
      gid_(::getgid()),
      mounted_at_(std::chrono::system_clock::now()),
      table_([&] {
        Item root;
        root.identifier = std::string(kRootContainer);
        root.parent_identifier = root.identifier;
        root.filename = domain_.display_name;
        root.content_type = std::string(kTypeFolder);
        root.capabilities = kAllowsReading | kAllowsWriting | kAllowsAddingSubItems;
        return root;
      }()) {}

Drive::~Drive() { stop(); }

void Drive::stop() {
  if (stop_.stop_requested()) return;
  stop_.request_stop();
  if (write_back_) write_back_->stop();
  listers_.stop();
  if (!store_) return;
  // Replicas have no versions to go by next time; working copies with
  // writes the origin lacks, and the journal that names them, stay: so does
  // whatever the journal still names (a copy the recovery folder could not
  // take, a record an erase could not reach), read again at the next start.
  bool keep = unnamed_copies_ || (journal_ && !journal_->records().empty());
  for (const auto& [id, f] : files_.all())
    if (f->close_for_stop()) keep = true;
  std::error_code ec;
  if (keep) {
    for (const auto& e : fs::directory_iterator(options_.store.dir, ec))
      if (e.path().filename().string().starts_with("r")) fs::remove(e.path(), ec);
  } else {
    fs::remove_all(options_.store.dir, ec);
  }
}

double Drive::entry_seconds() const {
  return std::chrono::duration<double>(options_.entry_lifetime).count();
}

DriveCounts Drive::counts() {
  DriveCounts c;
  {
    std::lock_guard lock(mu_);
    c.table = table_.counts();
  }
  c.open_files = files_.size();
  c.pending_uploads = 0;
  for (const auto& [id, f] : files_.all()) {
    auto p = f->pending();
    if (!p) continue;
    ++c.uploads.pending;
    // Not uploaded before the last writer closes it.
    if (p->open && ++c.uploads.open <= UploadState::kOpenNamesShown) c.uploads.open_names.push_back(p->place);
    if (p->failing) ++c.uploads.failing;
  }
  c.pending_uploads = c.uploads.pending;
  c.pending_times = times_->size();
  c.store = store_->usage();
  c.write_back = write_back_->activity();
  c.background_jobs = listers_.busy();
  return c;
}

// ---- attributes ------------------------------------------------------------------

struct stat Drive::attr_locked(Ino ino, const Node& n) {
  struct stat st {};
  st.st_ino = ino;
  const bool writable = (n.item.capabilities & kAllowsWriting) != 0;
  const SystemTime origin =
      n.item.content_modification_date.value_or(n.item.creation_date.value_or(mounted_at_));
  SystemTime m = origin;
  // The last change made here is the ctime; with none, the origin's time.
  std::optional<SystemTime> changed = n.changed;
  auto later = [&](const std::optional<SystemTime>& t) {
    if (t && (!changed || *t > *changed)) changed = t;
  };
  if (is_folder(n.item)) {
    st.st_mode = S_IFDIR | (writable ? 0755 : 0555);
    st.st_nlink = 2;
    if (n.touched && *n.touched > m) m = *n.touched;
    later(n.touched);
  } else {
    st.st_mode = S_IFREG | (writable ? 0644 : 0444);
    st.st_nlink = n.unlinked ? 0 : 1;
    st.st_size = n.item.document_size.value_or(0);
    if (auto f = files_.find(n.id)) {
      const auto shown = f->shown();
      if (shown.unlinked) st.st_nlink = 0;
      if (shown.size) st.st_size = *shown.size;
      if (shown.mtime) m = *shown.mtime;
      later(shown.changed);
    }
  }
  SystemTime a = m;
  if (auto kept = times_->get(n.item)) {
    m = kept->mtime;
    a = kept->atime.value_or(m);
  }
  st.st_uid = uid_;
  st.st_gid = gid_;
  st.st_blksize = 128 * 1024;
  st.st_blocks = (st.st_size + 511) / 512;
  st.st_mtim = timespec_of(m);
  st.st_atim = timespec_of(a);
  st.st_ctim = timespec_of(changed.value_or(origin));
  return st;
}

std::optional<std::expected<struct stat, int>> Drive::attr_now(Ino ino) {
  std::lock_guard lock(mu_);
  Node* n = table_.find(ino);
  if (!n) return std::unexpected(ENOENT);
  const bool fresh = ino == kRootIno || n->heard >= fresh_after() || n->opens > 0 || n->unlinked ||
                     n->id.starts_with(kLocalIdPrefix);
  if (!fresh) return std::nullopt;
  return attr_locked(ino, *n);
}

std::expected<struct stat, int> Drive::getattr(Ino ino, std::stop_token stop) {
  if (auto now = attr_now(ino)) return *now;
  auto n = node_copy(ino);
  if (!n) return std::unexpected(n.error());
  auto got = ask<ItemAnswer>(stop, [&](auto done) {
    return extension_->item(n->id, [done](std::optional<Item> item, std::optional<Error> error) {
      done(ItemAnswer{std::move(item), error});
    });
  });
  if (!got) return std::unexpected(EINTR);
  if (!got->item) return std::unexpected(errno_or(got->error));
  std::lock_guard lock(mu_);
  Node* node = table_.find(ino);
  if (!node) return std::unexpected(ENOENT);
  node->item = *got->item;
  node->heard = Clock::now();
  return attr_locked(ino, *node);
}

std::expected<Node, int> Drive::node_copy(Ino ino) {
  std::lock_guard lock(mu_);
  Node* n = table_.find(ino);
  if (!n) return std::unexpected(ENOENT);
  return *n;
}

void Drive::touch(Ino dir) {
  Node* n = table_.find(dir);
  if (!n) return;
  n->touched = std::chrono::system_clock::now();
  // A child changed here after a program set the folder's time: the change's time shows.
  times_->erase(n->id);
}

void Drive::note_change(Ino ino) {
  if (Node* n = table_.find(ino)) n->changed = std::chrono::system_clock::now();
}

bool Drive::keep_for_older_readers_locked(Ino ino, const Item& item) {
  Node* n = table_.find(ino);
  auto f = n ? files_.find(n->id) : nullptr;
  if (!f || !f->read_at_other_version(replica_key(item))) return false;
  // Like a file replaced on a local disk: the inode, with the version its
  // readers opened, stays theirs (and no longer the item's); the item gets
  // an inode of its own at its next lookup, so no size or cached page of
  // one version ever serves the other.
  files_.remove(n->id, f.get());
  table_.rekey(ino, std::string(kOlderIdPrefix) + util::uuid_hex());
  n->unlinked = true;
  std::lock_guard older(older_mu_);
  older_[ino].push_back(f);
  return true;
}

bool Drive::older_readers(Ino ino) {
  std::lock_guard lock(older_mu_);
  auto it = older_.find(ino);
  if (it == older_.end()) return false;
  std::erase_if(it->second, [](const std::weak_ptr<OpenFile>& w) {
    auto f = w.lock();
    if (!f) return true;
    return f->handles() == 0;
  });
  if (!it->second.empty()) return true;
  older_.erase(it);
  return false;
}

// ---- listings --------------------------------------------------------------------

std::expected<std::vector<Item>, Error> Drive::enumerate(const ItemIdentifier& id, std::stop_token stop) {
  auto enumerator = extension_->enumerator(id);
  struct Page {
    std::vector<Item> items;
    std::optional<std::string> next;
    std::optional<Error> error;
  };
  class Observer final : public EnumerationObserver {
   public:
    explicit Observer(std::shared_ptr<Answer<Page>> answer) : answer_(std::move(answer)) {}
    void did_enumerate_items(std::vector<Item> items) override {
      std::lock_guard lock(mu_);
      for (auto& i : items) page_.items.push_back(std::move(i));
    }
    void finish_enumerating_up_to_page(std::optional<std::string> next) override {
      std::lock_guard lock(mu_);
      page_.next = std::move(next);
      answer_->set(std::move(page_));
    }
    void finish_enumerating_with_error(Error error) override {
      std::lock_guard lock(mu_);
      page_.error = error;
      answer_->set(std::move(page_));
    }

   private:
    std::mutex mu_;
    Page page_;
    std::shared_ptr<Answer<Page>> answer_;
  };
  std::vector<Item> all;
  std::string page = initial_page();
  std::set<std::string> seen;
  for (;;) {
    auto answer = std::make_shared<Answer<Page>>();
    enumerator->enumerate_items(std::make_shared<Observer>(answer), page);
    auto got = answer->take(stop);
    if (!got) {
      enumerator->invalidate();
      return std::unexpected(Error{ErrorDomain::cocoa, kCocoaUserCancelled});
    }
    if (got->error) {
      enumerator->invalidate();
      return std::unexpected(*got->error);
    }
    for (auto& i : got->items) all.push_back(std::move(i));
    // A page that names itself again would never end.
    if (!got->next || !seen.insert(*got->next).second) break;
    page = std::move(*got->next);
  }
  enumerator->invalidate();
  return all;
}

void Drive::run_listing(Ino dir) {
  int err = 0;
  for (int attempt = 0;; ++attempt) {
    ItemIdentifier id;
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mu_);
      Node* n = table_.find(dir);
      if (!n) {
        err = ENOENT;
        break;
      }
      id = n->id;
      generation = table_.generation(dir);
    }
    const auto asked = Clock::now();
    auto items = enumerate(id, stop_.get_token());
    if (!items) {
      err = errno_of(items.error());
      break;
    }
    show_asides(*items);
    std::vector<NodeTable::Rekeyed> rekeyed;
    bool installed = false;
    {
      std::lock_guard lock(mu_);
      // Not installed only when a change pass said the folder changed while
      // it was listed: asked again (a few times, then this answer stands).
      installed = table_.install(dir, std::move(*items), generation, asked, &rekeyed);
    }
    reidentified(rekeyed);
    if (installed) break;
    if (attempt >= 3) {
      err = EAGAIN;
      break;
    }
  }
  std::vector<NodeTable::Waiter> waiters;
  {
    std::lock_guard lock(mu_);
    waiters = table_.finish_listing(dir);
  }
  for (auto& w : waiters) w(err);
}

int Drive::ensure_listing(Ino dir, std::stop_token stop) {
  auto answer = std::make_shared<Answer<int>>();
  bool run_here = false;
  {
    std::lock_guard lock(mu_);
    Node* n = table_.find(dir);
    if (!n) return ENOENT;
    if (!is_folder(n->item)) return ENOTDIR;
    if (table_.listing(dir, fresh_after())) return 0;
    // Concurrent misses share one enumeration, run apart from any caller so
    // an interrupted caller leaves it to the others (this caller runs it
    // when no thread is to be had).
    if (table_.join_listing(dir, [answer](int e) { answer->set(e); })) {
      auto self = shared_from_this();
      run_here = !listers_.post([self, dir] { self->run_listing(dir); });
    }
  }
  if (run_here) run_listing(dir);
  auto got = answer->take(stop);
  return got ? *got : EINTR;
}

std::expected<Ino, int> Drive::child(Ino dir, const std::string& name, std::stop_token stop) {
  if (name.size() > kNameMax) return std::unexpected(ENAMETOOLONG);
  for (int attempt = 0; attempt < 5; ++attempt) {
    {
      std::lock_guard lock(mu_);
      bool known = false;
      const Item* item = table_.child(dir, name, fresh_after(), &known);
      if (item) return table_.note(*item, dir, Clock::now());
      if (known) return std::unexpected(ENOENT);
    }
    if (int err = ensure_listing(dir, stop)) return std::unexpected(err);
  }
  return std::unexpected(ENOENT);
}

std::optional<std::expected<std::pair<Ino, struct stat>, int>> Drive::lookup_now(
    Ino parent, const std::string& name) {
  if (name.size() > kNameMax) return std::unexpected(ENAMETOOLONG);
  if (is_aside_name(name)) return std::unexpected(ENOENT);
  std::lock_guard lock(mu_);
  bool known = false;
  const Item* item = table_.child(parent, name, fresh_after(), &known);
  if (!known) {
    Node* p = table_.find(parent);
    if (!p) return std::unexpected(ENOENT);
    if (!is_folder(p->item)) return std::unexpected(ENOTDIR);
    return std::nullopt;
  }
  if (!item) return std::unexpected(ENOENT);
  Ino ino = table_.note(*item, parent, Clock::now());
  table_.count_lookup(ino);
  return std::pair{ino, attr_locked(ino, *table_.find(ino))};
}

std::expected<std::pair<Ino, struct stat>, int> Drive::lookup(Ino parent, const std::string& name,
                                                             std::stop_token stop) {
  // A change pass may drop the listing just had: asked again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (int err = ensure_listing(parent, stop)) return std::unexpected(err);
    if (auto now = lookup_now(parent, name)) return *now;
  }
  return std::unexpected(EAGAIN);
}

std::expected<std::vector<DirEntry>, int> Drive::list(Ino dir, std::stop_token stop) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (int err = ensure_listing(dir, stop)) return std::unexpected(err);
    std::lock_guard lock(mu_);
    const Listing* l = table_.listing(dir, Clock::time_point{});
    if (!l) continue;  // dropped by a change pass since: asked again
    std::vector<DirEntry> out;
    out.reserve(l->children.size());
    for (const auto& [name, item] : l->children)
      if (!is_aside_name(name)) out.push_back({name, item});
    table_.count_copy();
    return out;
  }
  return std::unexpected(EAGAIN);
}

std::optional<std::pair<Ino, struct stat>> Drive::note_listed(Ino dir, const Item& item) {
  std::lock_guard lock(mu_);
  if (!table_.find(dir)) return std::nullopt;
  // The listing is the one just had: its items are as fresh as it is.
  Ino ino = table_.ino_of(item.identifier);
  if (!ino) ino = table_.note(item, dir, Clock::now());
  table_.count_lookup(ino);
  return std::pair{ino, attr_locked(ino, *table_.find(ino))};
}

void Drive::reidentified(const std::vector<NodeTable::Rekeyed>& rekeyed) {
  if (rekeyed.empty()) return;
  for (const auto& r : rekeyed) {
    if (auto f = files_.find(r.from)) {
      files_.rekey(r.from, r.to);
      f->reidentified(r.to);
    }
    times_->rekey(r.from, r.to);
  }
  // Files made in a folder that was named anew are made in it by its new name.
  std::map<ItemIdentifier, ItemIdentifier> folders;
  for (const auto& r : rekeyed) folders.emplace(r.from, r.to);
  for (const auto& [id, f] : files_.all()) f->folder_reidentified(folders);
  // A folder named anew has its children named anew at once: their uploads
  // wait on it.
  std::lock_guard lock(mu_);
  for (const auto& r : rekeyed)
    if (Node* n = table_.find(r.ino); n && is_folder(n->item)) list_soon_locked(r.ino);
}

void Drive::list_soon_locked(Ino dir) {
  if (stop_.stop_requested()) return;
  if (!table_.join_listing(dir, [](int) {})) return;
  // With no worker free the listing is not had now: the next look asks again.
  if (!listers_.post([self = shared_from_this(), dir] { self->run_listing(dir); }))
    for (auto& waiter : table_.finish_listing(dir)) waiter(EAGAIN);
}

void Drive::forget(Ino ino, std::uint64_t n) {
  std::lock_guard lock(mu_);
  table_.forget(ino, n);
}

// ---- change passes ---------------------------------------------------------------

Invalidations Drive::changed(const WorkingSetReport& report) {
  settle_asides_soon();
  Invalidations out;
  std::lock_guard lock(mu_);
  for (const auto& item : report.updated) {
    const Ino parent = table_.ino_of(item.parent_identifier);
    const Ino ino = table_.ino_of(item.identifier);
    if (!ino) {
      if (parent) {
        table_.drop_listing(parent);
        out.entries.emplace_back(parent, item.filename);
      }
      continue;
    }
    if (keep_for_older_readers_locked(ino, item)) {
      out.inodes.push_back(ino);
      if (parent) {
        table_.put_child(parent, item);
        out.entries.emplace_back(parent, item.filename);
      }
      continue;
    }
    Node& n = *table_.find(ino);
    if (n.parent != parent || n.name != item.filename) {
      table_.drop_listing(n.parent);
      out.entries.emplace_back(n.parent, n.name);
      if (parent) {
        table_.drop_listing(parent);
        out.entries.emplace_back(parent, item.filename);
      }
    } else if (parent) {
      table_.put_child(parent, item);
    }
    auto f = files_.find(item.identifier);
    const bool writing = f && f->is_working();
    // The last writer wins: a file being written keeps its own contents.
    if (!writing) {
      n.item = item;
      if (parent) n.parent = parent;
      n.name = item.filename;
      n.heard = Clock::now();
    }
    out.inodes.push_back(ino);
  }
  std::vector<ItemIdentifier> unseen, moved_unseen;
  for (const auto& id : report.deleted) {
    const Ino ino = table_.ino_of(id);
    // Moved here into another folder: the extension reports the old
    // folder's loss of it and forgets its identifier. It is where it was
    // put, under an identifier its folder's next listing gives.
    if (table_.take_moved(id)) {
      if (!ino) {
        moved_unseen.push_back(id);
        continue;
      }
      const Ino parent = table_.find(ino)->parent;
      table_.reidentify(parent);
      list_soon_locked(parent);
      continue;
    }
    if (!ino) {
      unseen.push_back(id);
      continue;
    }
    Node& n = *table_.find(ino);
    table_.remove_child(n.parent, n.name);
    out.entries.emplace_back(n.parent, n.name);
    n.heard = {};
    out.inodes.push_back(ino);
  }
  for (auto& entry : table_.remove_listed(unseen)) out.entries.push_back(std::move(entry));
  table_.drop_listings_holding(moved_unseen);
  return out;
}

}  // namespace vellora::platform::fp::fuse
