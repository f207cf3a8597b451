/*
 * Shows the items of a file extension as a folder mounted through FUSE. Presenter::start()
 * prepares the folder and the replica store, mounts, and starts two threads: one runs libfuse's
 * request loop, the other applies change passes queued by changed(). Filesystem calls find their
 * nodes in the shared Impl, ask the extension where cached items, listings or replicas do not
 * serve, and block their thread until the answer comes. Readers open stored copies of a version;
 * writers change a private working copy sent at flush, fsync or release. stop() ends both threads
 * before the session is destroyed.
 */
#include "platform/fuse_presenter.h"

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/stale_mount.h"
#include "src/base/util.h"

namespace vellora::platform::fp {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Wakes the session loop's thread out of its wait once the session is told
// to end; the handler does nothing, the interrupted wait is the point.
const int kWakeSignal = SIGRTMIN + 5;

// The handler belongs to the whole process, so call_once installs it for the first presenter and
// later ones share it. It has to be there before stop() sends the signal, because the default
// action of a real-time signal ends the process.
void install_wake_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the wait must return
    ::sigaction(kWakeSignal, &sa, nullptr);
  });
}

// One answer of the extension, waited for by a filesystem thread.
template <class R>
class Answer {
 public:
  // The first answer wins. take() moves the value out but leaves the optional filled, so an answer
  // that comes late is still ignored.
  void set(R r) {
    std::lock_guard lock(mu_);
    if (value_) return;
    value_.emplace(std::move(r));
    cv_.notify_all();
  }
  // Blocks without a time limit and moves the value out, so each Answer serves one taker.
  R take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<R> value_;
};

// Callers take a present item as success. When both members are empty they report EIO, since there
// is no error to translate.
struct ItemAnswer {
  std::optional<Item> item;
  std::optional<Error> error;
};
// On success the file is set and the error is not. The item is optional even then: it tells which
// version the contents really are of, when that is known.
struct FetchAnswer {
  std::optional<fs::path> file;
  std::optional<Item> item;
  std::optional<Error> error;
};

bool is_folder(const Item& item) { return item.content_type == kTypeFolder; }

// The part after the last dot, without the dot: "a.tar.gz" gives "gz". A leading dot or a trailing
// one does not count, so ".profile" and "notes." both give an empty string.
std::string extension_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return std::string(name.substr(dot + 1));
}

timespec timespec_of(SystemTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  // Division rounds towards zero, so a time before 1970 leaves a negative remainder, while tv_nsec
  // must be 0 to 999999999. For -1.5 s the division gives -1 s and -500000000 ns, which becomes -2
  // s and +500000000 ns.
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1'000'000'000;
    --ts.tv_sec;
  }
  return ts;
}

// Copies a whole file; the fetched file may sit on another filesystem.
bool copy_file_to(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  return !ec;
}

// Puts a file of the extension's into the store: moved when it can be, copied otherwise.
bool adopt_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  if (!copy_file_to(from, to)) return false;
  // The copy is already in place, so a source that cannot be removed does not make the call fail.
  std::error_code ec;
  fs::remove(from, ec);
  return true;
}

// What is known of one inode. Nodes are not taken out of Impl::nodes, not even after a delete or
// when the kernel forgets them, so handles and kernel references to an old number still find
// theirs. Inode 0 is not valid in FUSE and stands for no parent.
struct Node {
  ItemIdentifier id;
  fuse_ino_t parent = 0;
  std::string name;
  Item item;
  Clock::time_point heard{};  // when the item was last had from the extension
  std::uint64_t lookups = 0;
  // The children by name, as last listed.
  bool listed = false;
  Clock::time_point listed_at{};
  std::map<std::string, fuse_ino_t> children;
  // The replica the kernel's page cache was last filled from.
  std::string cached_key;
  // Open for writing: the working copy's size is the file's size.
  int writer_fd = -1;
};

// A stored file with the contents of one version. While open is above zero eviction passes it
// over; used is a running count rather than a time, so the smallest value is the least recently
// used.
struct Replica {
  fs::path file;
  std::uint64_t size = 0;
  int open = 0;
  std::uint64_t used = 0;  // the store's clock at the last use
};

// One open file, reached through the pointer kept in fuse_file_info::fh. It owns fd and, for a
// writer, the file at work; a reader instead owns one count on the replica named by replica_key.
// close_handle() gives these back, or stop() closes what is left.
struct Handle {
  fuse_ino_t ino = 0;
  int fd = -1;
  bool writable = false;
  std::mutex mu;      // serialises the uploads of one handle
  bool dirty = false;  // written since the last upload
  // Set by the first upload that succeeds and kept from then on. Only uploaded without dirty means
  // that the working copy equals what was sent.
  bool uploaded = false;
  fs::path work;            // the working copy (writable handles)
  std::string replica_key;  // the replica held open (read-only handles)
  std::string sent_key;     // the version a flush sent, whose copy comes at release
};

// The folder as it was at opendir. Offsets handed to the kernel are indexes into entries, so the
// list must stay unchanged until releasedir, whatever happens to the folder meanwhile.
struct DirSnapshot {
  struct Entry {
    std::string name;
    fuse_ino_t ino;
    struct stat attr;
  };
  std::vector<Entry> entries;
};

}  // namespace

// State shared by the filesystem threads, the notifier and stop(). No request to the extension is
// made while mu or store_mu is held, since an answer may take long and other calls need the locks.
// Keep these orders: a handle's own mutex is taken before mu, and mu and store_mu are not held
// together.
struct Presenter::Impl {
  Domain domain;
  std::shared_ptr<ReplicatedExtension> extension;
  PresenterOptions options;
  fuse_session* session = nullptr;
  fuse_loop_config* loop_config = nullptr;
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  SystemTime mounted_at = std::chrono::system_clock::now();

  // Nodes, by inode number and by item identifier.
  std::mutex mu;
  std::unordered_map<fuse_ino_t, Node> nodes;
  // Holds the identifiers in use now. A deleted item leaves this map while its node stays, so an
  // item that later comes with the same identifier gets a new inode.
  std::unordered_map<ItemIdentifier, fuse_ino_t> by_id;
  // Only ever counts up, so an inode number is not given out twice; that is why entries can carry
  // a fixed generation of 1.
  fuse_ino_t next_ino = FUSE_ROOT_ID + 1;

  // The replica store.
  std::mutex store_mu;
  std::condition_variable store_cv;
  std::map<std::string, Replica> replicas;
  // Keys of the versions being fetched now. Whoever puts a key in must take it out on failure too,
  // because others wait for that without a time limit.
  std::set<std::string> fetching;
  // Versions a closed writer sent: its copy joins the store when the kernel
  // releases the handle, which comes after close() has returned.
  std::map<std::string, int> releasing;
  // The sum of the sizes in replicas. Whatever adds or erases a replica must change it too, or
  // evict_locked() works from a wrong total.
  std::uint64_t stored = 0;
  std::uint64_t store_clock = 0;
  std::uint64_t next_file = 0;

  // Requests of the extension under way, cancelled when the presenter stops.
  std::mutex flights_mu;
  std::set<std::shared_ptr<Progress>> flights;
  // Under flights_mu, together with flights, so that a request which is just starting cannot slip
  // past stop().
  bool stopping = false;

  // Change passes wait here for the notifier thread.
  std::mutex notes_mu;
  std::condition_variable notes_cv;
  std::deque<WorkingSetReport> notes;
  // Once set, changed() drops further reports, while the notifier still applies those already
  // queued.
  bool notes_end = false;
  std::thread notifier;

  std::mutex loop_mu;
  std::condition_variable loop_cv;
  // Set by the loop thread as its last act; stop() waits for it. loop_mu also guards stopped.
  bool loop_done = false;
  std::thread loop;
  bool stopped = false;

  std::chrono::nanoseconds lifetime() const { return options.entry_lifetime; }
  double lifetime_seconds() const {
    return std::chrono::duration<double>(options.entry_lifetime).count();
  }

  // ---- requests of the extension ------------------------------------------

  static void on_interrupt(fuse_req_t, void* data) { static_cast<Progress*>(data)->cancel(); }

  // Runs one request of the extension and waits for its answer. An
  // interrupted caller or a stopping presenter cancels it; the extension
  // then answers early.
  template <class R, class Start>
  R ask(fuse_req_t req, Start start) {
    // Shared with the callback, so the answer outlives whichever of the two sides finishes last.
    auto answer = std::make_shared<Answer<R>>();
    std::shared_ptr<Progress> progress = start([answer](R r) { answer->set(std::move(r)); });
    if (progress) {
      bool cancel = false;
      {
        std::lock_guard lock(flights_mu);
        flights.insert(progress);
        // Adding the request and reading stopping under one lock leaves no gap: either stop()
        // finds this progress in flights and cancels it, or the flag is already seen here. The
        // cancel itself runs after the lock is released.
        cancel = stopping;
      }
      if (cancel) progress->cancel();
      // If the caller was interrupted before this line, libfuse calls on_interrupt from within
      // this call, so that interrupt is not lost.
      if (req) fuse_req_interrupt_func(req, &Impl::on_interrupt, progress.get());
    }
    R r = answer->take();
    if (progress) {
      // libfuse holds a bare pointer to the progress. It must be cleared before the local
      // shared_ptr goes, or a late interrupt would reach a freed object.
      if (req) fuse_req_interrupt_func(req, nullptr, nullptr);
      std::lock_guard lock(flights_mu);
      flights.erase(progress);
    }
    return r;
  }

  ItemAnswer item_of(fuse_req_t req, const ItemIdentifier& id) {
    return ask<ItemAnswer>(req, [&](auto done) {
      return extension->item(id, [done](std::optional<Item> item, std::optional<Error> error) {
        done(ItemAnswer{std::move(item), error});
      });
    });
  }

  // call gets a completion callback and returns the request's Progress. The field set and the flag
  // that come with the answer are dropped here; callers go by the returned item alone.
  ItemAnswer change_answer(fuse_req_t req, auto call) {
    return ask<ItemAnswer>(req, [&](auto done) {
      return call([done](std::optional<Item> item, ItemFields, bool, std::optional<Error> error) {
        done(ItemAnswer{std::move(item), error});
      });
    });
  }

  // An empty result means the item was deleted. The version passed along is the one the caller
  // last knew.
  std::optional<Error> delete_answer(fuse_req_t req, const Item& item) {
    return ask<std::optional<Error>>(req, [&](auto done) {
      return extension->delete_item(item.identifier, item.version, DeleteItemOptions{false},
                                    [done](std::optional<Error> error) { done(error); });
    });
  }

  // Every page of a container's enumeration.
  std::expected<std::vector<Item>, Error> enumerate(fuse_req_t req, const ItemIdentifier& id);

  // ---- nodes ----------------------------------------------------------------

  // Under mu: the node of an item, made or brought up to date.
  fuse_ino_t note_item(const Item& item, fuse_ino_t parent) {
    fuse_ino_t ino;
    auto it = by_id.find(item.identifier);
    if (it != by_id.end()) {
      ino = it->second;
    } else {
      ino = next_ino++;
      by_id.emplace(item.identifier, ino);
      nodes[ino].id = item.identifier;
    }
    Node& n = nodes[ino];
    n.item = item;
    n.parent = parent;
    n.name = item.filename;
    n.heard = Clock::now();
    return ino;
  }

  // Under mu: a child taken out of its parent's listing (deleted or moved away).
  void drop_child(fuse_ino_t parent, const std::string& name, fuse_ino_t ino) {
    auto p = nodes.find(parent);
    if (p == nodes.end()) return;
    auto c = p->second.children.find(name);
    // The inode is compared as well as the name, since another item may have taken the name since;
    // that one must stay listed.
    if (c != p->second.children.end() && c->second == ino) p->second.children.erase(c);
  }

  // Under mu. The names stay in the map, but with listed off the next children() call enumerates
  // the folder again.
  void forget_listing(fuse_ino_t dir) {
    if (auto p = nodes.find(dir); p != nodes.end()) p->second.listed = false;
  }

  struct stat attr_of(fuse_ino_t ino, const Node& n) const {
    struct stat st {};
    st.st_ino = ino;
    const bool folder = is_folder(n.item);
    // The mount uses default_permissions, so the kernel enforces these bits: without
    // kAllowsWriting a file shows as 0444, and opening it for writing is refused before it gets
    // here.
    const bool writable = (n.item.capabilities & kAllowsWriting) != 0;
    if (folder) {
      st.st_mode = S_IFDIR | (writable ? 0755 : 0555);
      st.st_nlink = 2;
    } else {
      st.st_mode = S_IFREG | (writable ? 0644 : 0444);
      st.st_nlink = 1;
      st.st_size = n.item.document_size.value_or(0);
      struct stat w {};
      // While a writer is open the item still has the size from before, so the size comes from the
      // working copy and grows as data is written. If fstat fails, the item's size stands.
      if (n.writer_fd >= 0 && ::fstat(n.writer_fd, &w) == 0) st.st_size = w.st_size;
    }
    st.st_uid = uid;
    st.st_gid = gid;
    st.st_blksize = 128 * 1024;
    // Counted in units of 512 bytes and rounded up, as stat(2) has it: 1000 bytes give (1000 +
    // 511) / 512 = 2 blocks.
    st.st_blocks = (st.st_size + 511) / 512;
    // The modification date, else the creation date, else the time of the mount, which at least
    // stays the same as long as the presenter runs. One value serves for all three times.
    const SystemTime m = n.item.content_modification_date.value_or(
        n.item.creation_date.value_or(mounted_at));
    st.st_mtim = st.st_ctim = st.st_atim = timespec_of(m);
    return st;
  }

  std::optional<struct stat> attr_of(fuse_ino_t ino) {
    std::lock_guard lock(mu);
    auto it = nodes.find(ino);
    if (it == nodes.end()) return std::nullopt;
    return attr_of(ino, it->second);
  }

  fuse_entry_param entry_of(fuse_ino_t ino, const Node& n) const {
    fuse_entry_param e{};
    e.ino = ino;
    e.generation = 1;
    e.attr = attr_of(ino, n);
    // The kernel may answer from its own cache for as long as the presenter trusts a listing or an
    // item. Changes that come sooner are announced by apply().
    e.attr_timeout = lifetime_seconds();
    e.entry_timeout = lifetime_seconds();
    return e;
  }

  // The node's item and identifier, or ENOENT.
  std::expected<Node, int> node_copy(fuse_ino_t ino) {
    std::lock_guard lock(mu);
    auto it = nodes.find(ino);
    if (it == nodes.end()) return std::unexpected(ENOENT);
    Node copy = it->second;
    copy.children.clear();
    return copy;
  }

  // The folder's children, listed again when the last listing is older than
  // the entry lifetime (or `fresh` asks for a new one).
  std::expected<std::map<std::string, fuse_ino_t>, int> children(fuse_req_t req, fuse_ino_t dir,
                                                                  bool fresh);
  // A child by name, or ENOENT.
  std::expected<fuse_ino_t, int> child(fuse_req_t req, fuse_ino_t dir, const std::string& name) {
    auto kids = children(req, dir, false);
    if (!kids) return std::unexpected(kids.error());
    auto it = kids->find(name);
    if (it == kids->end()) return std::unexpected(ENOENT);
    return it->second;
  }

  // Brings the node's item up to date when it is older than the entry lifetime.
  std::expected<Node, int> current(fuse_req_t req, fuse_ino_t ino);

  // ---- replicas ------------------------------------------------------------

  static std::string key_of(const Item& item) { return item.identifier + '\n' + item.version.content; }
  fs::path work_dir() const { return options.replica_dir / "work"; }
  // Takes store_mu itself, so it must not be called with that lock held. The counter only goes up
  // and start() empties the store, so a name is not met twice in one run.
  fs::path new_store_file(std::string_view prefix) {
    std::lock_guard lock(store_mu);
    return options.replica_dir / (std::string(prefix) + std::to_string(++next_file));
  }
  // Lies below replica_dir like the stored files, which lets close_handle() turn a working copy
  // into a replica by a rename.
  fs::path new_work_file() {
    std::lock_guard lock(store_mu);
    return work_dir() / ("w" + std::to_string(++next_file));
  }

  // The replica of the item's current contents, held open: reused when the
  // store has this version, fetched otherwise (once, whoever else asks).
  std::expected<std::pair<std::string, fs::path>, int> acquire_replica(fuse_req_t req,
                                                                       fuse_ino_t ino);
  // Must match one acquire_replica() for the same key. Eviction runs here because a replica that
  // was just closed may be the first one that can go.
  void release_replica(const std::string& key) {
    std::lock_guard lock(store_mu);
    if (auto it = replicas.find(key); it != replicas.end() && it->second.open > 0)
      --it->second.open;
    evict_locked();
  }
  // Under store_mu: the least recently used closed replicas go until the store fits.
  void evict_locked() {
    // Example with a limit of 100: A has size 60 and was used first, B has 50 and is open, C has
    // 30 and was used last. The total of 140 is too much, so A goes and 80 remain. If only open
    // replicas are left the store stays over its limit until one is closed.
    while (stored > options.replica_limit) {
      auto victim = replicas.end();
      for (auto it = replicas.begin(); it != replicas.end(); ++it)
        if (it->second.open == 0 && (victim == replicas.end() || it->second.used < victim->second.used))
          victim = it;
      if (victim == replicas.end()) return;
      std::error_code ec;
      fs::remove(victim->second.file, ec);
      stored -= victim->second.size;
      replicas.erase(victim);
    }
  }
  // Under store_mu.
  void add_replica_locked(const std::string& key, const fs::path& file, int open) {
    std::error_code ec;
    std::uint64_t size = fs::file_size(file, ec);
    if (ec) size = 0;
    if (auto old = replicas.find(key); old != replicas.end()) {
      // Held open by someone: the new copy waits for the next version.
      if (old->second.open > 0 || old->second.file == file) {
        if (old->second.file != file) fs::remove(file, ec);
        old->second.open += open;
        return;
      }
      fs::remove(old->second.file, ec);
      stored -= old->second.size;
      replicas.erase(old);
    }
    replicas[key] = Replica{file, size, open, ++store_clock};
    stored += size;
  }

  // ---- writing ------------------------------------------------------------

  // Handles the kernel has not released; those of files still open at a
  // stop are never released and go with the session.
  std::unordered_set<Handle*> open_handles;  // under mu
  // Registers the handle before the kernel learns of it, so stop() can close it if no release
  // comes.
  Handle* new_handle() {
    auto* h = new Handle;
    std::lock_guard lock(mu);
    open_handles.insert(h);
    return h;
  }

  std::expected<Handle*, int> open_writer(fuse_req_t req, fuse_ino_t ino, bool truncate);
  int upload(fuse_req_t req, Handle& h);
  // close(): the upload, and the version sent marked as on its way to the store.
  int flush(fuse_req_t req, Handle& h);
  // The version h's copy will be (empty: none), in place of the one marked before.
  void mark_sent(Handle& h, std::string key);
  void close_handle(fuse_req_t req, Handle* h);

  // ---- change passes ------------------------------------------------------

  void notify_loop();
  void apply(const WorkingSetReport& report);

  void stop();
};

std::expected<std::vector<Item>, Error> Presenter::Impl::enumerate(fuse_req_t req,
                                                                   const ItemIdentifier& id) {
  auto enumerator = extension->enumerator(id);
  struct Page {
    std::vector<Item> items;
    std::optional<std::string> next;
    std::optional<Error> error;
  };
  // Gathers the items of one page, which may come in several batches and on other threads, and
  // hands the whole page over when the extension reports its end or an error.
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
  std::set<std::string> seen_pages;
  for (;;) {
    // An enumeration has no progress to cancel: an interrupted listing still
    // waits for its page (the extension's own deadlines bound it).
    auto answer = std::make_shared<Answer<Page>>();
    // Each page gets a new observer and a new Answer, so a late call for an earlier page cannot
    // get into this one.
    enumerator->enumerate_items(std::make_shared<Observer>(answer), page);
    Page got = answer->take();
    if (got.error) {
      enumerator->invalidate();
      return std::unexpected(*got.error);
    }
    for (auto& i : got.items) all.push_back(std::move(i));
    // A page that names itself again would never end.
    if (!got.next || !seen_pages.insert(*got.next).second) break;
    page = std::move(*got.next);
  }
  enumerator->invalidate();
  (void)req;
  return all;
}

std::expected<std::map<std::string, fuse_ino_t>, int> Presenter::Impl::children(fuse_req_t req,
                                                                              fuse_ino_t dir,
                                                                              bool fresh) {
  ItemIdentifier id;
  {
    std::lock_guard lock(mu);
    auto it = nodes.find(dir);
    if (it == nodes.end()) return std::unexpected(ENOENT);
    if (!is_folder(it->second.item)) return std::unexpected(ENOTDIR);
    if (!fresh && it->second.listed && Clock::now() - it->second.listed_at < lifetime())
      return it->second.children;
    id = it->second.id;
  }
  // Taken before the request, so the time spent enumerating counts towards the listing's age and a
  // slow answer is not held for fresher than it is.
  const auto asked = Clock::now();
  auto items = enumerate(req, id);
  if (!items) return std::unexpected(errno_of(items.error()));
  std::lock_guard lock(mu);
  auto it = nodes.find(dir);
  // The lock was released during the enumeration, so the node is looked up again instead of
  // relying on the earlier iterator.
  if (it == nodes.end()) return std::unexpected(ENOENT);
  std::map<std::string, fuse_ino_t> kids;
  for (const auto& item : *items) {
    // The extension's names are one path piece; anything else is not shown.
    if (item.filename.empty() || item.filename == "." || item.filename == ".." ||
        item.filename.find('/') != std::string::npos || item.identifier == nodes[dir].id)
      continue;
    // If two items have the same filename the later one takes the name in the listing; both get a
    // node.
    kids[item.filename] = note_item(item, dir);
  }
  // note_item() may have added nodes and rehashed the map, which makes the iterator from above
  // invalid, so the folder is looked up once more.
  Node& n = nodes[dir];
  n.children = kids;
  n.listed = true;
  n.listed_at = asked;
  return kids;
}

std::expected<Node, int> Presenter::Impl::current(fuse_req_t req, fuse_ino_t ino) {
  auto n = node_copy(ino);
  if (!n) return n;
  // The root is made in start() and is not asked for. A file with a writer open keeps its item as
  // well: its size comes from the working copy, and its version is the one the next upload starts
  // from.
  if (ino == FUSE_ROOT_ID || Clock::now() - n->heard < lifetime() || n->writer_fd >= 0) return n;
  auto got = item_of(req, n->id);
  // The node keeps its old item when the request fails; the caller gets the error rather than
  // outdated data.
  if (!got.item) return std::unexpected(got.error ? errno_of(*got.error) : EIO);
  std::lock_guard lock(mu);
  auto it = nodes.find(ino);
  if (it == nodes.end()) return std::unexpected(ENOENT);
  it->second.item = *got.item;
  it->second.heard = Clock::now();
  Node copy = it->second;
  copy.children.clear();
  return copy;
}

std::expected<std::pair<std::string, fs::path>, int> Presenter::Impl::acquire_replica(
    fuse_req_t req, fuse_ino_t ino) {
  auto n = current(req, ino);
  if (!n) return std::unexpected(n.error());
  if (is_folder(n->item)) return std::unexpected(EISDIR);
  std::string key = key_of(n->item);
  {
    std::unique_lock lock(store_mu);
    // A file read right after it was written waits briefly for the writer's
    // copy instead of downloading what was just sent.
    store_cv.wait_for(lock, options.release_wait, [&] { return !releasing.contains(key); });
    // One fetch of a version at a time; the others wait for it.
    store_cv.wait(lock, [&] { return !fetching.contains(key); });
    // Also reached after waiting for another thread's fetch. If that fetch failed there is no
    // replica here, and this thread goes on to fetch for itself.
    if (auto it = replicas.find(key); it != replicas.end()) {
      ++it->second.open;
      it->second.used = ++store_clock;
      return std::pair{key, it->second.file};
    }
    // There must be no return between this line and the erase below, or threads waiting for this
    // key would wait for good.
    fetching.insert(key);
  }
  auto got = ask<FetchAnswer>(req, [&](auto done) {
    return extension->fetch_contents(
        n->item.identifier, n->item.version,
        [done](std::optional<fs::path> file, std::optional<Item> item, std::optional<Error> error) {
          done(FetchAnswer{std::move(file), std::move(item), error});
        });
  });
  const fs::path file = new_store_file("r");
  bool ok = got.file && !got.error && adopt_file(*got.file, file);
  std::string held = key;
  {
    std::lock_guard lock(store_mu);
    // Done under the same hold of the lock that adds the replica, so a woken waiter finds either
    // the finished copy or a free key, not a state in between.
    fetching.erase(key);
    store_cv.notify_all();
    if (ok) {
      // The contents are of the version the extension says they are.
      if (got.item) held = key_of(*got.item);
      // Added with one holder already counted, so eviction on another thread cannot remove the
      // file before the caller opens it.
      add_replica_locked(held, file, 1);
      // Needed when an older copy of this version was kept: add_replica_locked() then returns
      // early and leaves its use count as it was.
      replicas[held].used = ++store_clock;
    }
  }
  if (!ok) {
    // A file may have come along with an error, or may not have gone into the store; in both cases
    // it would be left lying about.
    if (got.file) {
      std::error_code ec;
      fs::remove(*got.file, ec);
    }
    return std::unexpected(got.error ? errno_of(*got.error) : EIO);
  }
  if (got.item) {
    std::lock_guard lock(mu);
    if (auto it = nodes.find(ino); it != nodes.end()) {
      it->second.item = *got.item;
      it->second.heard = Clock::now();
    }
  }
  std::lock_guard lock(store_mu);
  // Read from the store and not from file, because the store may have kept the copy it had and
  // deleted the new one.
  return std::pair{held, replicas[held].file};
}

std::expected<Handle*, int> Presenter::Impl::open_writer(fuse_req_t req, fuse_ino_t ino,
                                                         bool truncate) {
  const fs::path work = new_work_file();
  // With truncate the old contents are not needed, so nothing is fetched. Otherwise the replica is
  // copied: it may be open elsewhere and must stay true to its version. It is held only as long as
  // the copying takes.
  if (!truncate) {
    auto replica = acquire_replica(req, ino);
    if (!replica) return std::unexpected(replica.error());
    const bool copied = copy_file_to(replica->second, work);
    release_replica(replica->first);
    if (!copied) return std::unexpected(EIO);
  }
  // Opened for reading too, even if the caller only writes, since op_read() uses this same
  // descriptor.
  int fd = ::open(work.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0600);
  if (fd < 0) return std::unexpected(EIO);
  auto* h = new_handle();
  h->ino = ino;
  h->fd = fd;
  h->writable = true;
  h->work = work;
  // A truncated file is a change by itself: it has to be sent even when nothing is written before
  // close.
  h->dirty = truncate;
  std::lock_guard lock(mu);
  // The newest writer's size is the one shown when several are open.
  if (auto it = nodes.find(ino); it != nodes.end()) it->second.writer_fd = fd;
  return h;
}

void Presenter::Impl::mark_sent(Handle& h, std::string key) {
  std::lock_guard lock(store_mu);
  // flush runs at each close(2) of a duplicated descriptor, so one handle may mark a version more
  // than once. Taking back the earlier mark first keeps it at one count per handle.
  if (!h.sent_key.empty()) {
    auto it = releasing.find(h.sent_key);
    if (it != releasing.end() && --it->second <= 0) releasing.erase(it);
  }
  h.sent_key = std::move(key);
  if (!h.sent_key.empty()) ++releasing[h.sent_key];
  store_cv.notify_all();
}

int Presenter::Impl::flush(fuse_req_t req, Handle& h) {
  if (!h.writable) return 0;
  if (int err = upload(req, h); err != 0) return err;
  std::string key;
  {
    std::lock_guard hold(h.mu);
    // Nothing was sent through this handle, or something was written again since; in either case
    // the working copy is not the version readers would wait for.
    if (!h.uploaded || h.dirty) return 0;
    std::lock_guard lock(mu);
    if (auto it = nodes.find(h.ino); it != nodes.end()) key = key_of(it->second.item);
  }
  mark_sent(h, std::move(key));
  return 0;
}

// Sends the whole working copy, with the version the node has now as the base. The handle's mutex
// is held throughout, and op_write() needs it to set dirty: a write that lands during the upload
// marks the handle after it, and its data goes with the next one.
int Presenter::Impl::upload(fuse_req_t req, Handle& h) {
  std::lock_guard hold(h.mu);
  if (!h.dirty) return 0;
  auto n = node_copy(h.ino);
  if (!n) return n.error();
  const Item item = n->item;
  const fs::path work = h.work;
  auto got = change_answer(req, [&](auto done) {
    return extension->modify_item(item, item.version, kFieldContents, work, 0, std::move(done));
  });
  // dirty stays set on failure, so a later flush, fsync or release tries again.
  if (!got.item) return got.error ? errno_of(*got.error) : EIO;
  h.dirty = false;
  h.uploaded = true;
  std::lock_guard lock(mu);
  if (auto it = nodes.find(h.ino); it != nodes.end()) {
    // New contents under the same name: the parent's listing still holds.
    it->second.item = *got.item;
    it->second.heard = Clock::now();
  }
  return 0;
}

void Presenter::Impl::close_handle(fuse_req_t req, Handle* h) {
  if (h->writable) {
    // close() was told of a failed upload at flush; this is the last chance.
    if (h->dirty) upload(req, *h);
    std::string key;
    {
      std::lock_guard lock(mu);
      auto it = nodes.find(h->ino);
      if (it != nodes.end()) {
        // Has to come before the close: attr_of() calls fstat on this number, and a closed number
        // may soon belong to another file. A newer writer's descriptor is left alone.
        if (it->second.writer_fd == h->fd) it->second.writer_fd = -1;
        // Only a working copy that equals what was sent may be stored under the version's key;
        // otherwise readers would get contents the extension does not have.
        if (h->uploaded && !h->dirty) key = key_of(it->second.item);
      }
    }
    ::close(h->fd);
    std::error_code ec;
    if (!key.empty()) {
      // What was sent is the new version's contents: no fetch to read it back.
      const fs::path file = new_store_file("r");
      if (::rename(h->work.c_str(), file.c_str()) == 0) {
        std::lock_guard lock(store_mu);
        // Added without a holder, so the eviction right after may remove it again if the store is
        // full and nothing older can go.
        add_replica_locked(key, file, 0);
        evict_locked();
      } else {
        fs::remove(h->work, ec);
      }
    } else {
      fs::remove(h->work, ec);
    }
    // Whatever came of the copy, readers waiting for it go on.
    mark_sent(*h, {});
  } else {
    ::close(h->fd);
    release_replica(h->replica_key);
  }
  {
    std::lock_guard lock(mu);
    open_handles.erase(h);
  }
  delete h;
}

void Presenter::Impl::notify_loop() {
  for (;;) {
    WorkingSetReport report;
    {
      std::unique_lock lock(notes_mu);
      notes_cv.wait(lock, [&] { return notes_end || !notes.empty(); });
      // Checked by the queue and not by notes_end, so reports queued before the stop are still
      // applied.
      if (notes.empty()) return;
      report = std::move(notes.front());
      notes.pop_front();
    }
    apply(report);
  }
}

// Runs on the notifier thread, never inside a filesystem call: the kernel
// takes the folder's lock for an invalidation, which a call under way may hold.
void Presenter::Impl::apply(const WorkingSetReport& report) {
  std::vector<fuse_ino_t> inodes;
  std::vector<std::pair<fuse_ino_t, std::string>> entries;
  {
    std::lock_guard lock(mu);
    for (const auto& item : report.updated) {
      fuse_ino_t parent = 0;
      // A parent that is not known here stays 0: the kernel has not seen that folder, so there is
      // no listing to forget and no entry to announce.
      if (auto p = by_id.find(item.parent_identifier); p != by_id.end()) parent = p->second;
      auto it = by_id.find(item.identifier);
      if (it == by_id.end()) {
        if (parent) {
          forget_listing(parent);
          entries.emplace_back(parent, item.filename);
        }
        // An unknown item gets no node yet. Forgetting the parent's listing is enough, as the next
        // enumeration brings it in.
        continue;
      }
      Node& n = nodes[it->second];
      // Renamed or moved: both the old place and the new one are forgotten and announced, or the
      // kernel could go on showing the old name until its timeout.
      if (n.parent != parent || n.name != item.filename) {
        drop_child(n.parent, n.name, it->second);
        forget_listing(n.parent);
        entries.emplace_back(n.parent, n.name);
        if (parent) {
          forget_listing(parent);
          entries.emplace_back(parent, item.filename);
        }
      }
      // With a writer open the node keeps the item and version its upload is based on.
      if (n.writer_fd < 0) {
        n.item = item;
        n.parent = parent ? parent : n.parent;
        n.name = item.filename;
        n.heard = Clock::now();
      }
      inodes.push_back(it->second);
    }
    for (const auto& id : report.deleted) {
      auto it = by_id.find(id);
      if (it == by_id.end()) continue;
      Node& n = nodes[it->second];
      drop_child(n.parent, n.name, it->second);
      forget_listing(n.parent);
      entries.emplace_back(n.parent, n.name);
      // Puts the node's age back to the clock's start, so current() takes it as out of date and
      // asks the extension.
      n.heard = {};
      inodes.push_back(it->second);
    }
  }
  // Sent after mu is released: the kernel may make an invalidation wait for a filesystem call
  // under way, and that call may itself be waiting for mu.
  for (auto ino : inodes) fuse_lowlevel_notify_inval_inode(session, ino, 0, 0);
  for (const auto& [parent, name] : entries)
    fuse_lowlevel_notify_inval_entry(session, parent, name.c_str(), name.size());
}

// Only the first call does the work; a later one returns at once, even if the first is still
// running. The order matters: cancelled requests free the loop's threads, and both threads end
// before the session they use is destroyed.
void Presenter::Impl::stop() {
  {
    std::lock_guard lock(loop_mu);
    if (stopped) return;
    stopped = true;
  }
  {
    std::lock_guard lock(flights_mu);
    stopping = true;
    for (const auto& p : flights) p->cancel();
  }
  {
    std::lock_guard lock(notes_mu);
    notes_end = true;
    notes_cv.notify_all();
  }
  // The notifier sends its invalidations through the session, so it has to be gone before the
  // session is taken down.
  if (notifier.joinable()) notifier.join();
  // The loop's threads end first (those waiting for the kernel are
  // cancelled by the loop), so none reads the device once it is closed.
  fuse_session_exit(session);
  {
    std::unique_lock lock(loop_mu);
    // The signal is sent again every 50 ms, since one that comes just before the thread starts to
    // wait would wake nothing. The timed wait releases loop_mu, which the loop thread needs to set
    // loop_done. The thread is joined only afterwards, so its handle stays valid here.
    while (!loop_done) {
      ::pthread_kill(loop.native_handle(), kWakeSignal);
      loop_cv.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
  loop.join();
  // Lazily, and the device closed: a program with a file open there gets
  // errors instead of a hang.
  fuse_session_unmount(session);
  fuse_session_destroy(session);
  session = nullptr;
  fuse_loop_cfg_destroy(loop_config);
  loop_config = nullptr;
  std::error_code ec;
  {
    std::lock_guard lock(mu);
    for (Handle* h : open_handles) {
      ::close(h->fd);
      if (h->writable) fs::remove(h->work, ec);
      delete h;
    }
    open_handles.clear();
  }
  // Comes after the handles are closed, and takes the store and the working copies away together.
  fs::remove_all(options.replica_dir, ec);
}

// ---- the filesystem calls ------------------------------------------------------

namespace {

// The pointer given to fuse_session_new() in start(); it stays valid because the session is
// destroyed before the Impl is.
Presenter::Impl& self(fuse_req_t req) { return *static_cast<Presenter::Impl*>(fuse_req_userdata(req)); }

// For calls on files only: opendir keeps a DirSnapshot in the same field.
Handle* handle_of(fuse_file_info* fi) { return reinterpret_cast<Handle*>(fi->fh); }

void reply_entry(fuse_req_t req, Presenter::Impl& p, fuse_ino_t ino) {
  fuse_entry_param e;
  {
    std::lock_guard lock(p.mu);
    auto it = p.nodes.find(ino);
    if (it == p.nodes.end()) {
      fuse_reply_err(req, ENOENT);
      return;
    }
    // Each successful entry reply gives the kernel one more reference, which it later returns
    // through forget. The same count is kept in create and readdirplus.
    ++it->second.lookups;
    e = p.entry_of(ino, it->second);
  }
  fuse_reply_entry(req, &e);
}

void op_init(void* /*userdata*/, fuse_conn_info* conn) {
  // O_TRUNC comes with the open: a file replaced whole is never fetched first.
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
  // Without writeback caching, data from write(2) reaches op_write() before the call returns, so
  // the working copy is complete when flush sends it and its size is the one to show.
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  auto& p = self(req);
  auto ino = p.child(req, parent, name);
  if (!ino) return (void)fuse_reply_err(req, ino.error());
  reply_entry(req, p, *ino);
}

void forget_one(Presenter::Impl& p, fuse_ino_t ino, std::uint64_t n) {
  std::lock_guard lock(p.mu);
  auto it = p.nodes.find(ino);
  if (it == p.nodes.end()) return;
  // Stops at zero instead of wrapping round: 2 lookups less 5 forgotten give 0.
  it->second.lookups = it->second.lookups > n ? it->second.lookups - n : 0;
}

void op_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  forget_one(self(req), ino, nlookup);
  fuse_reply_none(req);
}

void op_forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  for (size_t i = 0; i < count; ++i) forget_one(self(req), forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  auto& p = self(req);
  // Only makes sure the item is recent enough. The attributes are then built from the live node,
  // which may have an open writer whose size counts.
  auto n = p.current(req, ino);
  if (!n) return (void)fuse_reply_err(req, n.error());
  auto attr = p.attr_of(ino);
  if (!attr) return (void)fuse_reply_err(req, ENOENT);
  fuse_reply_attr(req, &*attr, p.lifetime_seconds());
}

// Handles the checks first, then the size, then the modification time, and answers with the
// attributes as they are afterwards. A request to set the access time is accepted without effect.
void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set,
                fuse_file_info* fi) {
  auto& p = self(req);
  auto n = p.current(req, ino);
  if (!n) return (void)fuse_reply_err(req, n.error());
  auto shown = p.attr_of(ino);
  if (!shown) return (void)fuse_reply_err(req, ENOENT);
  // Owners and modes are the presenter's, not the items': only what is shown
  // already may be asked for. The bits of group and others are the
  // exception: no one but the owner reaches the folder, so they change
  // nothing (copying tools make their temporary files 0600 first).
  if ((to_set & FUSE_SET_ATTR_MODE) &&
      (attr->st_mode & 07700) != (shown->st_mode & 07700))
    return (void)fuse_reply_err(req, EPERM);
  if ((to_set & FUSE_SET_ATTR_UID) && attr->st_uid != shown->st_uid)
    return (void)fuse_reply_err(req, EPERM);
  if ((to_set & FUSE_SET_ATTR_GID) && attr->st_gid != shown->st_gid)
    return (void)fuse_reply_err(req, EPERM);

  if (to_set & FUSE_SET_ATTR_SIZE) {
    if (is_folder(n->item)) return (void)fuse_reply_err(req, EISDIR);
    Handle* h = fi ? handle_of(fi) : nullptr;
    if (h && h->writable) {
      // Keeps the cut and the dirty mark together: an upload on this handle either runs before
      // both or sees both.
      std::lock_guard hold(h->mu);
      if (::ftruncate(h->fd, attr->st_size) != 0) return (void)fuse_reply_err(req, errno);
      h->dirty = true;
    } else {
      // A truncate by name is a whole write: open, cut, send, close.
      auto w = p.open_writer(req, ino, attr->st_size == 0);
      if (!w) return (void)fuse_reply_err(req, w.error());
      int err = ::ftruncate((*w)->fd, attr->st_size) == 0 ? 0 : errno;
      (*w)->dirty = true;
      if (!err) err = p.upload(req, **w);
      p.close_handle(req, *w);
      if (err) return (void)fuse_reply_err(req, err);
    }
  }

  if (to_set & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) {
    Item item = n->item;
    item.content_modification_date = (to_set & FUSE_SET_ATTR_MTIME_NOW)
                                         ? std::chrono::system_clock::now()
                                         : std::chrono::system_clock::time_point(
                                               std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                   std::chrono::seconds(attr->st_mtim.tv_sec) +
                                                   std::chrono::nanoseconds(attr->st_mtim.tv_nsec)));
    // The extension applies the date when its origin can keep one; the item
    // it answers is what is shown either way.
    auto got = p.change_answer(req, [&](auto done) {
      return p.extension->modify_item(item, n->item.version, kFieldContentModificationDate,
                                      std::nullopt, 0, std::move(done));
    });
    if (!got.item) return (void)fuse_reply_err(req, got.error ? errno_of(*got.error) : EIO);
    std::lock_guard lock(p.mu);
    if (auto it = p.nodes.find(ino); it != p.nodes.end() && it->second.writer_fd < 0) {
      it->second.item = *got.item;
      it->second.heard = Clock::now();
    }
  }
  auto now = p.attr_of(ino);
  if (!now) return (void)fuse_reply_err(req, ENOENT);
  fuse_reply_attr(req, &*now, p.lifetime_seconds());
}

void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto& p = self(req);
  // A listing within the entry lifetime is reused: change passes forget the
  // listings they touch, so a walk costs one enumeration of each folder.
  auto kids = p.children(req, ino, false);
  if (!kids) return (void)fuse_reply_err(req, kids.error());
  auto* snap = new DirSnapshot;
  {
    std::lock_guard lock(p.mu);
    auto self_node = p.nodes.find(ino);
    struct stat dot {};
    if (self_node != p.nodes.end()) dot = p.attr_of(ino, self_node->second);
    snap->entries.push_back({".", ino, dot});
    // The root is its own parent, so ".." at the top points back to the mounted folder.
    fuse_ino_t parent = self_node != p.nodes.end() && self_node->second.parent ? self_node->second.parent : ino;
    struct stat dotdot {};
    // For a plain directory entry libfuse reads only the inode number and the file type, so the
    // other fields can stay zero.
    dotdot.st_ino = parent;
    dotdot.st_mode = S_IFDIR;
    snap->entries.push_back({"..", parent, dotdot});
    for (const auto& [name, child] : *kids) {
      auto it = p.nodes.find(child);
      if (it == p.nodes.end()) continue;
      snap->entries.push_back({name, child, p.attr_of(child, it->second)});
    }
  }
  fi->fh = reinterpret_cast<std::uint64_t>(snap);
  fuse_reply_open(req, fi);
}

// Fills one buffer from the snapshot. An entry's offset is the index of the one after it: for ".",
// ".." and "a" they are 1, 2 and 3, so a call with offset 2 goes on at "a". An empty reply tells
// the kernel that the listing is at its end.
void readdir_common(fuse_req_t req, size_t size, off_t off, fuse_file_info* fi, bool plus) {
  auto& p = self(req);
  auto* snap = reinterpret_cast<DirSnapshot*>(fi->fh);
  std::string buf(size, '\0');
  size_t used = 0;
  for (size_t i = static_cast<size_t>(off); i < snap->entries.size(); ++i) {
    const auto& e = snap->entries[i];
    size_t n;
    if (plus) {
      fuse_entry_param ep{};
      const bool dots = e.name == "." || e.name == "..";
      if (!dots) {
        ep.ino = e.ino;
        ep.generation = 1;
        ep.attr = e.attr;
        ep.attr_timeout = p.lifetime_seconds();
        ep.entry_timeout = p.lifetime_seconds();
      } else {
        // ino stays 0 for the dot entries, which tells the kernel not to take them as lookups;
        // they must not be counted below either.
        ep.attr = e.attr;
      }
      n = fuse_add_direntry_plus(req, buf.data() + used, size - used, e.name.c_str(), &ep,
                                 static_cast<off_t>(i + 1));
      // libfuse returns the size an entry needs and does not add it if it does not fit. The break
      // comes before the lookup count, since the kernel will not see this entry and will not
      // forget it.
      if (n > size - used) break;
      if (!dots) {
        std::lock_guard lock(p.mu);
        if (auto it = p.nodes.find(e.ino); it != p.nodes.end()) ++it->second.lookups;
      }
    } else {
      n = fuse_add_direntry(req, buf.data() + used, size - used, e.name.c_str(), &e.attr,
                            static_cast<off_t>(i + 1));
      if (n > size - used) break;
    }
    used += n;
  }
  fuse_reply_buf(req, buf.data(), used);
}

void op_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  readdir_common(req, size, off, fi, false);
}
void op_readdirplus(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  readdir_common(req, size, off, fi, true);
}
void op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  delete reinterpret_cast<DirSnapshot*>(fi->fh);
  fuse_reply_err(req, 0);
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto& p = self(req);
  const int mode = fi->flags & O_ACCMODE;
  // O_WRONLY and O_RDWR both get a working copy of their own; only plain readers share a replica.
  if (mode != O_RDONLY) {
    auto w = p.open_writer(req, ino, (fi->flags & O_TRUNC) != 0);
    if (!w) return (void)fuse_reply_err(req, w.error());
    fi->fh = reinterpret_cast<std::uint64_t>(*w);
    fi->keep_cache = 0;
    if (fuse_reply_open(req, fi) != 0) p.close_handle(req, *w);
    return;
  }
  auto replica = p.acquire_replica(req, ino);
  if (!replica) return (void)fuse_reply_err(req, replica.error());
  int fd = ::open(replica->second.c_str(), O_RDONLY | O_CLOEXEC);
  // The hold from acquire_replica() has no handle to give it back yet, so it is released here.
  if (fd < 0) {
    p.release_replica(replica->first);
    return (void)fuse_reply_err(req, EIO);
  }
  auto* h = p.new_handle();
  h->ino = ino;
  h->fd = fd;
  h->replica_key = replica->first;
  {
    // The kernel's cached pages stay when they came from this same version.
    std::lock_guard lock(p.mu);
    if (auto it = p.nodes.find(ino); it != p.nodes.end()) {
      // The first open finds an empty cached_key and drops the pages. A second open of the same
      // version matches and reads from the page cache; a new version has another key and drops
      // them again.
      fi->keep_cache = it->second.cached_key == replica->first;
      it->second.cached_key = replica->first;
    }
  }
  fi->fh = reinterpret_cast<std::uint64_t>(h);
  // When the reply fails the open did not reach the program and no release will follow, so the
  // handle and its hold on the replica are given back here.
  if (fuse_reply_open(req, fi) != 0) p.close_handle(req, h);
}

void op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  Handle* h = handle_of(fi);
  fuse_bufvec buf = FUSE_BUFVEC_INIT(size);
  // Hands libfuse the descriptor and a position instead of data, so the bytes can be spliced to
  // the kernel. Reading at a given position leaves the descriptor's own offset alone, which lets
  // several reads share it.
  buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  buf.buf[0].fd = h->fd;
  buf.buf[0].pos = off;
  fuse_reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE);
}

void op_write(fuse_req_t req, fuse_ino_t, const char* data, size_t size, off_t off,
              fuse_file_info* fi) {
  Handle* h = handle_of(fi);
  if (!h->writable) return (void)fuse_reply_err(req, EBADF);
  size_t done = 0;
  while (done < size) {
    // pwrite may take less than asked. If 4096 of 8192 bytes were written, the next round goes on
    // at off + 4096.
    ssize_t n = ::pwrite(h->fd, data + done, size - done, off + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return (void)fuse_reply_err(req, errno);
    }
    done += static_cast<size_t>(n);
  }
  {
    // Waits for an upload under way. The mark is therefore set after that upload has cleared its
    // own, and this data is not taken for sent.
    std::lock_guard hold(h->mu);
    h->dirty = true;
  }
  fuse_reply_write(req, done);
}

void op_flush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  // The result of the upload is what close(2) returns, so this is where a program learns that its
  // contents could not be sent.
  fuse_reply_err(req, self(req).flush(req, *handle_of(fi)));
}

void op_fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
  Handle* h = handle_of(fi);
  // Sends what was written but does not mark the version as coming to the store: the file stays
  // open and readers should not wait for it.
  fuse_reply_err(req, h->writable ? self(req).upload(req, *h) : 0);
}

void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  self(req).close_handle(req, handle_of(fi));
  fuse_reply_err(req, 0);
}

void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
               fuse_file_info* fi) {
  auto& p = self(req);
  if (!S_ISREG(mode) && (mode & S_IFMT) != 0) return (void)fuse_reply_err(req, EPERM);
  // The name may exist in the listing even though the kernel asked to create it, for example when
  // the item came after the kernel's last lookup. It is then opened like any other file, unless
  // O_EXCL forbids it.
  auto existing = p.child(req, parent, name);
  if (existing) {
    if (fi->flags & O_EXCL) return (void)fuse_reply_err(req, EEXIST);
    auto w = p.open_writer(req, *existing, (fi->flags & O_TRUNC) != 0);
    if (!w) return (void)fuse_reply_err(req, w.error());
    fi->fh = reinterpret_cast<std::uint64_t>(*w);
    fuse_entry_param e;
    {
      std::lock_guard lock(p.mu);
      auto& n = p.nodes[*existing];
      ++n.lookups;
      e = p.entry_of(*existing, n);
    }
    if (fuse_reply_create(req, &e, fi) != 0) p.close_handle(req, *w);
    return;
  }
  // Only ENOENT means the name is free. Any other error means the listing could not be had, so
  // nothing may be created on the strength of it.
  if (existing.error() != ENOENT) return (void)fuse_reply_err(req, existing.error());
  auto dir = p.node_copy(parent);
  if (!dir) return (void)fuse_reply_err(req, dir.error());

  // The new file is made at once, empty, so every program sees it while it is
  // written; its contents follow when it is closed.
  const fs::path work = p.new_work_file();
  int fd = ::open(work.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return (void)fuse_reply_err(req, EIO);
  ItemTemplate t;
  // A provisional identifier. The node is made from the answered item, whose identifier may be
  // another.
  t.identifier = "new-" + util::uuid_hex();
  t.parent_identifier = dir->id;
  t.filename = name;
  t.content_type = content_type_for_extension(extension_of(name));
  t.document_size = 0;
  t.content_modification_date = std::chrono::system_clock::now();
  auto got = p.change_answer(req, [&](auto done) {
    return p.extension->create_item(t, kFieldContents | kFieldFilename, work, 0, std::move(done));
  });
  if (!got.item) {
    ::close(fd);
    std::error_code ec;
    fs::remove(work, ec);
    return (void)fuse_reply_err(req, got.error ? errno_of(*got.error) : EIO);
  }
  // dirty stays false, because create_item() was already given the empty file; closing without a
  // write sends nothing more.
  auto* h = p.new_handle();
  h->fd = fd;
  h->writable = true;
  h->work = work;
  fuse_entry_param e;
  {
    std::lock_guard lock(p.mu);
    h->ino = p.note_item(*got.item, parent);
    auto& n = p.nodes[h->ino];
    n.writer_fd = fd;
    ++n.lookups;
    // Entered into the listing directly, so a lookup finds the file without a new enumeration. The
    // name is the answered one, which may differ from what was asked for.
    p.nodes[parent].children[got.item->filename] = h->ino;
    e = p.entry_of(h->ino, n);
  }
  fi->fh = reinterpret_cast<std::uint64_t>(h);
  if (fuse_reply_create(req, &e, fi) != 0) p.close_handle(req, h);
}

void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
  auto& p = self(req);
  auto existing = p.child(req, parent, name);
  if (existing) return (void)fuse_reply_err(req, EEXIST);
  if (existing.error() != ENOENT) return (void)fuse_reply_err(req, existing.error());
  auto dir = p.node_copy(parent);
  if (!dir) return (void)fuse_reply_err(req, dir.error());
  ItemTemplate t;
  t.identifier = "new-" + util::uuid_hex();
  t.parent_identifier = dir->id;
  t.filename = name;
  t.content_type = std::string(kTypeFolder);
  auto got = p.change_answer(req, [&](auto done) {
    return p.extension->create_item(t, kFieldFilename, std::nullopt, 0, std::move(done));
  });
  if (!got.item) return (void)fuse_reply_err(req, got.error ? errno_of(*got.error) : EIO);
  fuse_ino_t ino;
  {
    std::lock_guard lock(p.mu);
    ino = p.note_item(*got.item, parent);
    p.nodes[parent].children[got.item->filename] = ino;
  }
  reply_entry(req, p, ino);
}

// Deletes a child after checking its kind; ENOTEMPTY and the like as the extension says.
void remove_child(fuse_req_t req, fuse_ino_t parent, const char* name, bool folder) {
  auto& p = self(req);
  auto ino = p.child(req, parent, name);
  if (!ino) return (void)fuse_reply_err(req, ino.error());
  auto n = p.node_copy(*ino);
  if (!n) return (void)fuse_reply_err(req, n.error());
  if (folder && !is_folder(n->item)) return (void)fuse_reply_err(req, ENOTDIR);
  if (!folder && is_folder(n->item)) return (void)fuse_reply_err(req, EISDIR);
  // Deleted at the extension first. Only when that succeeds is the name taken out here, so a
  // refused delete leaves the folder as it was.
  if (auto error = p.delete_answer(req, n->item)) return (void)fuse_reply_err(req, errno_of(*error));
  {
    std::lock_guard lock(p.mu);
    p.drop_child(parent, name, *ino);
    // The node itself stays for handles that are still open on it; without the identifier it is no
    // longer found for new items.
    p.by_id.erase(n->id);
  }
  fuse_reply_err(req, 0);
}

void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  remove_child(req, parent, name, false);
}
void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  remove_child(req, parent, name, true);
}

void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
               const char* newname, unsigned int flags) {
  auto& p = self(req);
  // Swapping two names would need both changed at once, and a single modify_item() call changes
  // one item.
  if (flags & RENAME_EXCHANGE) return (void)fuse_reply_err(req, EINVAL);
  auto from = p.child(req, parent, name);
  if (!from) return (void)fuse_reply_err(req, from.error());
  auto src = p.node_copy(*from);
  if (!src) return (void)fuse_reply_err(req, src.error());
  auto to_dir = p.node_copy(newparent);
  if (!to_dir) return (void)fuse_reply_err(req, to_dir.error());

  auto target = p.child(req, newparent, newname);
  if (target) {
    // Both names lead to the same item, so there is nothing to do. This has to come before the
    // delete below, which would otherwise remove the very file being renamed.
    if (*target == *from) return (void)fuse_reply_err(req, 0);
    if (flags & RENAME_NOREPLACE) return (void)fuse_reply_err(req, EEXIST);
    auto dst = p.node_copy(*target);
    if (!dst) return (void)fuse_reply_err(req, dst.error());
    if (is_folder(dst->item) && !is_folder(src->item)) return (void)fuse_reply_err(req, EISDIR);
    if (!is_folder(dst->item) && is_folder(src->item)) return (void)fuse_reply_err(req, ENOTDIR);
    // The extension moves only onto a free name: what is there goes first
    // (a folder only when empty, as rename(2) has it).
    if (auto error = p.delete_answer(req, dst->item))
      return (void)fuse_reply_err(req, errno_of(*error));
    std::lock_guard lock(p.mu);
    p.drop_child(newparent, newname, *target);
    p.by_id.erase(dst->id);
  } else if (target.error() != ENOENT) {
    return (void)fuse_reply_err(req, target.error());
  }

  Item moved = src->item;
  ItemFields fields = 0;
  // Only what differs is named as changed. Moving "a" to another folder under the same name sets
  // just the parent field; renaming it in place sets just the filename.
  if (moved.filename != newname) fields |= kFieldFilename;
  if (parent != newparent) fields |= kFieldParentItemIdentifier;
  moved.filename = newname;
  moved.parent_identifier = to_dir->id;
  auto got = p.change_answer(req, [&](auto done) {
    return p.extension->modify_item(moved, src->item.version, fields, std::nullopt, 0,
                                    std::move(done));
  });
  if (!got.item) return (void)fuse_reply_err(req, got.error ? errno_of(*got.error) : EIO);
  {
    std::lock_guard lock(p.mu);
    p.drop_child(parent, name, *from);
    // An item may come back with a new identifier. by_id has to point to the old inode before
    // note_item() runs, or that would make a second node and the kernel's references would be left
    // with the old one.
    if (got.item->identifier != src->id) {
      p.by_id.erase(src->id);
      p.by_id[got.item->identifier] = *from;
      p.nodes[*from].id = got.item->identifier;
    }
    p.note_item(*got.item, newparent);
    p.nodes[newparent].children[got.item->filename] = *from;
  }
  fuse_reply_err(req, 0);
}

void op_statfs(fuse_req_t req, fuse_ino_t) {
  // The origin's space is not known here: a large, free volume.
  struct statvfs st {};
  st.f_bsize = 4096;
  st.f_frsize = 4096;
  // 2^32 blocks of 4096 bytes are 16 TiB. All of it is shown as free, so programs that check for
  // space before they copy go ahead.
  st.f_blocks = std::uint64_t{1} << 32;
  st.f_bfree = st.f_blocks;
  st.f_bavail = st.f_blocks;
  st.f_files = std::uint64_t{1} << 24;
  st.f_ffree = st.f_files;
  st.f_favail = st.f_files;
  st.f_namemax = 255;
  fuse_reply_statfs(req, &st);
}

// Links, symbolic links and special files have no counterpart among the items. EPERM is what
// link(2), symlink(2) and mknod(2) give on a filesystem that does not support them.
void op_refuse_eperm_link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) {
  fuse_reply_err(req, EPERM);
}
void op_symlink(fuse_req_t req, const char*, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); }
void op_mknod(fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t) { fuse_reply_err(req, EPERM); }
// No node is shown as a symbolic link, and EINVAL is readlink(2)'s answer for anything else.
void op_readlink(fuse_req_t req, fuse_ino_t) { fuse_reply_err(req, EINVAL); }
void op_setxattr(fuse_req_t req, fuse_ino_t, const char*, const char*, size_t, int) {
  fuse_reply_err(req, ENOTSUP);
}
void op_getxattr(fuse_req_t req, fuse_ino_t, const char*, size_t) { fuse_reply_err(req, ENOTSUP); }
void op_listxattr(fuse_req_t req, fuse_ino_t, size_t) { fuse_reply_err(req, ENOTSUP); }
void op_removexattr(fuse_req_t req, fuse_ino_t, const char*) { fuse_reply_err(req, ENOTSUP); }

// Calls not set here stay null, and libfuse answers those itself.
fuse_lowlevel_ops make_ops() {
  fuse_lowlevel_ops ops{};
  ops.init = op_init;
  ops.lookup = op_lookup;
  ops.forget = op_forget;
  ops.forget_multi = op_forget_multi;
  ops.getattr = op_getattr;
  ops.setattr = op_setattr;
  ops.opendir = op_opendir;
  ops.readdir = op_readdir;
  ops.readdirplus = op_readdirplus;
  ops.releasedir = op_releasedir;
  ops.open = op_open;
  ops.read = op_read;
  ops.write = op_write;
  ops.flush = op_flush;
  ops.fsync = op_fsync;
  ops.release = op_release;
  ops.create = op_create;
  ops.mkdir = op_mkdir;
  ops.unlink = op_unlink;
  ops.rmdir = op_rmdir;
  ops.rename = op_rename;
  ops.statfs = op_statfs;
  ops.link = op_refuse_eperm_link;
  ops.symlink = op_symlink;
  ops.mknod = op_mknod;
  ops.readlink = op_readlink;
  ops.setxattr = op_setxattr;
  ops.getxattr = op_getxattr;
  ops.listxattr = op_listxattr;
  ops.removexattr = op_removexattr;
  return ops;
}

// The mount's name in the mount table: no commas or spaces, which would
// split the options.
std::string fs_name(std::string_view id) {
  std::string out = "vellora:";
  // The identifier a,b c gives vellora:a_b_c. The cast matters: isalnum() is undefined for
  // negative values, which a plain char can have for bytes above 127.
  for (char c : id) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') ? c : '_';
  return out;
}

}  // namespace

// ---- the presenter ------------------------------------------------------------

Presenter::Presenter(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Runs stop() while impl_ still holds the Impl, which both threads and the session use through
// bare pointers.
Presenter::~Presenter() { stop(); }

void Presenter::stop() { impl_->stop(); }

// Only queues a copy and returns, so the caller does not wait for the kernel; the notifier thread
// does the work.
void Presenter::changed(const WorkingSetReport& report) {
  if (report.updated.empty() && report.deleted.empty()) return;
  std::lock_guard lock(impl_->notes_mu);
  if (impl_->notes_end) return;
  impl_->notes.push_back(report);
  impl_->notes_cv.notify_all();
}

const fs::path& Presenter::folder() const { return impl_->options.folder; }

// On failure the result is a message and no thread has been started. options.replica_dir must be a
// directory kept for this purpose alone, as it is deleted whole here and again at stop().
std::expected<std::unique_ptr<Presenter>, std::string> Presenter::start(
    Domain domain, std::shared_ptr<ReplicatedExtension> extension, PresenterOptions options) {
  if (!extension) return std::unexpected("no extension to present");
  std::string error;
  // Comes before the folder is touched: a mount whose process has gone makes ordinary calls on the
  // folder fail.
  clear_stale_mount(options.folder, &error);
  std::error_code ec;
  fs::create_directories(options.folder, ec);
  // Replicas of an earlier run have no versions to go by: the store starts empty.
  fs::remove_all(options.replica_dir, ec);
  if (auto made = util::make_private_dir(options.replica_dir.string()); !made)
    return std::unexpected(made.error());
  if (auto made = util::make_private_dir((options.replica_dir / "work").string()); !made)
    return std::unexpected(made.error());

  auto impl = std::make_shared<Impl>();
  impl->domain = std::move(domain);
  impl->extension = std::move(extension);
  impl->options = std::move(options);
  {
    Node root;
    root.id = std::string(kRootContainer);
    root.item.identifier = root.id;
    root.item.parent_identifier = root.id;
    root.item.filename = impl->domain.display_name;
    root.item.content_type = std::string(kTypeFolder);
    root.item.capabilities = kAllowsReading | kAllowsWriting | kAllowsAddingSubItems;
    // The root's parent is itself. The kernel knows inode 1 without looking it up, hence the one
    // lookup it starts with.
    root.parent = FUSE_ROOT_ID;
    root.lookups = 1;
    impl->nodes.emplace(FUSE_ROOT_ID, std::move(root));
    impl->by_id.emplace(std::string(kRootContainer), FUSE_ROOT_ID);
  }

  // With default_permissions the kernel checks the owner and mode bits from attr_of(), so the
  // calls above do not check access themselves.
  const std::string name = "-ofsname=" + fs_name(impl->domain.identifier) +
                           ",subtype=vellora,default_permissions";
  const char* argv[] = {"vellora-files", name.c_str(), nullptr};
  fuse_args args = FUSE_ARGS_INIT(2, const_cast<char**>(argv));
  static const fuse_lowlevel_ops kOps = make_ops();
  impl->session = fuse_session_new(&args, &kOps, sizeof kOps, impl.get());
  fuse_opt_free_args(&args);
  if (!impl->session) return std::unexpected("the FUSE session could not be made");
  // From here on the folder is live. Requests that come before the loop runs wait in the kernel.
  if (fuse_session_mount(impl->session, impl->options.folder.c_str()) != 0) {
    fuse_session_destroy(impl->session);
    return std::unexpected("could not mount at " + impl->options.folder.string() +
                           " (is /dev/fuse usable and fusermount3 installed?)");
  }

  install_wake_handler();
  impl->loop_config = fuse_loop_cfg_create();
  // Requests wait for the extension on the thread that took them: enough
  // threads that a slow fetch never holds up listing and reading others.
  fuse_loop_cfg_set_max_threads(impl->loop_config, 16);
  // Up to four threads without work are kept for the next burst; beyond that they end.
  fuse_loop_cfg_set_idle_threads(impl->loop_config, 4);
  Impl* raw = impl.get();
  impl->loop = std::thread([raw] {
    sigset_t wake;
    // A new thread takes over its creator's signal mask. If the wake signal were blocked there,
    // stop() could not get this thread out of its wait.
    sigemptyset(&wake);
    sigaddset(&wake, kWakeSignal);
    pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
    fuse_session_loop_mt(raw->session, raw->loop_config);
    std::lock_guard lock(raw->loop_mu);
    raw->loop_done = true;
    raw->loop_cv.notify_all();
  });
  impl->notifier = std::thread([raw] { raw->notify_loop(); });
  return std::unique_ptr<Presenter>(new Presenter(std::move(impl)));
}

// Without a home directory the temporary directory takes its place.
fs::path replica_store_dir(std::string_view domain) {
  fs::path home = util::home_dir().value_or(fs::temp_directory_path().string());
  std::string leaf;
  for (char c : domain) leaf += (c == '/' || c == '\0') ? '_' : c;
  // The leaf must be one real path piece, because start() and stop() delete the directory it
  // names. The domain a/b gives a_b, and ".." gives "_..", which cannot lead out of the cache
  // folder.
  if (leaf.empty() || leaf == "." || leaf == "..") leaf = "_" + leaf;
  return home / "Library" / "Caches" / "net.vellora.files" / leaf;
}

PresentationFactory fuse_presentation(
    std::function<void(const Domain& domain, const std::string& error)> on_error) {
  // A failed start gives a null presentation; the reason goes to on_error, if one was given. The
  // domain is copied into start(), so it is still whole for that call.
  return [on_error](const Domain& domain, const fs::path& folder,
                    std::shared_ptr<ReplicatedExtension> extension)
             -> std::shared_ptr<Presentation> {
    PresenterOptions options;
    options.folder = folder;
    options.replica_dir = replica_store_dir(domain.identifier);
    auto started = Presenter::start(domain, std::move(extension), std::move(options));
    if (!started) {
      if (on_error) on_error(domain, started.error());
      return nullptr;
    }
    return std::shared_ptr<Presentation>(std::move(*started));
  };
}

}  // namespace vellora::platform::fp
