// The domain's replica store: the contents of items as fetched, keyed by
// item and content version, and the working copies of files being written
// (with the uploads not yet at the origin). One fetch of a version runs at
// a time; the others wait for it. The store is budgeted: replicas no one
// has open go, least recently used first, while replicas, working copies
// and pending uploads together pass the limit or the disk's free space is
// below the floor. Working copies are never evicted: they are the only copy.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fileprovider_types.h"

namespace vellora::platform::fp::fuse {

struct StoreOptions {
  std::filesystem::path dir;
  std::uint64_t limit = std::uint64_t{4} << 30;
  std::uint64_t free_floor = std::uint64_t{256} << 20;
};

struct StoreUsage {
  std::uint64_t replicas = 0;
  std::uint64_t work = 0;
  std::size_t replica_count = 0;
};

std::string replica_key(const Item& item);

// A name the store gives working copies ("w" and hex digits; letters,
// digits, "-" and "_" at most): never a path, never a dot.
bool is_work_name(std::string_view name);

class ReplicaStore {
 public:
  // Makes the store's folders (0700). Replicas of an earlier run have no
  // versions to go by and go; working copies named in `keep` stay. The
  // others go, unless `unnamed` is given (the journal that names them was
  // damaged): then they stay where they are, untracked, listed there for
  // the caller to keep for the user. What is not a working copy (a link, a
  // folder, an upload's snapshot) always goes.
  static std::expected<std::unique_ptr<ReplicaStore>, std::string> open(
      StoreOptions options, const std::set<std::string>& keep,
      std::vector<std::filesystem::path>* unnamed = nullptr);

  const std::filesystem::path& dir() const { return options_.dir; }
  std::filesystem::path work_dir() const { return options_.dir / "work"; }
  std::filesystem::path new_work_file();
  std::filesystem::path new_replica_file();

  enum class Turn { held, fetch, stopped };
  // The replica of `key` held open (`file` set) when the store has it; else
  // the caller's turn to fetch it, once any fetch of it under way ended.
  Turn acquire(const std::string& key, std::stop_token stop, std::filesystem::path* file);
  // The caller's fetch of `asked` ended; `file` (already in the store's
  // folder) holds the contents of `key`, held open once when `hold`.
  void fetched(const std::string& asked, const std::string& key,
               const std::optional<std::filesystem::path>& file, bool hold);
  void release(const std::string& key);
  // A working copy whose contents the origin now has becomes the replica of
  // that version (closed).
  void adopt(const std::string& key, const std::filesystem::path& file);

  // Working copies counted in the budget by their current size.
  void track_work(const std::filesystem::path& file, std::uint64_t bytes);
  void untrack_work(const std::filesystem::path& file);

  StoreUsage usage() const;
  // Askers waiting for a fetch under way.
  std::size_t waiting() const;

 private:
  explicit ReplicaStore(StoreOptions options) : options_(std::move(options)) {}
  void add_locked(const std::string& key, const std::filesystem::path& file, int open);
  void evict_locked();
  std::uint64_t free_bytes() const;

  struct Replica {
    std::filesystem::path file;
    std::uint64_t size = 0;
    int open = 0;
    std::uint64_t used = 0;
  };
  StoreOptions options_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, Replica> replicas_;
  std::set<std::string> fetching_;
  std::size_t waiting_ = 0;
  std::map<std::filesystem::path, std::uint64_t> work_;
  std::uint64_t replica_bytes_ = 0;
  std::uint64_t work_bytes_ = 0;
  std::uint64_t clock_ = 0;
  std::uint64_t next_file_ = 0;
};

}  // namespace vellora::platform::fp::fuse
