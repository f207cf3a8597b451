#include "src/mount/davfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "platform/memory.h"
#include "src/storage/http_helpers.h"
#include "src/storage/temp_files.h"
#include "src/mount/davfs_file.h"
#include "src/config/settings.h"
#include "src/base/util.h"

namespace vellora::davfs {

// ---- the storage client behind the Storage interface ----

namespace {

class BackendStorage final : public Storage {
 public:
  explicit BackendStorage(Backend backend) : backend_(std::move(backend)) {}

  std::unique_ptr<Storage> clone() const override {
    return std::make_unique<BackendStorage>(backend::clone_backend(backend_));
  }
  Result<std::vector<Entry>> list(std::string_view folder) const override {
    return backend::list(backend_, folder);
  }
  Result<Entry> stat(std::string_view path) const override { return backend::stat(backend_, path); }
  bool stats_items() const override { return backend::stats_items(backend_); }
  bool refuses_existing() const override { return backend::refuses_existing(backend_); }
  Result<std::uint64_t> download(std::string_view path, const std::string& local) const override {
    if (auto done = backend::download(backend_, path, local); !done)
      return std::unexpected(done.error());
    struct stat st {};
    if (::stat(local.c_str(), &st) != 0) return std::unexpected(Error::os(local, errno));
    return static_cast<std::uint64_t>(st.st_size);
  }
  Result<std::uint64_t> fetch(std::string_view path, const std::string& local,
                              const backend::DownloadOptions& options) const override {
    return backend::fetch(backend_, path, local, options);
  }
  bool fetches_ranges() const override { return backend::fetches_ranges(backend_); }
  bool streams_downloads() const override { return backend::streams_downloads(backend_); }
  Result<void> upload(std::string_view path, const std::string& local, std::stop_token stop,
                      backend::Existing existing) const override {
    return backend::upload(backend_, path, local, std::move(stop), existing);
  }
  Result<void> upload_stream(std::string_view path, std::uint64_t length,
                             std::function<Result<std::size_t>(char*, std::size_t)> read,
                             backend::Existing existing) const override {
    return backend::upload_stream(backend_, path, length, std::move(read), existing);
  }
  bool streams_uploads() const override { return backend::streams_uploads(backend_); }
  bool is_upload_leftover(const Entry& entry) const override {
    return backend::is_upload_leftover(backend_, entry);
  }
  bool is_hidden_upload(const Entry& entry) const override { return backend::is_hidden_upload(backend_, entry); }
  Result<void> copy(std::string_view from, std::string_view to) const override {
    return backend::copy(backend_, from, to);
  }
  Result<void> mkdir(std::string_view path) const override { return backend::mkdir(backend_, path); }
  Result<void> remove(std::string_view path, bool is_dir) const override {
    return backend::remove(backend_, path, is_dir);
  }
  bool removes_whole_folders() const override { return !one_session(); }
  bool downloads_alongside() const override { return !one_session(); }

 private:
  // FTP and SFTP servers: calls take turns on one session, and remove only
  // empty folders.
  bool one_session() const {
    return std::holds_alternative<ftp::FtpClient>(backend_) ||
           std::holds_alternative<sftp::SftpClient>(backend_);
  }

  Backend backend_;
};

// The process-wide registry of drive states, read by the memory guard.
struct Registry {
  std::mutex mutex;
  std::vector<std::weak_ptr<CloudFsState>> states;
};

Registry& registry() {
  static Registry r;
  return r;
}

void register_state(const std::shared_ptr<CloudFsState>& state) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.states, [](const auto& w) { return w.expired(); });
  r.states.push_back(state);
}

// A listing fetch in the state's pending list, from before the provider is
// asked until the result is stored or dropped.
class PendingTicket {
 public:
  PendingTicket(CloudFsState& st, const std::string& folder) : st_(st) {
    std::lock_guard lock(st_.listings_mutex);
    it_ = st_.pending_listings.insert(st_.pending_listings.end(), PendingListing{folder});
  }
  ~PendingTicket() {
    if (taken_) return;
    std::lock_guard lock(st_.listings_mutex);
    st_.pending_listings.erase(it_);
  }
  PendingTicket(const PendingTicket&) = delete;
  PendingTicket& operator=(const PendingTicket&) = delete;

  // Leaves the pending list; answers whether a change marked the listing
  // stale meanwhile. The caller holds the listing-cache mutex.
  bool take() {
    taken_ = true;
    bool stale = it_->stale;
    st_.pending_listings.erase(it_);
    return stale;
  }

 private:
  CloudFsState& st_;
  std::list<PendingListing>::iterator it_;
  bool taken_ = false;
};

// A listing fetched at `fetched` may still be reused at `now`; one fetched
// "in the future" (a clock step) counts as new.
bool fresh(MonoTime now, MonoTime fetched) { return now - fetched < kListingLife; }

}  // namespace

Result<void> Storage::upload_stream(std::string_view, std::uint64_t,
                                    std::function<Result<std::size_t>(char*, std::size_t)>,
                                    backend::Existing) const {
  return std::unexpected(Error::not_implemented());
}

Result<Entry> Storage::stat(std::string_view) const {
  return std::unexpected(Error::not_implemented());
}

Listing::Listing(std::vector<Entry> entries) : entries_(std::move(entries)) {
  index_.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) index_.try_emplace(entries_[i].name, i);
}

const Entry* Listing::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &entries_[it->second];
}

Result<std::uint64_t> Storage::fetch(std::string_view path, const std::string& local_path,
                                     const backend::DownloadOptions& options) const {
  if (options.range || options.into) return std::unexpected(Error::not_implemented());
  auto n = download(path, local_path);
  if (n && options.progress) options.progress(*n);
  return n;
}

std::unique_ptr<Storage> backend_storage(Backend backend) {
  return std::make_unique<BackendStorage>(std::move(backend));
}

// ---- state ----

CloudFsState::CloudFsState(StateOptions options)
    : clock_(options.clock ? std::move(options.clock)
                           : std::function<MonoTime()>([] { return std::chrono::steady_clock::now(); })),
      limit_mb_(options.limit_mb ? std::move(options.limit_mb)
                                 : std::function<std::uint32_t()>(settings::live_limit_mb)) {}

std::vector<std::shared_ptr<CloudFsState>> live_states() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<std::shared_ptr<CloudFsState>> out;
  for (const auto& w : r.states)
    if (auto s = w.lock()) out.push_back(std::move(s));
  return out;
}

std::size_t drop_listings(CloudFsState& state) {
  std::lock_guard lock(state.listings_mutex);
  std::size_t n = state.listings.size();
  state.listings.clear();
  state.items.clear();
  for (auto& pending : state.pending_listings) pending.stale = true;
  return n;
}

std::size_t trim_side_files(SideFileStore& store, std::uint64_t budget) {
  std::uint64_t total = 0;
  for (const auto& [path, side] : store) total += side.content.size();
  if (store.empty() || total <= budget) return 0;
  std::vector<std::pair<SystemTime, std::string>> order;
  order.reserve(store.size());
  for (const auto& [path, side] : store) order.emplace_back(side.modified, path);
  // Oldest first; equal times by the path's bytes (std::string compares as
  // unsigned bytes, a prefix first).
  std::sort(order.begin(), order.end());
  std::size_t removed = 0;
  for (const auto& [when, path] : order) {
    if (total <= budget) break;
    auto it = store.find(path);
    total -= it->second.content.size();
    store.erase(it);
    ++removed;
  }
  return removed;
}

std::size_t trim_side_files(CloudFsState& state, std::uint64_t budget) {
  std::lock_guard lock(state.side_mutex);
  return trim_side_files(state.side_files, budget);
}

// ---- rules ----

std::size_t listing_capacity(std::uint32_t limit_mb) {
  return std::clamp<std::size_t>(limit_mb / 2, 64, 2048);
}

std::uint64_t side_file_budget(std::uint32_t limit_mb) {
  return static_cast<std::uint64_t>(limit_mb) << 16;
}

bool is_side_file(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.starts_with("._")) return true;
  static constexpr std::string_view kNames[] = {".DS_Store", ".Trashes", ".localized",
                                                ".Spotlight-V100", ".metadata_never_index"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

std::string remote_path(std::string_view request_path) {
  std::string p = backend::utf8_lossy(request_path);
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty()) return "/";
  return p;
}

bool is_safe_path(std::string_view remote) {
  if (remote.empty() || remote.front() != '/') return false;
  if (remote == "/") return true;
  std::string_view rest = remote.substr(1);
  for (;;) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg.empty() || seg == "." || seg == ".." || seg.find('\0') != std::string_view::npos)
      return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

std::string parent_path(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string child_path(std::string_view folder, std::string_view name) {
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  std::string out(folder);
  out += '/';
  out += name;
  return out;
}

bool path_within(std::string_view path, std::string_view ancestor) {
  if (ancestor == "/") return true;
  if (path == ancestor) return true;
  return path.size() > ancestor.size() && path.starts_with(ancestor) && path[ancestor.size()] == '/';
}

dav::Meta make_meta(std::uint64_t len, std::optional<SystemTime> modified, bool dir) {
  dav::Meta m;
  m.len = dir ? 0 : len;
  m.modified = modified;
  m.is_dir = dir;
  m.etag = dav::make_etag(m.len, modified, dir);
  return m;
}

dav::Meta meta_from_entry(const Entry& entry) {
  std::optional<SystemTime> modified;
  if (entry.modified) modified = util::parse_rfc3339(*entry.modified);
  return make_meta(entry.is_dir ? 0 : entry.size, modified, entry.is_dir);
}

dav::Meta meta_of(const SideFile& side) { return make_meta(side.content.size(), side.modified, false); }

void log(std::string_view text) { util::log_raw(std::string(kLogPrefix) + std::string(text)); }

bool is_full_origin(const Error& error) {
  return error.status == 507 && (error.form == Error::Form::WebDav || error.form == Error::Form::Api);
}

FsError map_error(const Error& error) {
  // Answered as such, so that a writer on the drive hears "no space" rather
  // than a failure it would take for a fault.
  if (is_full_origin(error)) return FsError::insufficient_storage;
  // Each failure a client acts on keeps its own answer: the folder gone,
  // access, the name or the sign-in refused; the rest is the storage failing
  // now, which may heal.
  switch (error.kind) {
    case Error::Kind::NotFound:
      return FsError::not_found;
    case Error::Kind::Forbidden:
      return FsError::forbidden;
    case Error::Kind::Auth:
      return FsError::credentials_refused;
    case Error::Kind::Invalid:
      return FsError::name_refused;
    case Error::Kind::Conflict:
      // WebDAV's 409 to a PUT, MKCOL, MOVE or COPY: a folder on the way is
      // missing. Other providers' conflicts say other things.
      if (error.form == Error::Form::WebDav && error.status == 409) return FsError::parent_gone;
      break;
    case Error::Kind::Exists:
    case Error::Kind::Transport:
    case Error::Kind::Cancelled:
    case Error::Kind::Other:
      break;
  }
  log(error.fmt());
  return FsError::general_failure;
}

// ---- the filesystem ----

namespace {

// A request path as a remote path that may reach the provider. The server
// refuses such paths itself; this keeps any that slip through away from the
// provider.
FsResult<std::string> checked(const std::string& request_path) {
  std::string p = remote_path(request_path);
  if (!is_safe_path(p)) return std::unexpected(FsError::forbidden);
  return p;
}

// A child of a listed folder: its name must be a usable segment and its path
// must lie directly below the folder, or a copy or removal could reach
// outside the tree it works on.
bool child_in_folder(const Entry& e, const std::string& folder) {
  if (e.name.empty() || e.name == "." || e.name == ".." ||
      e.name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
    return false;
  return e.path == child_path(folder, e.name) || (is_safe_path(e.path) && e.path != folder &&
                                                  path_within(e.path, folder));
}

// The cached listings of the folders below a removed folder: left in place,
// they would still show its contents to a lookup deep enough to use them.
void drop_listings_below(CloudFsState& st, const std::string& folder) {
  std::lock_guard lock(st.listings_mutex);
  auto below = [&](const std::string& f) { return f != folder && path_within(f, folder); };
  std::erase_if(st.listings, [&](const auto& kv) { return below(kv.first); });
  std::erase_if(st.items, [&](const auto& kv) { return below(kv.first); });
  for (auto& pending : st.pending_listings)
    if (below(pending.folder)) pending.stale = true;
}

FsError foreign_child(const std::string& folder, const Entry& e) {
  log(folder + ": the listing holds an unusable item \"" + e.name + "\"");
  return FsError::general_failure;
}

// The checked source and target of a move or copy. A target in the source's
// own subtree would copy what is being created, and one that is the source or
// an ancestor of it would, in a move, delete the source after copying.
FsResult<std::pair<std::string, std::string>> checked_pair(const std::string& from_request,
                                                           const std::string& to_request) {
  auto from = checked(from_request);
  if (!from) return std::unexpected(from.error());
  auto to = checked(to_request);
  if (!to) return std::unexpected(to.error());
  if (path_within(*to, *from) || path_within(*from, *to)) return std::unexpected(FsError::forbidden);
  return std::pair{std::move(*from), std::move(*to)};
}

}  // namespace

CloudFs::CloudFs(Backend backend) : CloudFs(backend_storage(std::move(backend))) {}

CloudFs::CloudFs(std::unique_ptr<Storage> storage, StateOptions options)
    : storage_(std::move(storage)),
      root_modified_(std::chrono::system_clock::now()),
      state_(std::make_shared<CloudFsState>(std::move(options))) {
  register_state(state_);
}

CloudFs::CloudFs(std::unique_ptr<Storage> storage, SystemTime root_modified,
                 std::shared_ptr<CloudFsState> state)
    : storage_(std::move(storage)), root_modified_(root_modified), state_(std::move(state)) {}

std::shared_ptr<CloudFs> CloudFs::clone() const {
  return std::shared_ptr<CloudFs>(new CloudFs(storage_->clone(), root_modified_, state_));
}

SharedListing CloudFs::fresh_listing(const std::string& folder) const {
  CloudFsState& st = *state_;
  std::lock_guard lock(st.listings_mutex);
  MonoTime now = st.now();
  auto it = st.listings.find(folder);
  if (it != st.listings.end() && fresh(now, it->second.fetched)) return it->second.listing;
  return nullptr;
}

FsResult<SharedListing> CloudFs::cached_listing(const std::string& folder) {
  CloudFsState& st = *state_;
  if (SharedListing listing = fresh_listing(folder)) return listing;
  // Registered before asking the provider, so that a change landing while
  // the listing is out keeps it from being stored.
  PendingTicket ticket(st, folder);
  auto fetched = storage_->list(folder);
  if (!fetched) return std::unexpected(map_error(fetched.error()));
  clear_upload_leftovers(*fetched);
  // The answer it was parsed from and the parse's own buffers are freed by
  // the time the deferred trim runs.
  if (fetched->size() >= platform::kLargeListing) platform::trim_after_large_work();
  auto listing = std::make_shared<const Listing>(std::move(*fetched));
  std::size_t capacity = listing_capacity(st.limit_mb());

  std::lock_guard lock(st.listings_mutex);
  if (ticket.take()) return listing;
  MonoTime now = st.now();
  std::erase_if(st.listings, [&](const auto& kv) { return !fresh(now, kv.second.fetched); });
  st.listings.erase(folder);
  while (!st.listings.empty() && st.listings.size() >= capacity) {
    auto oldest = st.listings.begin();
    for (auto it = st.listings.begin(); it != st.listings.end(); ++it)
      if (it->second.fetched < oldest->second.fetched) oldest = it;
    st.listings.erase(oldest);
  }
  st.listings.emplace(folder, CachedListing{now, listing});
  return listing;
}

void CloudFs::clear_upload_leftovers(std::vector<Entry>& entries) const {
  std::vector<std::string> left;
  std::erase_if(entries, [&](const Entry& e) {
    if (e.is_dir || !storage_->is_hidden_upload(e)) return false;
    if (storage_->is_upload_leftover(e)) left.push_back(e.path);
    return true;
  });
  for (const auto& path : left)
    if (auto gone = storage_->remove(path, false); !gone)
      log(path + ": what an interrupted upload left could not be removed: " + gone.error().fmt());
}

std::optional<std::optional<Entry>> CloudFs::fresh_item(const std::string& path) const {
  CloudFsState& st = *state_;
  std::lock_guard lock(st.listings_mutex);
  auto it = st.items.find(path);
  if (it != st.items.end() && fresh(st.now(), it->second.fetched)) return it->second.entry;
  return std::nullopt;
}

FsResult<std::optional<Entry>> CloudFs::cached_item(const std::string& path) {
  CloudFsState& st = *state_;
  if (auto known = fresh_item(path)) return std::move(*known);
  PendingTicket ticket(st, path);
  std::optional<Entry> entry;
  if (auto got = storage_->stat(path)) {
    entry = std::move(*got);
  } else if (got.error().kind != Error::Kind::NotFound) {
    return std::unexpected(map_error(got.error()));
  }
  std::lock_guard lock(st.listings_mutex);
  if (ticket.take()) return entry;
  remember_item_locked(path, entry);
  return entry;
}

void CloudFs::remember_item_locked(const std::string& path, const std::optional<Entry>& entry) {
  CloudFsState& st = *state_;
  MonoTime now = st.now();
  if (st.items.size() >= kItemCapacity) {
    std::erase_if(st.items, [&](const auto& kv) { return !fresh(now, kv.second.fetched); });
    // Still full: start over rather than hunt for the oldest on every store.
    if (st.items.size() >= kItemCapacity) st.items.clear();
  }
  st.items.insert_or_assign(path, CachedItem{now, entry});
}

void CloudFs::invalidate(const std::string& path) {
  const std::string parent = parent_path(path);
  std::lock_guard lock(state_->listings_mutex);
  state_->listings.erase(parent);
  state_->listings.erase(path);
  std::erase_if(state_->items, [&](const auto& kv) { return path_within(kv.first, path); });
  for (auto& pending : state_->pending_listings)
    if (pending.folder == parent || path_within(pending.folder, path)) pending.stale = true;
}

FsResult<dav::Meta> CloudFs::lookup_metadata(const std::string& path) {
  if (path == "/") return make_meta(0, root_modified_, true);
  {
    std::lock_guard lock(state_->side_mutex);
    auto it = state_->side_files.find(path);
    if (it != state_->side_files.end()) return meta_of(it->second);
  }
  const std::string name = path.substr(path.rfind('/') + 1);
  const std::string parent = parent_path(path);
  // A cached listing of the folder answers at once; else a provider that can
  // describe one item is asked for it alone instead of listing the folder.
  if (storage_->stats_items()) {
    SharedListing listing = fresh_listing(parent);
    if (!listing) {
      auto item = cached_item(path);
      if (!item) return std::unexpected(item.error());
      if (!*item) return std::unexpected(FsError::not_found);
      return meta_from_entry(**item);
    }
    if (const Entry* e = listing->find(name)) return meta_from_entry(*e);
    return std::unexpected(FsError::not_found);
  }
  auto listing = cached_listing(parent);
  if (!listing) return std::unexpected(listing.error());
  if (const Entry* e = (*listing)->find(name)) return meta_from_entry(*e);
  return std::unexpected(FsError::not_found);
}

bool CloudFs::metadata_at_hand(const std::string& path) const {
  return path == "/" || fresh_listing(parent_path(path)) ||
         (storage_->stats_items() && fresh_item(path).has_value());
}

FsResult<dav::Meta> CloudFs::metadata(const std::string& request_path) {
  auto p = checked(request_path);
  if (!p) return std::unexpected(p.error());
  return lookup_metadata(*p);
}

bool CloudFs::refuses_makings_over_files() {
  // Where one item can be described, a look costs one request: it is
  // taken, for servers that may not honour the condition.
  return storage_->refuses_existing() && !storage_->stats_items();
}

FsResult<dav::Meta> CloudFs::metadata_now(const std::string& request_path) {
  auto p = checked(request_path);
  if (!p) return std::unexpected(p.error());
  if (*p == "/") return lookup_metadata(*p);
  {
    // A side-file is the store's: nothing to ask the provider.
    std::lock_guard lock(state_->side_mutex);
    if (auto it = state_->side_files.find(*p); it != state_->side_files.end()) return meta_of(it->second);
  }
  if (storage_->stats_items()) {
    // The item alone, whatever a listing of its folder remembers.
    {
      std::lock_guard lock(state_->listings_mutex);
      state_->items.erase(*p);
    }
    auto item = cached_item(*p);
    if (!item) return std::unexpected(item.error());
    if (!*item) return std::unexpected(FsError::not_found);
    return meta_from_entry(**item);
  }
  invalidate(*p);
  return lookup_metadata(*p);
}

FsResult<std::vector<dav::DirEntry>> CloudFs::read_dir(const std::string& request_path) {
  auto p = checked(request_path);
  if (!p) return std::unexpected(p.error());
  auto listing = cached_listing(*p);
  if (!listing) return std::unexpected(listing.error());
  std::vector<dav::DirEntry> out;
  out.reserve((*listing)->entries().size());
  for (const auto& e : (*listing)->entries()) out.push_back({e.name, meta_from_entry(e)});
  const std::string prefix = *p == "/" ? "/" : *p + "/";
  std::lock_guard lock(state_->side_mutex);
  for (const auto& [key, side] : state_->side_files) {
    if (!key.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(key).substr(prefix.size());
    if (rest.empty() || rest.find('/') != std::string_view::npos) continue;
    out.push_back({std::string(rest), meta_of(side)});
  }
  return out;
}

FsResult<std::unique_ptr<dav::File>> CloudFs::open(const std::string& request_path,
                                                   const dav::OpenOptions& options) {
  auto p = checked(request_path);
  if (!p) return std::unexpected(p.error());
  auto file = CloudFile::open(*this, *p, options);
  if (!file) return std::unexpected(file.error());
  return std::unique_ptr<dav::File>(std::move(*file));
}

FsResult<dav::OpenedRead> CloudFs::open_read(const std::string& request_path) {
  auto p = checked(request_path);
  if (!p) return std::unexpected(p.error());
  // A side-file never reaches the provider, and a cached item costs no wait.
  if (is_side_file(*p) || metadata_at_hand(*p) || !storage_->streams_downloads() ||
      !storage_->downloads_alongside())
    return dav::FileSystem::open_read(request_path);
  return CloudFile::open_read(*this, *p);
}

FsResult<void> CloudFs::create_dir(const std::string& request_path) {
  auto p = checked(request_path);
  if (!p) return std::unexpected(p.error());
  if (lookup_metadata(*p)) return std::unexpected(FsError::exists);
  if (auto r = storage_->mkdir(*p); !r) {
    // Two clients creating the same folder at once both pass the lookup;
    // the one the provider refuses finds the folder there now and answers
    // as if it had looked a moment later.
    invalidate(*p);
    if (auto now = lookup_metadata(*p); now && now->is_dir) return std::unexpected(FsError::exists);
    return std::unexpected(map_error(r.error()));
  }
  invalidate(*p);
  return {};
}

FsResult<void> CloudFs::remove_dir(const std::string& request_path) {
  auto p = checked(request_path);
  if (!p) return std::unexpected(p.error());
  {
    const std::string prefix = *p == "/" ? "/" : *p + "/";
    std::lock_guard lock(state_->side_mutex);
    std::erase_if(state_->side_files, [&](const auto& kv) { return kv.first.starts_with(prefix); });
  }
  // A DELETE of a collection takes its members with it.
  if (!storage_->removes_whole_folders()) {
    auto r = delete_tree(*p);
    if (!r) {
      drop_listings_below(*state_, *p);
      invalidate(*p);
      return r;
    }
  } else if (auto r = storage_->remove(*p, true); !r) {
    return std::unexpected(map_error(r.error()));
  }
  invalidate(*p);
  drop_listings_below(*state_, *p);
  return {};
}

FsResult<void> CloudFs::remove_file(const std::string& request_path) {
  auto p = checked(request_path);
  if (!p) return std::unexpected(p.error());
  {
    std::lock_guard lock(state_->side_mutex);
    if (state_->side_files.erase(*p) > 0) return {};
  }
  if (auto r = storage_->remove(*p, false); !r) return std::unexpected(map_error(r.error()));
  invalidate(*p);
  // Known gone: an editor's next save makes the name again at once, and its
  // PUT need not ask the provider whether it is there.
  if (storage_->stats_items()) {
    std::lock_guard lock(state_->listings_mutex);
    remember_item_locked(*p, std::nullopt);
  }
  return {};
}

FsResult<void> CloudFs::upload_content(const std::string& path, const std::string& content) {
  auto file = new_temp_file();
  if (!file) return std::unexpected(file.error());
  std::string_view left = content;
  while (!left.empty()) {
    ssize_t n = ::write(file->fd(), left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(temp_file_failure(n < 0 ? errno : EIO, util::last_os_error()));
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  if (auto r = storage_->upload(path, file->path()); !r) return std::unexpected(map_error(r.error()));
  return {};
}

FsResult<void> CloudFs::rename(const std::string& from_request, const std::string& to_request) {
  auto paths = checked_pair(from_request, to_request);
  if (!paths) return std::unexpected(paths.error());
  const auto& [from, to] = *paths;

  std::optional<SideFile> side;
  {
    std::lock_guard lock(state_->side_mutex);
    if (auto node = state_->side_files.extract(from)) side = std::move(node.mapped());
  }
  if (side) {
    if (is_side_file(to)) {
      std::lock_guard lock(state_->side_mutex);
      state_->side_files.insert_or_assign(to, std::move(*side));
      return {};
    }
    // Under an ordinary name the contents would stay in memory only and be
    // gone at unmount: they go to the provider instead.
    if (auto up = upload_content(to, side->content); !up) {
      std::lock_guard lock(state_->side_mutex);
      state_->side_files.try_emplace(from, std::move(*side));
      return std::unexpected(up.error());
    }
    drop_listings(*state_);
    return {};
  }

  auto m = lookup_metadata(from);
  if (!m) return std::unexpected(m.error());
  if (m->is_dir) {
    if (auto r = copy_tree(from, to); !r) return r;
    if (auto r = delete_tree(from); !r) return r;
    // The folder's side-files move with it.
    std::lock_guard lock(state_->side_mutex);
    const std::string prefix = from + "/";
    std::vector<std::string> keys;
    for (const auto& [key, s] : state_->side_files)
      if (key.starts_with(prefix)) keys.push_back(key);
    for (const auto& key : keys) {
      auto node = state_->side_files.extract(key);
      state_->side_files.insert_or_assign(to + key.substr(from.size()), std::move(node.mapped()));
    }
  } else {
    if (auto r = storage_->copy(from, to); !r) return std::unexpected(map_error(r.error()));
    if (auto r = storage_->remove(from, false); !r) return std::unexpected(map_error(r.error()));
  }
  drop_listings(*state_);
  return {};
}

FsResult<void> CloudFs::copy(const std::string& from_request, const std::string& to_request) {
  auto paths = checked_pair(from_request, to_request);
  if (!paths) return std::unexpected(paths.error());
  const auto& [from, to] = *paths;

  // A side-file exists only in the store; the provider has nothing to copy.
  std::optional<SideFile> side;
  {
    std::lock_guard lock(state_->side_mutex);
    if (auto it = state_->side_files.find(from); it != state_->side_files.end()) side = it->second;
  }
  if (side) {
    if (is_side_file(to)) {
      side->modified = std::chrono::system_clock::now();
      std::lock_guard lock(state_->side_mutex);
      state_->side_files.insert_or_assign(to, std::move(*side));
      return {};
    }
    if (auto up = upload_content(to, side->content); !up) return up;
    invalidate(to);
    return {};
  }

  auto m = lookup_metadata(from);
  if (!m) return std::unexpected(m.error());
  if (m->is_dir) {
    if (auto r = copy_tree(from, to); !r) return r;
  } else if (auto r = storage_->copy(from, to); !r) {
    return std::unexpected(map_error(r.error()));
  }
  invalidate(to);
  return {};
}

FsResult<void> CloudFs::copy_tree(const std::string& from, const std::string& to) {
  if (path_within(to, from)) return std::unexpected(FsError::forbidden);
  if (auto r = storage_->mkdir(to); !r) return std::unexpected(map_error(r.error()));
  std::vector<std::pair<std::string, std::string>> stack{{from, to}};
  while (!stack.empty()) {
    auto [source, target] = std::move(stack.back());
    stack.pop_back();
    auto listing = storage_->list(source);
    if (!listing) return std::unexpected(map_error(listing.error()));
    for (const auto& e : *listing) {
      if (!child_in_folder(e, source)) return std::unexpected(foreign_child(source, e));
      std::string child_target = child_path(target, e.name);
      if (e.is_dir) {
        if (auto r = storage_->mkdir(child_target); !r) return std::unexpected(map_error(r.error()));
        stack.emplace_back(e.path, std::move(child_target));
      } else if (auto r = storage_->copy(e.path, child_target); !r) {
        return std::unexpected(map_error(r.error()));
      }
    }
  }
  return {};
}

FsResult<void> CloudFs::delete_tree(const std::string& folder) {
  std::vector<std::string> folders{folder};
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const std::string current = folders[i];
    auto listing = storage_->list(current);
    if (!listing) return std::unexpected(map_error(listing.error()));
    for (const auto& e : *listing) {
      if (!child_in_folder(e, current)) return std::unexpected(foreign_child(current, e));
      if (e.is_dir) {
        folders.push_back(e.path);
      } else if (auto r = storage_->remove(e.path, false); !r) {
        return std::unexpected(map_error(r.error()));
      }
    }
  }
  for (auto it = folders.rbegin(); it != folders.rend(); ++it)
    if (auto r = storage_->remove(*it, true); !r) return std::unexpected(map_error(r.error()));
  return {};
}

}  // namespace vellora::davfs
