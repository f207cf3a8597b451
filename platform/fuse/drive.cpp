#include "platform/fuse/drive.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "src/base/util.h"

namespace vellora::platform::fp::fuse {

namespace fs = std::filesystem;

namespace {

// What a rename moves a replaced target to until the move is done.
constexpr std::string_view kAsidePrefix = ".vellora-replaced-";

struct ItemAnswer {
  std::optional<Item> item;
  std::optional<Error> error;
};
struct FetchAnswer {
  std::optional<fs::path> file;
  std::optional<Item> item;
  std::optional<Error> error;
};

int errno_or(const std::optional<Error>& e, int fallback = EIO) { return e ? errno_of(*e) : fallback; }

timespec timespec_of(SystemTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1'000'000'000;
    --ts.tv_sec;
  }
  return ts;
}

std::string extension_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return std::string(name.substr(dot + 1));
}

// Puts a file of the extension's into the store: moved when it can be,
// copied otherwise; 0 or the errno (ENOSPC when the disk is full).
int adopt_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    fs::remove(to, ec);
    return ec.value() ? ec.value() : EIO;
  }
  fs::remove(from, ec);
  return 0;
}

int copy_into(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  return ec ? (ec.value() ? ec.value() : EIO) : 0;
}

}  // namespace

std::expected<std::shared_ptr<Drive>, std::string> Drive::open(
    Domain domain, std::shared_ptr<ReplicatedExtension> extension, DriveOptions options) {
  std::shared_ptr<Drive> d(new Drive(std::move(domain), std::move(extension), options));
  std::error_code ec;
  fs::create_directories(options.store.dir, ec);
  if (auto made = util::make_private_dir(options.store.dir.string()); !made)
    return std::unexpected(made.error());
  auto journal = Journal::open(options.store.dir / "pending.log");
  if (!journal) return std::unexpected(journal.error());
  d->journal_ = std::move(*journal);
  auto store = ReplicaStore::open(options.store, WriteBack::kept_files(*d->journal_));
  if (!store) return std::unexpected(store.error());
  d->store_ = std::move(*store);
  d->times_ = std::make_unique<PendingTimes>(d->journal_.get());
  Drive* raw = d.get();
  d->write_back_ = std::make_unique<WriteBack>(
      d->journal_.get(), &d->files_, options.write_back,
      [raw](const UploadJob& job, std::stop_token stop) { return raw->upload(job, stop); },
      [raw](const std::shared_ptr<OpenFile>& f, const ItemIdentifier& from, const Item& item) {
        raw->landed(f, from, item);
      },
      [raw](const std::shared_ptr<OpenFile>& f) { raw->retire(f); });
  d->write_back_->recover(d->store_->work_dir());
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
  // writes the origin lacks, and the journal that names them, stay.
  bool keep = times_ && times_->size() > 0;
  for (const auto& [id, f] : files_.all()) {
    std::lock_guard lock(f->mu);
    if (f->fd >= 0) ::close(f->fd);
    f->fd = -1;
    if (f->working && f->dirty() && !f->unlinked) keep = true;
  }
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
    std::lock_guard lock(f->mu);
    if (f->dirty() && !f->unlinked) ++c.pending_uploads;
  }
  c.pending_times = times_->size();
  c.store = store_->usage();
  return c;
}

// ---- attributes ------------------------------------------------------------------

struct stat Drive::attr_locked(Ino ino, const Node& n) {
  struct stat st {};
  st.st_ino = ino;
  const bool writable = (n.item.capabilities & kAllowsWriting) != 0;
  SystemTime m = n.item.content_modification_date.value_or(n.item.creation_date.value_or(mounted_at_));
  if (is_folder(n.item)) {
    st.st_mode = S_IFDIR | (writable ? 0755 : 0555);
    st.st_nlink = 2;
    if (n.touched && *n.touched > m) m = *n.touched;
  } else {
    st.st_mode = S_IFREG | (writable ? 0644 : 0444);
    st.st_nlink = n.unlinked ? 0 : 1;
    st.st_size = n.item.document_size.value_or(0);
    if (auto f = files_.find(n.id)) {
      std::lock_guard lock(f->mu);
      if (f->unlinked) st.st_nlink = 0;
      struct stat local {};
      if (f->working && (f->fd >= 0 ? ::fstat(f->fd, &local) : ::stat(f->path.c_str(), &local)) == 0)
        st.st_size = local.st_size;
      if (f->dirty() && f->written_at) m = *f->written_at;
    }
    if (auto kept = times_->get(n.item)) m = *kept;
  }
  st.st_uid = uid_;
  st.st_gid = gid_;
  st.st_blksize = 128 * 1024;
  st.st_blocks = (st.st_size + 511) / 512;
  st.st_mtim = st.st_ctim = st.st_atim = timespec_of(m);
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
  if (Node* n = table_.find(dir)) n->touched = std::chrono::system_clock::now();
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
    std::lock_guard lock(mu_);
    // Not installed only when a change pass said the folder changed while
    // it was listed: asked again (a few times, then this answer stands).
    if (table_.install(dir, std::move(*items), generation, asked)) break;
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
  {
    std::lock_guard lock(mu_);
    Node* n = table_.find(dir);
    if (!n) return ENOENT;
    if (!is_folder(n->item)) return ENOTDIR;
    if (table_.listing(dir, fresh_after())) return 0;
    // Concurrent misses share one enumeration, run apart from any caller so
    // an interrupted caller leaves it to the others.
    if (table_.join_listing(dir, [answer](int e) { answer->set(e); })) {
      auto self = shared_from_this();
      listers_.post([self, dir] { self->run_listing(dir); });
    }
  }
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
    for (const auto& [name, item] : l->children) out.push_back({name, item});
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

void Drive::forget(Ino ino, std::uint64_t n) {
  std::lock_guard lock(mu_);
  table_.forget(ino, n);
}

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

int Drive::make_working_locked(OpenFile& f, bool truncate) {
  const fs::path work = store_->new_work_file();
  if (!truncate && f.fd >= 0) {
    if (int err = copy_into(f.path, work)) return err;
  }
  int fd = ::open(work.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0600);
  if (fd < 0) return errno;
  if (f.fd >= 0) ::close(f.fd);
  if (!f.working && !f.replica_key.empty()) store_->release(f.replica_key);
  f.fd = fd;
  f.path = work;
  f.working = true;
  f.replica_key.clear();
  if (truncate) mark_written_locked(f);
  return 0;
}

void Drive::mark_written_locked(OpenFile& f) {
  ++f.generation;
  f.written_at = std::chrono::system_clock::now();
  if (!f.recorded && !f.unlinked) write_back_->record_locked(f);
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
      if (!stale || f->handles > 0) {
        if (stale && !(write && truncate)) {
          // Readers of an older version: all go over to the new one (and a
          // writer starts from it).
          lock.unlock();
          auto replica = acquire_replica(ino, node->item, stop);
          if (!replica) return std::unexpected(replica.error());
          lock.lock();
          int fd = ::open(replica->second.c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0) {
            store_->release(replica->first);
            return std::unexpected(errno);
          }
          if (!f->working && !f->retired) {
            if (f->fd >= 0) ::close(f->fd);
            store_->release(f->replica_key);
            f->fd = fd;
            f->path = replica->second;
            f->replica_key = replica->first;
            f->base_version = node->item.version.content;
          } else {
            ::close(fd);
            store_->release(replica->first);
          }
          if (f->retired) continue;
        }
        if (write && !f->working)
          if (int err = make_working_locked(*f, truncate)) return std::unexpected(err);
        if (f->fd < 0 && !f->path.empty()) {
          f->fd = ::open(f->path.c_str(), (f->working ? O_RDWR : O_RDONLY) | O_CLOEXEC);
          if (f->fd < 0) return std::unexpected(errno);
        }
        if (write && truncate && f->working) {
          if (::ftruncate(f->fd, 0) != 0) return std::unexpected(errno);
          mark_written_locked(*f);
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
  return new Handle{ino, *f, write};
}

std::expected<std::size_t, int> Drive::read(Handle* h, char* buf, std::size_t size, off_t off) {
  OpenFile& f = *h->file;
  std::lock_guard lock(f.mu);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(f.fd, buf + done, size - done, off + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void Drive::with_backing(Handle* h, const std::function<void(int fd)>& reply) {
  std::lock_guard lock(h->file->mu);
  reply(h->file->fd);
}

std::expected<std::size_t, int> Drive::write(Handle* h, const char* data, std::size_t size, off_t off) {
  if (!h->writable) return std::unexpected(EBADF);
  OpenFile& f = *h->file;
  ItemIdentifier id;
  {
    std::lock_guard lock(f.mu);
    id = f.id;
    std::size_t done = 0;
    while (done < size) {
      ssize_t n = ::pwrite(f.fd, data + done, size - done, off + static_cast<off_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno);
      }
      done += static_cast<std::size_t>(n);
    }
    mark_written_locked(f);
  }
  // Written after a time was set: the write's time is the file's.
  times_->erase(id);
  return size;
}

int Drive::fsync(Handle* h, std::stop_token stop) {
  if (!h->writable) return 0;
  return write_back_->settle(h->file, stop);
}

void Drive::release(Handle* h) {
  auto f = h->file;
  bool retire_now = false, upload = false;
  {
    std::lock_guard lock(f->mu);
    --f->handles;
    if (h->writable) --f->writers;
    upload = f->dirty() && !f->unlinked;
    if (f->handles == 0) {
      if (f->working) {
        struct stat st {};
        if (f->fd >= 0 && ::fstat(f->fd, &st) == 0) store_->track_work(f->path, st.st_size);
      }
      if (upload) {
        // Kept open for no one: the upload reads the file by its name.
        if (f->fd >= 0) ::close(f->fd);
        f->fd = -1;
      } else {
        retire_now = true;
      }
    }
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

std::expected<Item, int> Drive::upload(const UploadJob& job, std::stop_token stop) {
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
    Item item;
    {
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
  // The table first: a rename that finds the node under its old identifier
  // still finds the open file under it, and waits for this upload's end.
  {
    std::lock_guard lock(mu_);
    Ino ino = table_.ino_of(from);
    if (!ino) ino = table_.ino_of(item.identifier);
    Node* n = ino ? table_.find(ino) : nullptr;
    if (n && !n->unlinked) {
      table_.rekey(ino, item.identifier);
      const Ino parent = n->parent;
      n->item = item;
      n->heard = Clock::now();
      // Moved or renamed meanwhile: the name here is the node's.
      n->item.filename = n->name;
      table_.put_child(parent, n->item);
    }
  }
  if (from != item.identifier) {
    files_.rekey(from, item.identifier);
    times_->rekey(from, item.identifier);
    std::lock_guard lock(f->mu);
    f->id = item.identifier;
  }
  times_->landed(item.identifier, item.version.content);
}

// ---- changes of names ------------------------------------------------------------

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
  {
    std::lock_guard file_lock(f->mu);
    f->parent_id = dir->id;
    f->name = name;
    f->content_type = item.content_type;
    f->is_new = true;
    if (int err = make_working_locked(*f, true)) {
      files_.remove(item.identifier, f.get());
      return std::unexpected(err);
    }
    f->handles = 1;
    f->writers = 1;
  }
  Ino ino = table_.note(item, parent, Clock::now());
  f->ino = ino;
  table_.put_child(parent, item);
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
  // Just made: known empty, no listing to ask for.
  table_.install(ino, {}, table_.generation(ino), Clock::now());
  touch(parent);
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

int Drive::unlink(Ino parent, const std::string& name, bool folder, std::stop_token stop) {
  auto ino = child(parent, name, stop);
  if (!ino) return ino.error();
  auto n = node_copy(*ino);
  if (!n) return n.error();
  if (folder && !is_folder(n->item)) return ENOTDIR;
  if (!folder && is_folder(n->item)) return EISDIR;
  auto f = files_.find(n->id);
  bool local_only = false;
  if (f) {
    std::unique_lock lock(f->mu);
    // Its upload under way ends first: after it, the item is at the origin.
    f->cv.wait(lock, stop, [&] { return !f->uploading; });
    if (stop.stop_requested()) return EINTR;
    local_only = f->is_new;
  }
  if (!local_only) {
    auto current = node_copy(*ino);
    if (!current) return current.error();
    if (int err = remove_at_origin(current->item, stop)) return err;
  }
  if (f) {
    std::lock_guard lock(f->mu);
    f->unlinked = true;
    write_back_->forget_locked(*f);
    f->cv.notify_all();
  }
  times_->erase(n->id);
  {
    std::lock_guard lock(mu_);
    table_.remove_child(parent, name);
    if (Node* node = table_.find(*ino)) node->unlinked = true;
    touch(parent);
  }
  if (f) retire(f);
  return 0;
}

std::optional<int> Drive::replace_contents(Ino from, const Node& src, Ino parent, const std::string& name,
                                          Ino target, const Node& dst, Ino newparent, std::stop_token stop) {
  // A new file not yet sent (rsync's temporary file): its unsent contents
  // become an unsent change of the file it replaces; nothing is asked of
  // the origin now.
  if (auto f = files_.find(src.id)) {
    std::unique_lock lock(f->mu);
    if (f->is_new && f->handles == 0 && !f->uploading && !f->unlinked && f->dirty()) {
      if (auto old = files_.find(dst.id)) {
        lock.unlock();
        {
          std::lock_guard old_lock(old->mu);
          old->unlinked = true;
          write_back_->forget_locked(*old);
        }
        files_.remove(dst.id, old.get());
        retire(old);
        lock.lock();
        if (!(f->is_new && f->handles == 0 && !f->uploading && !f->unlinked)) return std::nullopt;
      }
      f->is_new = false;
      f->id = dst.id;
      f->base_version = dst.item.version.content;
      f->name = dst.item.filename;
      f->parent_id = dst.item.parent_identifier;
      write_back_->record_locked(*f);
      lock.unlock();
      files_.rekey(src.id, dst.id);
      times_->erase(dst.id);
      times_->rekey(src.id, dst.id);
      write_back_->schedule(f);
      std::lock_guard table_lock(mu_);
      table_.remove_child(parent, name);
      if (Node* n = table_.find(target)) n->unlinked = true;
      table_.rekey(from, dst.id);
      Item item = dst.item;
      table_.note(item, newparent, Clock::now());
      table_.put_child(newparent, item);
      touch(parent);
      touch(newparent);
      return 0;
    }
  }
  // The source's contents as of now, copied aside: from its open file when
  // nobody has it open and nothing of it is unsent, else from the store.
  const fs::path copy = store_->new_work_file();
  if (auto f = files_.find(src.id)) {
    std::lock_guard lock(f->mu);
    if (f->handles > 0 || f->uploading || f->unlinked || f->dirty() || f->path.empty()) return std::nullopt;
    if (copy_into(f->path, copy) != 0) return std::nullopt;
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
  auto got = ask<ItemAnswer>(stop, [&](auto done) {
    return extension_->modify_item(dst.item, dst.item.version, kFieldContents, copy, 0,
                                   [done](std::optional<Item> i, ItemFields, bool, std::optional<Error> e) {
                                     done(ItemAnswer{std::move(i), e});
                                   });
  });
  std::error_code ec;
  if (!got || !got->item) {
    fs::remove(copy, ec);
    return !got ? EINTR : errno_or(got->error);
  }
  const Item item = *got->item;
  // The name that is gone goes before the answer: the program may make it
  // again at once (an editor's next save), and a late removal would take
  // the new file.
  if (!src.id.starts_with(kLocalIdPrefix))
    if (int err = remove_at_origin(src.item, stop))
      util::log("drive: \"" + name + "\" stays at the origin after it replaced another file (" +
                util::os_error(err) + ")");
  for (const ItemIdentifier& id : {src.id, dst.id}) {
    if (auto f = files_.find(id)) {
      {
        std::lock_guard lock(f->mu);
        f->unlinked = true;
        write_back_->forget_locked(*f);
      }
      files_.remove(id, f.get());
      retire(f);
    }
  }
  // What was sent is the new version's contents: read back without a fetch.
  store_->adopt(replica_key(item), copy);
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
  return 0;
}

int Drive::rename(Ino parent, const std::string& name, Ino newparent, const std::string& newname,
                  unsigned flags, std::stop_token stop) {
  constexpr unsigned kNoReplace = 1, kExchange = 2;  // RENAME_NOREPLACE, RENAME_EXCHANGE
  if (flags & kExchange) return EINVAL;
  if (newname.size() > kNameMax) return ENAMETOOLONG;
  auto from = child(parent, name, stop);
  if (!from) return from.error();
  auto to_dir = node_copy(newparent);
  if (!to_dir) return to_dir.error();
  if (!is_folder(to_dir->item)) return ENOTDIR;
  // A file not yet at the origin gets there first; the origin moves it.
  auto settle = [&](const ItemIdentifier& id) -> int {
    auto f = files_.find(id);
    if (!f) return 0;
    {
      std::lock_guard lock(f->mu);
      if (!f->is_new) return 0;
    }
    return write_back_->settle(f, stop);
  };
  auto src = node_copy(*from);
  if (!src) return src.error();
  auto target = child(newparent, newname, stop);
  if (!target && target.error() == ENOENT) {
    // A new file not yet sent moves here only: its upload makes it under
    // the new name (rsync and cp write a temporary name, then rename).
    bool local = false;
    if (auto f = files_.find(src->id)) {
      std::lock_guard lock(f->mu);
      if (f->is_new && !f->uploading && !f->unlinked) {
        f->name = newname;
        f->parent_id = to_dir->id;
        write_back_->record_locked(*f);
        local = true;
      }
    }
    if (local) {
      Item moved = src->item;
      moved.filename = newname;
      moved.parent_identifier = to_dir->id;
      std::lock_guard lock(mu_);
      table_.remove_child(parent, name);
      table_.note(moved, newparent, Clock::now());
      table_.put_child(newparent, moved);
      touch(parent);
      touch(newparent);
      return 0;
    }
  }

  std::optional<Node> dst;
  if (target) {
    if (*target == *from) return 0;
    if (flags & kNoReplace) return EEXIST;
    dst = *node_copy(*target);
    if (is_folder(dst->item) && !is_folder(src->item)) return EISDIR;
    if (!is_folder(dst->item) && is_folder(src->item)) return ENOTDIR;
    if (is_folder(dst->item)) {
      auto kids = list(*target, stop);
      if (!kids) return kids.error();
      if (!kids->empty()) return ENOTEMPTY;
    }
    if (int err = settle(dst->id)) return err;
    dst = *node_copy(*target);
  } else if (target.error() != ENOENT) {
    return target.error();
  }

  // A file replacing another (an editor's save): when its contents are here,
  // they go to the file being replaced, which keeps its identity, and the
  // name that is gone is deleted. The replaced file is never without
  // contents.
  if (dst && !is_folder(src->item) && !is_folder(dst->item))
    if (auto done = replace_contents(*from, *src, parent, name, *target, *dst, newparent, stop))
      return *done;
  if (int err = settle(src->id)) return err;
  src = node_copy(*from);
  if (!src) return src.error();

  // The origin moves only onto a free name: what is there steps aside under
  // a hidden name, and comes back when the move fails.
  std::optional<Item> aside;
  if (dst) {
    Item hidden = dst->item;
    hidden.filename = std::string(kAsidePrefix) + util::uuid_hex();
    auto moved = modify(hidden, kFieldFilename, stop);
    if (!moved) return moved.error();
    aside = *moved;
  }
  Item item = src->item;
  ItemFields fields = 0;
  if (item.filename != newname) fields |= kFieldFilename;
  if (parent != newparent) fields |= kFieldParentItemIdentifier;
  item.filename = newname;
  item.parent_identifier = to_dir->id;
  auto moved = modify(item, fields, stop);
  if (!moved) {
    if (aside) {
      Item back = *aside;
      back.filename = newname;
      if (auto restored = modify(back, kFieldFilename, std::stop_token{}); !restored)
        util::log("drive: \"" + newname + "\" could not be put back after a failed rename; it is \"" +
                  aside->filename + "\" now");
    }
    return moved.error();
  }
  if (aside) {
    // The move is done: the replaced file goes after the answer.
    listers_.post([self = shared_from_this(), gone = *aside, newname] {
      if (int err = self->remove_at_origin(gone, self->stop_.get_token()))
        util::log("drive: the replaced \"" + newname + "\" stays as \"" + gone.filename + "\" (" +
                  util::os_error(err) + ")");
    });
  }
  if (auto f = files_.find(src->id)) {
    std::lock_guard lock(f->mu);
    f->parent_id = moved->parent_identifier;
    f->name = moved->filename;
    if (f->recorded) write_back_->record_locked(*f);
  }
  if (dst) {
    if (auto f = files_.find(dst->id)) {
      {
        std::lock_guard lock(f->mu);
        f->unlinked = true;
        write_back_->forget_locked(*f);
      }
      retire(f);
    }
    times_->erase(dst->id);
  }
  std::lock_guard lock(mu_);
  table_.remove_child(parent, name);
  if (dst) {
    table_.remove_child(newparent, newname);
    if (Node* n = table_.find(*target)) n->unlinked = true;
  }
  table_.rekey(*from, moved->identifier);
  table_.note(*moved, newparent, Clock::now());
  table_.put_child(newparent, *moved);
  touch(parent);
  touch(newparent);
  return 0;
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
      bool working = false;
      if (f) {
        std::lock_guard lock(f->mu);
        working = f->working && f->fd >= 0;
      }
      if (!working) {
        // A truncation by name: a whole write of the file.
        auto h = open_file(ino, O_WRONLY | (*set.size == 0 ? O_TRUNC : 0), stop);
        if (!h) return std::unexpected(h.error());
        own = *h;
        f = own->file;
      }
    }
    int err = 0;
    {
      std::lock_guard lock(f->mu);
      if (::ftruncate(f->fd, *set.size) != 0)
        err = errno;
      else
        mark_written_locked(*f);
    }
    if (own) release(own);
    if (err) return std::unexpected(err);
    if (!set.mtime) times_->erase(n->id);
  }
  if (set.mtime) {
    std::string version = n->item.version.content;
    if (auto f = files_.find(n->id)) {
      std::lock_guard lock(f->mu);
      if (f->dirty() || f->is_new) version.clear();
    }
    if (n->id.starts_with(kLocalIdPrefix)) version.clear();
    times_->set(n->id, *set.mtime, version);
  }
  std::lock_guard lock(mu_);
  Node* now = table_.find(ino);
  if (!now) return std::unexpected(ENOENT);
  return attr_locked(ino, *now);
}

// ---- change passes ---------------------------------------------------------------

Invalidations Drive::changed(const WorkingSetReport& report) {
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
    bool writing = false;
    if (auto f = files_.find(item.identifier)) {
      std::lock_guard file_lock(f->mu);
      writing = f->working;
    }
    // The last writer wins: a file being written keeps its own contents.
    if (!writing) {
      n.item = item;
      if (parent) n.parent = parent;
      n.name = item.filename;
      n.heard = Clock::now();
    }
    out.inodes.push_back(ino);
  }
  std::vector<ItemIdentifier> unseen;
  for (const auto& id : report.deleted) {
    const Ino ino = table_.ino_of(id);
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
  return out;
}

}  // namespace vellora::platform::fp::fuse
