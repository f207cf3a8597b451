// One object per item owns its life, as rclone's cache item and s3fs's
// fdcache entity have it: every handle of an item (readers and writers
// alike) shares one backing file, its dirty state and its upload, so a read
// after any write sees it, two appenders both land, and the version
// uploaded is the one every handle wrote. The backing file is a replica
// from the store while nobody writes, and becomes a working copy at the
// first writer. Every transition (item_state.h lists the states and the
// events each allows) is a method here, under the item's one lock; each
// derives the item's journal record from its state, in record_locked(),
// and its overlay entry in overlay_entry(). The write-back only queues
// items and runs their uploads; the Drive asks the origin and keeps the
// table of names.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fileprovider_types.h"
#include "platform/fuse/failure_class.h"
#include "platform/fuse/item_state.h"
#include "platform/fuse/journal.h"
#include "platform/fuse/node_table.h"
#include "src/base/file_digest.h"

namespace vellora::platform::fp::fuse {

class OpenFile;
class ReplicaStore;

// What the items of a drive share: their journal and their store, and the
// write-back's queue, which an item leaves when its writes are done with.
struct ItemEnv {
  Journal* journal = nullptr;
  ReplicaStore* store = nullptr;  // none where no copy is made (tests of the write-back)
  std::function<void(const OpenFile*)> dequeue;
};

// The journal's key for the upload of the working copy `copy_name`.
std::string upload_key(const std::string& copy_name);
inline constexpr std::string_view kUploadKeyPrefix = "upload:";

// What the item's uploads sent that no answer has confirmed yet, as its
// record keeps it: the origin may have it from a send a crash cut short.
using Sends = std::vector<FileDigest>;
inline constexpr std::size_t kSendsKept = 4;  // the newest; an older one has long been sent over
std::string sends_field(const Sends& sends);
// None when the record has no such field (written by an earlier version).
std::optional<Sends> sends_of(const Fields& record);

// One upload of an item: what it sends and where.
struct UploadJob {
  ItemIdentifier id;
  ItemIdentifier parent_id;
  std::string parent_path;
  std::string name;
  std::string content_type;
  std::string base_version;
  bool is_new = false;
  bool resolve = false;  // the identifiers may be unknown: found by place first
  // Found by place, the file there is the item's only when its content
  // version is `base_version` or its contents are one of these; none for a
  // record of an earlier version, which takes any file there as its own.
  std::optional<Sends> sends = Sends{};
  std::filesystem::path contents;
  // Stopped when a rename or removal wants the file: the upload is asked to
  // end early, and its answer is still awaited (a late landing would undo
  // the rename); an upload ended so is queued again, not counted as failed.
  std::stop_token cancel;
};

// The item as the origin knows it and where it stands in the drive.
struct ItemMeta {
  ItemIdentifier parent_id;
  std::string parent_path;  // the parent's place at the origin: "" for the root, "a/b"
  std::string name;
  std::string content_type;
  std::string base_version;  // the content version the copy started from
};

class OpenFile {
 public:
  OpenFile(ItemIdentifier id, const ItemEnv* env) : id_(std::move(id)), env_(env) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  // The state its fields say it is in (item_state.h).
  ItemState state() const;

  // ---- opening and closing --------------------------------------------------------
  enum class Mode { read, write, truncate };
  enum class Opened {
    opened,   // the handle counts
    older,     // readers have another version than `current` open: it stays theirs, and
               // the caller opens one of its own
    replaced,  // another version, open nowhere: the caller opens one of its own
    retired,  // gone from the open files meanwhile: the caller looks again
  };
  // Another handle of the item, whose version is `current` (its replica key).
  std::expected<Opened, int> open(Mode mode, const std::string& current);
  // The first handle: the item's contents (`replica`: its key and file; none
  // when opened to be truncated) and where it is.
  int open_first(Mode mode, Ino ino, const ItemMeta& meta,
                 const std::optional<std::pair<std::string, std::filesystem::path>>& replica);
  // Made here (new to the origin) and opened for writing.
  int create(const ItemMeta& meta);
  // Shown as `ino` (once the Drive has a node for it).
  void shown_as(Ino ino);
  // Reads and writes through a handle.
  std::expected<std::size_t, int> read(char* buf, std::size_t size, off_t off);
  void with_fd(const std::function<void(int fd)>& reply);
  std::expected<std::size_t, int> write(const char* data, std::size_t size, off_t off);
  // Its size set; `whole`: nothing of it stays.
  int truncate(off_t size);
  // Whether a truncation by name can go straight to its copy (a writer's, open).
  bool writable_now() const;
  // A program's close() of a writer's descriptor; what close answers.
  int flush();
  struct Released {
    bool upload = false;  // the last writer closed it: its upload is queued
    bool retire = false;  // nobody has it and nothing is unsent
  };
  Released release(bool writable);
  // Clean and open nowhere: its copy joins the store (or goes) and the item
  // leaves the open files (`leave`, called under its lock, so whoever finds
  // it retired finds it gone when it looks again). False while it is not so.
  bool retire(const std::function<void(const ItemIdentifier& id)>& leave = nullptr);

  // ---- uploads --------------------------------------------------------------------
  // fsync: the generation to wait for, none when the origin has every write.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> ask_sync();
  // Waits until `target` landed, a failure after `failures`, or removal;
  // 0, the upload's errno, or EINTR when stopped.
  int wait_synced(std::uint64_t target, std::uint64_t failures, std::stop_token stop);
  // Whether that wait would end now.
  bool synced(std::uint64_t target, std::uint64_t failures) const;
  struct UploadTurn {
    UploadJob job;
    std::uint64_t generation = 0;  // what it sends
  };
  // The write-back's turn: the upload it is to send, none when not now.
  std::optional<UploadTurn> begin_upload();
  // The upload is about to send `sent` (what job.contents holds): the
  // record names it before the origin can have it. 0 or the journal's errno.
  int sending(const FileDigest& sent);
  // The write-back stopped under the upload: the item as a kill would leave it.
  void upload_stopped();
  // The upload ended early for a rename or a removal (after upload_ended):
  // the hold's end queues it again; true when no hold is left to (one
  // stopped while it waited), and it is to be queued now.
  bool upload_cancelled();
  // The upload's answer is in (before landing or failure is told; `landed`:
  // the generation the origin now has): the copy a writer left for one of
  // its own goes once the origin has it or the writers closed theirs.
  void upload_ended(std::optional<std::uint64_t> landed);
  struct Landing {
    bool again = false;  // written since: queued again now
    bool idle = false;   // clean and open nowhere
  };
  Landing upload_landed(std::uint64_t generation, const std::string& version);
  struct Failure {
    bool idle = false;     // removed meanwhile: nothing to try again
    bool give_up = false;  // to the recovery folder
    bool waits = false;    // the pause grows
    int failures = 0;
  };
  Failure upload_failed(int err, const Reaction& reaction);
  // Read without the lock by the write-back's queue.
  bool uploading_now() const { return uploading_.load(); }

  // ---- renames and removals -------------------------------------------------------
  // Holds the item from now (no upload starts until unhold, which the
  // caller owes even when this answers false), asks the upload in flight
  // to end early and waits for its answer. False when stopped.
  bool hold(std::stop_token stop);
  // True when the newest contents are to be queued now.
  bool unhold();
  // A new name or place (a rename, a folder renamed, a new identifier); the
  // record follows. 0 or the errno of a record that could not be written.
  int moved(const ItemMeta& to);
  int moved(const std::string& parent_id, const std::string& parent_path, const std::string& name);
  // A new file not yet sent moves here only (its upload makes it under the
  // new name): none when it is not such a file, else 0 or the errno.
  std::optional<int> moved_unsent(const std::string& parent_id, const std::string& parent_path,
                                  const std::string& name);
  // The folder at `from` moved to `to`: followed when under it by place and
  // `inside` says its parent folder is in the one moved.
  void folder_moved(const std::string& from, const std::string& to,
                    const std::function<bool(const ItemIdentifier&)>& inside);
  void folder_reidentified(const std::map<ItemIdentifier, ItemIdentifier>& folders);
  void reidentified(const ItemIdentifier& to);
  // Made or filed at the origin under `to` (its record follows at the landing).
  void landed_as(const ItemIdentifier& to);
  // Found by its place at the origin, in `parent` at `version`, as its own
  // file (a making that landed before a crash): its unsent contents are a
  // change of that file now, which later tries send by its identifier.
  void found_as(const ItemIdentifier& parent, const std::string& version);
  // A new file (held, unsent) saved over another: its contents become an
  // unsent change of that file, whose identity it takes. False (nothing
  // changed) when it is not such a file.
  bool take_place(const ItemIdentifier& id, const ItemMeta& of);
  // Nothing of it unsent, in flight or named in the journal, and (when
  // `unopened`) nobody has it: the origin's file is all it is.
  bool settled(bool unopened) const;
  // New to the origin, a program still writing it (nothing closed of it
  // named in the journal), no upload under way.
  bool written_new() const;
  // Its contents when they are whole here and all at the origin (nobody has
  // it, nothing unsent), copied to `to`.
  bool copy_clean_to(const std::filesystem::path& to);
  // Removed, or replaced by another file: its writes are no longer wanted.
  void drop();
  struct GivenUp {
    Ino ino = 0;
    bool is_new = false;
    ItemIdentifier parent_id;
    std::string name;
  };
  // Kept for the user by `keep` (its copy and place); false when it is open
  // again, held or removed meanwhile, or `keep` failed.
  bool keep_for_user(const std::function<bool(const std::filesystem::path&, const std::string&)>& keep);
  // Dropped once kept, under the drive's lock so that it leaves its folder
  // in the same step; none when opened again, held or removed since.
  std::optional<GivenUp> give_up();
  // Made from the journal's record at a start: closed, to be sent.
  void taken_up(const ItemMeta& meta, bool is_new, bool resolve, const std::filesystem::path& copy,
                std::optional<Sends> sends = Sends{});

  // ---- what it shows --------------------------------------------------------------
  ItemIdentifier id() const;
  Ino ino() const;
  bool is_new() const;
  std::string base_version() const;
  bool is_working() const;
  bool unlinked() const;
  int handles() const;
  // Its writes the origin lacks, or it is not made there yet.
  bool unsent() const;
  struct Landed {
    std::optional<SystemTime> written_at;
    ItemIdentifier parent_id;
    std::string name;
  };
  Landed landing_facts() const;
  // What stat shows of it.
  struct Shown {
    bool unlinked = false;
    std::optional<off_t> size;              // a working copy's
    std::optional<SystemTime> mtime;        // its last write's, while unsent
    std::optional<SystemTime> changed;      // a working copy's last write
  };
  Shown shown() const;
  // A pending upload as the window counts it; none when nothing is to send.
  struct Pending {
    bool open = false;  // a writer still has it
    bool failing = false;
    std::string place;
  };
  std::optional<Pending> pending() const;
  // Readers have it open at another version than `current`.
  bool read_at_other_version(const std::string& current) const;
  // Its entry in its folder's overlay while the origin does not have it.
  std::optional<Item> overlay_entry() const;
  // At stop: its descriptor closed; true when it holds writes the origin lacks.
  bool close_for_stop();

 private:
  bool dirty() const { return generation_ != landed_; }
  bool synced_locked(std::uint64_t target, std::uint64_t failures) const {
    return landed_ >= target || failures_ > failures || unlinked_;
  }
  ItemState state_locked() const;
  // True when the table allows `e` now; else the refusal is answered.
  bool allows_locked(ItemEvent e, int* err = nullptr) const;
  std::string key_locked() const;
  int put_record_locked(const std::string& key, bool closed);
  // Whether upload_reads_ names a copy apart from the working copy: the
  // closed copy a writer left for one of its own (or one an upload read).
  bool left_copy_locked() const { return !upload_reads_.empty() && upload_reads_ != path_; }
  // The closed copy a writer left for one of its own, while it stands for
  // what was last closed (named in the journal as closed, to be sent).
  bool left_named_locked() const;
  std::filesystem::path spend_sync_copy_locked();
  std::string place_locked() const;
  // The journal's record of its working copy, derived from its state:
  // `closed` says its writers have all closed it.
  int record_locked(bool closed);
  int rerecord_locked();
  void supersede_locked();
  void forget_locked();
  void drop_locked();
  std::expected<std::filesystem::path, int> take_copy_locked(bool empty, const std::function<int()>& name_it);
  int make_working_locked(bool truncate);
  int mark_written_locked(bool whole = false);
  int divert_locked(bool whole);
  void count_open_locked(Mode mode);
  bool may_give_up_locked() const;

  // The item's one lock, and the wait for its upload's end or landing.
  mutable std::mutex mu;
  std::condition_variable_any cv;
  // Under mu.
  ItemIdentifier id_;
  const ItemEnv* env_;
  Ino ino_ = 0;  // 0: not shown (an upload taken up from an earlier run)
  ItemMeta meta_;
  bool is_new_ = false;  // not made at the origin yet
  int fd_ = -1;
  std::filesystem::path path_;
  bool working_ = false;     // a working copy of ours, else a held replica
  std::string replica_key_;  // the held replica
  int handles_ = 0;
  int writers_ = 0;
  std::uint64_t generation_ = 0;  // moved by every write and truncation
  std::uint64_t landed_ = 0;      // the generation the origin has
  std::uint64_t failures_ = 0;    // failed uploads so far
  int last_error_ = 0;            // errno of the last failed upload
  std::atomic<bool> uploading_{false};  // also read unlocked by the write-back's queue
  // The copy the upload in flight reads in place (none when it reads a
  // snapshot), or the closed copy a reopening writer left: a write then
  // goes to a copy of its own, so what is sent is only ever what a program
  // closed.
  std::filesystem::path upload_reads_;
  std::uint64_t left_generation_ = 0;  // the generation that closed copy holds
  std::filesystem::path upload_reading_;  // what the upload in flight reads
  // What an fsync with writers still at it sends: a copy of that moment,
  // kept for the upload's retries so they never send later writes.
  std::filesystem::path sync_copy_;
  std::uint64_t sync_copy_generation_ = 0;
  // Asks the upload in flight to end early (a rename or a removal wants its
  // turn); its answer is still awaited, which the extension gives once the
  // request has ended.
  std::stop_source upload_cancel_{std::nostopstate};
  std::uint64_t sync_wanted_ = 0;  // the generation an fsync waits for
  int holds_ = 0;                  // renames and removals under way: no upload starts
  bool resolve_ = false;           // found again by its place at the next upload
  std::optional<Sends> sends_ = Sends{};  // sent, not yet confirmed (UploadJob::sends)
  int refusals_ = 0;               // failed uploads in a row that will not heal
  bool recorded_ = false;          // in the journal
  bool recorded_closed_ = false;   // and named there as closed by every writer
  bool unlinked_ = false;
  bool retired_ = false;  // out of the open files: whoever still found it looks again
  std::optional<SystemTime> written_at_;
};

// The open files by item identifier.
class OpenFiles {
 public:
  // What the items made from now on share.
  ItemEnv& env() { return env_; }
  std::shared_ptr<OpenFile> find(const ItemIdentifier& id) const;
  // The item's open file, made when there is none (`made` says which).
  std::shared_ptr<OpenFile> get_or_make(const ItemIdentifier& id, bool* made);
  void rekey(const ItemIdentifier& from, const ItemIdentifier& to);
  // Removes the entry when it is still `file`.
  void remove(const ItemIdentifier& id, const OpenFile* file);
  std::size_t size() const;
  std::map<ItemIdentifier, std::shared_ptr<OpenFile>> all() const;

 private:
  ItemEnv env_;
  mutable std::mutex mu_;
  std::map<ItemIdentifier, std::shared_ptr<OpenFile>> files_;
};

}  // namespace vellora::platform::fp::fuse
