// One open file per item, as s3fs's fdcache entity and rclone's cache item
// have it: every handle of an item (readers and writers alike) shares one
// backing file, its dirty state and its write-back, so a read after any
// write sees it, two appenders both land, and the version uploaded is the
// one every handle wrote. The backing file is a replica from the store
// while nobody writes, and becomes a working copy at the first writer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/fileprovider_types.h"
#include "platform/fuse/node_table.h"

namespace vellora::platform::fp::fuse {

struct OpenFile {
  // Under mu.
  std::mutex mu;
  std::condition_variable_any cv;
  Ino ino = 0;  // 0: not shown (an upload taken up from an earlier run)
  ItemIdentifier id;
  ItemIdentifier parent_id;
  std::string parent_path;  // the parent's place at the origin: "" for the root, "a/b"
  std::string name;
  std::string content_type;
  std::string base_version;  // the content version the copy started from
  bool is_new = false;       // not made at the origin yet
  int fd = -1;
  std::filesystem::path path;
  bool working = false;     // a working copy of ours, else a held replica
  std::string replica_key;  // the held replica
  int handles = 0;
  int writers = 0;
  std::uint64_t generation = 0;  // moved by every write and truncation
  std::uint64_t landed = 0;      // the generation the origin has
  std::uint64_t failures = 0;    // failed uploads so far
  int last_error = 0;            // errno of the last failed upload
  std::atomic<bool> uploading{false};  // also read unlocked by the write-back's queue
  // The copy the upload in flight reads in place (none when it reads a
  // snapshot): a write then goes to a copy of its own, so what is sent is
  // only ever what a program closed.
  std::filesystem::path upload_reads;
  // Asks the upload in flight to end early (a rename or a removal wants its
  // turn); its answer is still awaited, which the extension gives once the
  // request has ended.
  std::stop_source upload_cancel{std::nostopstate};
  std::uint64_t sync_wanted = 0;       // the generation an fsync waits for
  int holds = 0;            // renames and removals under way: no upload starts
  bool resolve = false;     // found again by its place at the next upload
  int refusals = 0;         // failed uploads in a row that will not heal
  bool recorded = false;         // in the journal
  bool recorded_closed = false;  // and named there as closed by every writer
  bool unlinked = false;
  bool retired = false;  // out of the open files: whoever still found it looks again
  std::optional<SystemTime> written_at;

  bool dirty() const { return generation != landed; }
};

// The open files by item identifier.
class OpenFiles {
 public:
  std::shared_ptr<OpenFile> find(const ItemIdentifier& id) const;
  // The item's open file, made when there is none (`made` says which).
  std::shared_ptr<OpenFile> get_or_make(const ItemIdentifier& id, bool* made);
  void rekey(const ItemIdentifier& from, const ItemIdentifier& to);
  // Removes the entry when it is still `file`.
  void remove(const ItemIdentifier& id, const OpenFile* file);
  std::size_t size() const;
  std::map<ItemIdentifier, std::shared_ptr<OpenFile>> all() const;

 private:
  mutable std::mutex mu_;
  std::map<ItemIdentifier, std::shared_ptr<OpenFile>> files_;
};

}  // namespace vellora::platform::fp::fuse
