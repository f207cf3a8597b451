// The served filesystem of a mounted drive: the WebDAV server library's
// filesystem interface over a connection's storage client, with a short-lived
// cache of folder listings and an in-memory store for the file manager's
// side-files (".DS_Store", "._*" and the like), which never reach the provider.
//
// Every call blocks (the library calls from one thread per client
// connection) and may run on many threads at once. Each drive's shared state
// has two locks, one for the listing cache and one for the side-file store;
// neither is ever held across a provider call, and never both together.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "davserver/fs.h"
#include "src/storage/backend.h"
#include "src/storage/entry.h"
#include "src/base/error.h"

namespace vellora::davfs {

using SystemTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;
using dav::FsError;
using dav::FsResult;

// ---- the provider, as the served filesystem uses it ----

// The storage operations the served filesystem needs. Calls block and may
// come from many threads at once. Paths are remote paths ("/" or "/a/b").
class Storage {
 public:
  virtual ~Storage() = default;
  // An independent handle onto the same account and start folder.
  virtual std::unique_ptr<Storage> clone() const = 0;
  virtual Result<std::vector<Entry>> list(std::string_view folder) const = 0;
  // One item alone, without listing its folder; only called when
  // stats_items() is true. A missing item is an error of kind NotFound.
  virtual Result<Entry> stat(std::string_view path) const;
  virtual bool stats_items() const { return false; }
  // Writes the whole remote file into local_path (created or replaced);
  // answers the number of bytes written.
  virtual Result<std::uint64_t> download(std::string_view path,
                                         const std::string& local_path) const = 0;
  // Streams the remote file, or only options.range of it, into local_path
  // (created or emptied), calling options.progress as bytes land; answers
  // the byte count. By default the whole file through download() and one
  // progress call at its end; a range is refused.
  virtual Result<std::uint64_t> fetch(std::string_view path, const std::string& local_path,
                                      const backend::DownloadOptions& options) const;
  // True when fetch takes a range.
  virtual bool fetches_ranges() const { return false; }
  // True when fetch hands the bytes to options.into as they arrive.
  virtual bool streams_downloads() const { return false; }
  // True when a download runs beside other calls; false where calls take
  // turns on one session (FTP and SFTP), so that a download begun early
  // would hold up the lookup behind it.
  virtual bool downloads_alongside() const { return true; }
  // A stop ends it while its contents are on their way, the remote file
  // left as it was (see backend::upload). With Existing::refuse a provider
  // that can refuses a file already there (kind Exists).
  virtual Result<void> upload(std::string_view path, const std::string& local_path,
                              std::stop_token stop = {},
                              backend::Existing existing = backend::Existing::replace) const = 0;
  // An upload fed piece by piece while the bytes arrive (length known); the
  // remote file changes only once all of them are there. Only called when
  // streams_uploads() is true.
  virtual Result<void> upload_stream(std::string_view path, std::uint64_t length,
                                     std::function<Result<std::size_t>(char*, std::size_t)> read,
                                     backend::Existing existing = backend::Existing::replace) const;
  virtual bool streams_uploads() const { return false; }
  // True when upload and upload_stream with Existing::refuse are refused by
  // the provider itself when a file is there (backend::refuses_existing).
  virtual bool refuses_existing() const { return false; }
  // True for a listed file that an upload_stream of an earlier run left
  // under its hidden name (never one that may still be under way).
  virtual bool is_upload_leftover(const Entry& /*entry*/) const { return false; }
  // True for a listed file under that hidden name, ours or another
  // machine's, still under way or not: never shown.
  virtual bool is_hidden_upload(const Entry& /*entry*/) const { return false; }
  // Copies one file (download to a temporary file and upload).
  virtual Result<void> copy(std::string_view from, std::string_view to) const = 0;
  virtual Result<void> mkdir(std::string_view path) const = 0;
  virtual Result<void> remove(std::string_view path, bool is_dir) const = 0;
  // False where remove(folder, true) takes only an empty folder (FTP and
  // SFTP servers): the filesystem then empties the folder first.
  virtual bool removes_whole_folders() const { return true; }
};

// The storage client of a connection behind the Storage interface.
std::unique_ptr<Storage> backend_storage(Backend backend);

// ---- shared state of one drive ----

// One side-file kept in memory.
struct SideFile {
  std::string content;
  SystemTime modified;
};
using SideFileStore = std::unordered_map<std::string, SideFile>;

// One folder's listing as the provider gave it, in its order, with its names
// indexed. Never changed once built: the cache and every reader share it.
class Listing {
 public:
  explicit Listing(std::vector<Entry> entries);
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  const std::vector<Entry>& entries() const { return entries_; }
  // The first entry of that name (byte for byte), or none.
  const Entry* find(std::string_view name) const;

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string_view, std::size_t> index_;  // views into entries_
};
using SharedListing = std::shared_ptr<const Listing>;

struct CachedListing {
  MonoTime fetched;
  SharedListing listing;
};
using ListingCache = std::unordered_map<std::string, CachedListing>;

// Items looked up alone (their folder not listed), by remote path; none: the
// provider said there is no such item.
struct CachedItem {
  MonoTime fetched;
  std::optional<Entry> entry;
};
using ItemCache = std::unordered_map<std::string, CachedItem>;

// A listing on its way from the provider. A change that lands while it is
// out (an invalidation of its folder, or the whole cache emptied) marks it
// stale: it may predate the change, so it answers its own caller but is
// never stored, or a file just saved would be missing from the cache.
struct PendingListing {
  std::string folder;
  bool stale = false;
};

// What the state reads from the outside world; tests replace both.
struct StateOptions {
  std::function<MonoTime()> clock;           // default: steady_clock::now
  std::function<std::uint32_t()> limit_mb;   // default: settings::live_limit_mb
};

// Shared by every handle and open file of one drive. The memory guard takes
// each mutex in turn (drop_listings, trim_side_files).
class CloudFsState {
 public:
  explicit CloudFsState(StateOptions options = {});

  MonoTime now() const { return clock_(); }
  std::uint32_t limit_mb() const { return limit_mb_(); }

  std::mutex listings_mutex;
  ListingCache listings;  // guarded by listings_mutex
  ItemCache items;        // guarded by listings_mutex
  std::list<PendingListing> pending_listings;  // guarded by listings_mutex

  std::mutex side_mutex;
  SideFileStore side_files;  // guarded by side_mutex

 private:
  std::function<MonoTime()> clock_;
  std::function<std::uint32_t()> limit_mb_;
};

// Every drive state still alive, in registration order; dead entries are
// skipped (and pruned by the next registration).
std::vector<std::shared_ptr<CloudFsState>> live_states();

// Empties the listing cache and the items looked up alone (under its lock)
// and marks the listings being fetched stale; answers how many cached
// listings went.
std::size_t drop_listings(CloudFsState& state);

// Removes side-files, oldest first (modification time, then path byte by
// byte), until their total length fits the budget; answers how many went.
// The caller holds the store's mutex.
std::size_t trim_side_files(SideFileStore& store, std::uint64_t budget);
// The same under the state's side-file mutex.
std::size_t trim_side_files(CloudFsState& state, std::uint64_t budget);

// ---- rules ----

// Cached listings are reused while younger than this; older ones are purged
// at the next store.
inline constexpr std::chrono::seconds kListingLife{5};
// A side-file may not grow past 4 MiB.
inline constexpr std::uint64_t kSideFileMax = 4'194'304;

// Half the memory limit in MB, kept within 64..2048 listings.
std::size_t listing_capacity(std::uint32_t limit_mb);
// Items looked up alone that are kept at most.
inline constexpr std::size_t kItemCapacity = 4096;
// Budget of the side-file store after a save: limit × 65,536 bytes.
std::uint64_t side_file_budget(std::uint32_t limit_mb);

// Finder's side-files: a last component beginning with "._", or one of
// ".DS_Store", ".Trashes", ".localized", ".Spotlight-V100",
// ".metadata_never_index".
bool is_side_file(std::string_view path);

// The request path as a remote path: invalid UTF-8 becomes U+FFFD, trailing
// "/" go, nothing left is "/".
std::string remote_path(std::string_view request_path);
// A remote path whose segments are all usable names: none empty, "." or
// "..", none holding NUL. Anything else never reaches the provider.
bool is_safe_path(std::string_view remote);
std::string parent_path(std::string_view path);
// folder + "/" + name ("/" + name below the root).
std::string child_path(std::string_view folder, std::string_view name);
// path equals ancestor or lies below it.
bool path_within(std::string_view path, std::string_view ancestor);

// With the entity tag of dav::make_etag.
dav::Meta make_meta(std::uint64_t len, std::optional<SystemTime> modified, bool dir);
dav::Meta meta_from_entry(const Entry& entry);
dav::Meta meta_of(const SideFile& side);

// The start of every line the served filesystem writes to standard error.
inline constexpr std::string_view kLogPrefix = "vellora drive: ";
// Writes kLogPrefix + text as one line to standard error.
void log(std::string_view text);

// A full origin: status 507 (WebDAV's, and that of the APIs that borrow it).
bool is_full_origin(const Error& error);
// A storage error as the failure the server answers: insufficient storage
// for a full origin (status 507 of WebDAV or an API); else by its kind: not
// found, forbidden for forbidden and auth; every other kind is a general
// failure and is logged with its sentence.
FsError map_error(const Error& error);

// ---- the filesystem ----

class CloudFs final : public dav::FileSystem {
 public:
  // One per mount: builds and registers the drive's state.
  explicit CloudFs(Backend backend);
  explicit CloudFs(std::unique_ptr<Storage> storage, StateOptions options = {});

  // A further handle onto the same drive: a clone of the storage client,
  // the same state and root time.
  std::shared_ptr<CloudFs> clone() const;

  FsResult<dav::Meta> metadata(const std::string& path) override;
  FsResult<dav::Meta> metadata_now(const std::string& path) override;
  bool refuses_makings_over_files() override;
  FsResult<std::vector<dav::DirEntry>> read_dir(const std::string& path) override;
  FsResult<std::unique_ptr<dav::File>> open(const std::string& path,
                                            const dav::OpenOptions& options) override;
  // A file not known from the caches is fetched while it is looked up,
  // where the provider hands downloads over as they come.
  FsResult<dav::OpenedRead> open_read(const std::string& path) override;
  FsResult<void> create_dir(const std::string& path) override;
  FsResult<void> remove_file(const std::string& path) override;
  FsResult<void> remove_dir(const std::string& path) override;
  FsResult<void> rename(const std::string& from, const std::string& to) override;
  FsResult<void> copy(const std::string& from, const std::string& to) override;

  // The pieces below work on remote paths.
  // The listing leaves out, and removes at the origin, what interrupted
  // uploads left there.
  FsResult<SharedListing> cached_listing(const std::string& folder);
  // The cached listing of folder while it is fresh, else null.
  SharedListing fresh_listing(const std::string& folder) const;
  // The item at path alone (none: not there), reused like a listing; only
  // where the storage describes items.
  FsResult<std::optional<Entry>> cached_item(const std::string& path);
  // The cached answer for the item at path while it is fresh (its entry, or
  // none: not there), else nullopt.
  std::optional<std::optional<Entry>> fresh_item(const std::string& path) const;
  // Under the listings mutex: what the provider has at `path` (none: nothing).
  void remember_item_locked(const std::string& path, const std::optional<Entry>& entry);
  // Drops the cached listings of path and of its parent and the items of
  // path and below it, and marks those being fetched stale.
  void invalidate(const std::string& path);
  FsResult<dav::Meta> lookup_metadata(const std::string& path);
  // True when the listing or item cache answers lookup_metadata(path)
  // without the provider.
  bool metadata_at_hand(const std::string& path) const;
  // Copies / removes a remote folder with everything below it, on the
  // provider only (no cache).
  FsResult<void> copy_tree(const std::string& from, const std::string& to);
  FsResult<void> delete_tree(const std::string& folder);

  const Storage& storage() const { return *storage_; }
  CloudFsState& state() const { return *state_; }
  const std::shared_ptr<CloudFsState>& shared_state() const { return state_; }
  SystemTime root_modified() const { return root_modified_; }

 private:
  CloudFs(std::unique_ptr<Storage> storage, SystemTime root_modified,
          std::shared_ptr<CloudFsState> state);
  // Takes the leftovers of interrupted uploads out of a listing and removes
  // them at the origin (a failure is logged; the next listing tries again).
  void clear_upload_leftovers(std::vector<Entry>& entries) const;
  // Saves a side-file's content on the provider under an ordinary name.
  FsResult<void> upload_content(const std::string& path, const std::string& content);

  std::unique_ptr<Storage> storage_;
  SystemTime root_modified_;
  std::shared_ptr<CloudFsState> state_;
};

}  // namespace vellora::davfs
