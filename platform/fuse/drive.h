// What the filesystem calls mean for a domain's items, without FUSE: the
// node table, the open files, the replica store, the write-back and the
// pending times, and the extension's entry points each call becomes. Every
// method may wait for the extension and is called on a worker, never on a
// FUSE thread; `stop` (the call's token) ends every wait at once, the
// answer then being EINTR. Errors are errno values.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/fileprovider_host.h"
#include "platform/fuse/calls.h"
#include "platform/fuse/journal.h"
#include "platform/fuse/node_table.h"
#include "platform/fuse/open_file.h"
#include "platform/fuse/pending_fields.h"
#include "platform/fuse/replica_store.h"
#include "platform/fuse/write_back.h"

namespace vellora::platform::fp::fuse {

struct DriveOptions {
  StoreOptions store;
  // How long the kernel believes names and attributes: short, as a change
  // at the origin shows only once they run out or are invalidated.
  std::chrono::milliseconds entry_lifetime{1000};
  // How long the presenter believes a listing or an item of its own: longer,
  // since change passes invalidate what they touch at once.
  std::chrono::milliseconds listing_lifetime{30000};
  WriteBackOptions write_back;
  // Where copies that cannot be sent are kept for the user, under the
  // drive's display name.
  std::filesystem::path recovery_root;
};

struct Handle {
  Ino ino = 0;
  std::shared_ptr<OpenFile> file;
  bool writable = false;
  // Readers of an older version still have the inode: this handle's reads
  // bypass the kernel's page cache, which those readers fill.
  bool uncached = false;
};

struct DirEntry {
  std::string name;
  Item item;
};

// What a change pass asks the kernel to forget.
struct Invalidations {
  std::vector<Ino> inodes;
  std::vector<std::pair<Ino, std::string>> entries;
};

struct DriveCounts {
  TableCounts table;
  std::size_t open_files = 0;
  std::size_t pending_uploads = 0;
  UploadState uploads;  // pending_uploads, and which of them wait for a program or failed
  std::size_t pending_times = 0;
  StoreUsage store;
  // What runs in the background (for tests that wait until it is quiet).
  WriteBack::Activity write_back;
  std::size_t background_jobs = 0;  // listings and removals after a rename
};

class Drive : public std::enable_shared_from_this<Drive> {
 public:
  static std::expected<std::shared_ptr<Drive>, std::string> open(
      Domain domain, std::shared_ptr<ReplicatedExtension> extension, DriveOptions options);
  ~Drive();

  // Told when the kernel should drop what it has of an inode's attributes
  // (a fetch found a new size); may be called on any worker.
  void on_stale_attr(std::function<void(Ino)> f) {
    std::lock_guard lock(stale_mu_);
    stale_attr_ = std::move(f);
  }

  double entry_seconds() const;

  // ---- answers that never wait: none when the extension must be asked ----
  std::optional<std::expected<struct stat, int>> attr_now(Ino ino);
  std::optional<std::expected<std::pair<Ino, struct stat>, int>> lookup_now(Ino parent,
                                                                           const std::string& name);
  // ---- calls that may wait ----
  std::expected<std::pair<Ino, struct stat>, int> lookup(Ino parent, const std::string& name,
                                                        std::stop_token stop);
  std::expected<struct stat, int> getattr(Ino ino, std::stop_token stop);
  struct SetAttr {
    std::optional<mode_t> mode;
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    std::optional<off_t> size;
    std::optional<SystemTime> mtime;
    std::optional<SystemTime> atime;
  };
  std::expected<struct stat, int> setattr(Ino ino, const SetAttr& set, Handle* handle,
                                          std::stop_token stop);
  std::expected<std::vector<DirEntry>, int> list(Ino dir, std::stop_token stop);
  // A listed child as the kernel will know it (lookup counted) for readdirplus.
  std::optional<std::pair<Ino, struct stat>> note_listed(Ino dir, const Item& item);
  std::expected<Handle*, int> open_file(Ino ino, int flags, std::stop_token stop);
  std::expected<std::pair<Handle*, std::pair<Ino, struct stat>>, int> create(
      Ino parent, const std::string& name, int flags, std::stop_token stop);
  std::expected<std::pair<Ino, struct stat>, int> mkdir(Ino parent, const std::string& name,
                                                       std::stop_token stop);
  int unlink(Ino parent, const std::string& name, bool folder, std::stop_token stop);
  int rename(Ino parent, const std::string& name, Ino newparent, const std::string& newname,
             unsigned flags, std::stop_token stop);
  // ---- calls on open files: local, never waiting for the extension ----
  std::expected<std::size_t, int> read(Handle* h, char* buf, std::size_t size, off_t off);
  // Runs `reply` with the handle's backing descriptor, which stays the
  // file's until it returns (the kernel may splice straight from it).
  void with_backing(Handle* h, const std::function<void(int fd)>& reply);
  std::expected<std::size_t, int> write(Handle* h, const char* data, std::size_t size, off_t off);
  int fsync(Handle* h, std::stop_token stop);
  // What a close tells: EDQUOT while the file's last upload found the origin
  // full (its bytes are kept and sent again); nothing else waits for it.
  int flush(Handle* h);
  void release(Handle* h);
  void forget(Ino ino, std::uint64_t n);

  Invalidations changed(const WorkingSetReport& report);
  // Ends the uploads under way (they stay in the journal) and closes what is open.
  void stop();
  DriveCounts counts();

 private:
  Drive(Domain domain, std::shared_ptr<ReplicatedExtension> extension, DriveOptions options);

  Clock::time_point fresh_after() const { return Clock::now() - options_.listing_lifetime; }
  struct stat attr_locked(Ino ino, const Node& n);
  int ensure_listing(Ino dir, std::stop_token stop);
  void run_listing(Ino dir);
  std::expected<std::vector<Item>, Error> enumerate(const ItemIdentifier& id, std::stop_token stop);
  std::expected<Ino, int> child(Ino dir, const std::string& name, std::stop_token stop);
  std::expected<Node, int> node_copy(Ino ino);
  // The replica of the item's current contents, held: its key and file.
  std::expected<std::pair<std::string, std::filesystem::path>, int> acquire_replica(
      Ino ino, const Item& item, std::stop_token stop);
  std::expected<std::shared_ptr<OpenFile>, int> open_backing(Ino ino, bool write, bool truncate,
                                                             std::stop_token stop);
  // The folder's place at the origin ("" for the root, "a/b").
  std::string place_locked(Ino dir);
  std::string place(Ino dir);
  // The folder at a place, listed from the root down.
  std::expected<Ino, int> folder_at(const std::string& place, std::stop_token stop);
  // A folder moved: the records of pending uploads in it name the new place.
  void moved_folder(Ino folder, const std::string& from, const std::string& to);
  // Keeps a copy that cannot be sent in the recovery folder; true when kept.
  bool keep_for_user(const std::filesystem::path& copy, const std::string& place, const std::string& reason);
  std::filesystem::path recovery_root() const;
  bool give_up(const std::shared_ptr<OpenFile>& f, const std::string& reason);
  void retire(const std::shared_ptr<OpenFile>& f);
  void landed(const std::shared_ptr<OpenFile>& f, const ItemIdentifier& from, const Item& item);
  // `retaken`: a try that found its making's name taken, looking at the
  // file there by its place.
  std::expected<Item, int> upload(const UploadJob& job, std::stop_token stop, bool retaken = false);
  // The origin's contents of `item`, fetched into a file of the caller's,
  // and the item they are of when the extension says.
  std::expected<std::pair<std::filesystem::path, std::optional<Item>>, int> fetch_copy(const Item& item,
                                                                                        std::stop_token stop);
  // Whether the origin's file `there` holds what one of `sends` sent.
  bool sent_here(const Item& there, const Sends& sends, std::stop_token stop);
  std::expected<Item, int> modify(const Item& item, ItemFields fields, std::stop_token stop);
  int remove_at_origin(const Item& item, std::stop_token stop);
  void touch(Ino dir);
  // The node with its file held by the write-back (its upload in flight
  // ended, none starting); none when stopped or gone.
  std::optional<std::pair<Node, WriteBack::Hold>> held_node(Ino ino, std::stop_token stop);
  // A file replaced or removed by a rename: its writes are no longer wanted.
  void drop_replaced(const ItemIdentifier& id);
  // The item changed here (its ctime); under mu_.
  void note_change(Ino ino);
  // A change pass brought a new version of the item while readers have the
  // inode open: the inode stays theirs. True when it did (under mu_).
  bool keep_for_older_readers_locked(Ino ino, const Item& item);
  // Opens of the inode while readers of an older version still read it.
  bool older_readers(Ino ino);
  // What was pending at dir/name is settled (under mu_).
  void unpend_locked(Ino dir, const std::string& name);
  // The extension forgot an item's identifier and names it anew: its open
  // file, its pending upload and its kept times follow.
  void reidentified(const std::vector<NodeTable::Rekeyed>& rekeyed);
  // Starts a listing of the folder unless one runs (under mu_).
  void list_soon_locked(Ino dir);
  // Targets set aside by renames an earlier run (or a call of this run that
  // failed halfway) did not finish: put back when the move did not happen,
  // removed when it did (kept for the user first when another file took its
  // name). One left is tried again at the next change pass.
  void settle_asides(bool wait = false);
  void settle_asides_now(bool& left_over);
  // When one is left over: in the background (at a change pass), or here
  // (before a rename or a folder's removal).
  void settle_asides_soon();
  void settle_asides_due();
  // True when the record is settled and out of the journal.
  bool settle_aside(const std::string& key, const Fields& record, std::stop_token stop);
  // A target set aside whose name another file took since its rename was
  // refused: true once its copy is in the recovery folder (and its record
  // says so), when it may go from the origin.
  bool keep_set_aside(const std::string& key, const Fields& record, const std::string& at, const Item& aside,
                      std::stop_token stop);
  // A file whose contents a rename sent over another, still to be removed.
  bool settle_gone(const std::string& key, const Fields& record, std::stop_token stop);
  // A target set aside stands for its name until its record is settled:
  // a listing shows it there while nothing else is at the name.
  void show_asides(std::vector<Item>& listed);
  // The records of renames left halfway under a folder being moved: they
  // name its next place too before the move (a kill may cut it short), and
  // only the place it ends at after.
  enum class FolderMove { moving, moved, stayed };
  void asides_follow(const std::string& from, const std::string& to, FolderMove step);
  // The folder at a record's place, or at that place's next one while a
  // move of a folder above it is under way (or was cut short).
  std::expected<Ino, int> record_folder(const Fields& record, const std::string& path, std::stop_token stop);
  // A rename's set-aside target is its own until it is done or left over.
  void own_aside(const std::string& key);
  void leave_aside(const std::string& key, bool left_over);
  // A rename of a file over another by sending its contents to the other;
  // none when they are not here to send.
  std::optional<int> replace_contents(Ino from, const Node& src, Ino parent, const std::string& name,
                                      Ino target, const Node& dst, Ino newparent, std::stop_token stop);
  // A rename of a file over another by one replacing move at the origin,
  // when the moved file's contents are there and neither has unsent ones;
  // none when they are not.
  // The moved file stands for the replaced one, here: its inode shows
  // `item` at the replaced name, with the times it showed.
  void replaced_by(Ino from, const Node& src, Ino parent, const std::string& name, Ino target, const Node& dst,
                   Ino newparent, const Item& item, const std::optional<KeptTimes>& kept_time);
  std::optional<int> move_over(Ino from, const Node& src, Ino parent, const std::string& name,
                               Ino target, const Node& dst, Ino newparent, std::stop_token stop);

  Domain domain_;
  std::shared_ptr<ReplicatedExtension> extension_;
  DriveOptions options_;
  uid_t uid_;
  gid_t gid_;
  SystemTime mounted_at_;
  std::mutex stale_mu_;
  std::function<void(Ino)> stale_attr_;

  std::mutex mu_;  // the table; taken before any open file's lock
  NodeTable table_;
  std::mutex open_mu_;  // one open file made at a time
  OpenFiles files_;
  std::unique_ptr<Journal> journal_;
  // A copy the journal lost stays in the store unnamed and unkept.
  bool unnamed_copies_ = false;
  std::unique_ptr<ReplicaStore> store_;
  std::unique_ptr<PendingTimes> times_;
  std::mutex older_mu_;
  // Open files of versions later opens no longer see, by inode.
  std::unordered_map<Ino, std::vector<std::weak_ptr<OpenFile>>> older_;
  std::unique_ptr<WriteBack> write_back_;
  Workers listers_{2, kListers};
  std::mutex asides_mu_;
  std::set<std::string> asides_owned_;  // journal keys of asides a call of this run is settling
  bool asides_due_ = false;             // one was left over: settled at the next change pass
  bool asides_settling_ = false;        // a pass is under way
  std::mutex asides_settle_mu_;  // one settling pass at a time
  std::stop_source stop_;
};

}  // namespace vellora::platform::fp::fuse
