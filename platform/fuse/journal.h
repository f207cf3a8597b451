// What the presenter must not lose across a crash or a restart of its
// process (uploads not yet at the origin, times the origin cannot keep),
// kept as a write-ahead log of records in the replica store: a line per
// change, the latest line of a key wins. Each line carries the CRC-32 of
// its record, so a line torn by a kill or a full disk is known at the next
// read: a last line cut short is cut off, and a damaged line anywhere is
// skipped, the lines after it still read. The log is never read or written
// through a link: one that is not a regular file is set aside unread. A
// record is in the log before put() or erase() answers 0; one that could
// not be written answers the errno, leaves nothing of itself behind and is
// not counted. An erase the disk has no room for strikes the key's line out
// where it stands, so a landing is never undone by a full disk. The log is
// rewritten compact (a new file, flushed, renamed over the old one) when
// opened and whenever it has grown to several times what it holds.
// Appends are not flushed to the disk: a killed process loses nothing, a
// lost machine may lose the last changes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vellora::platform::fp::fuse {

using Fields = std::map<std::string, std::string>;

class Journal {
 public:
  // Reads the log at `file` (a missing one is empty) and opens it for appending.
  static std::expected<std::unique_ptr<Journal>, std::string> open(std::filesystem::path file);
  ~Journal();

  // The records as they are now, by key.
  std::map<std::string, Fields> records() const;
  // One record, none when the log has no such key.
  std::optional<Fields> find(const std::string& key) const;
  // Records may have been lost at open: a damaged line was skipped, or the
  // log was not a regular file and was set aside.
  bool damaged() const { return damaged_; }
  // What the skipped lines still say, by key: never trusted, only a hint
  // (where a copy the log lost was in its drive).
  const std::map<std::string, Fields>& doubtful() const { return doubtful_; }
  // 0 once the record is in the log; else the errno (ENOSPC, EIO) and the
  // record is not taken.
  int put(const std::string& key, const Fields& fields);
  int erase(const std::string& key);

 private:
  Journal() = default;
  int append_locked(const std::string& key, const std::string& line, bool put);
  int strike_out_locked(const std::string& key);
  std::expected<void, std::string> rewrite_locked();
  mutable std::mutex mu_;
  std::filesystem::path file_;
  int fd_ = -1;
  std::uint64_t size_ = 0;  // bytes of whole records in the log
  std::size_t lines_ = 0;   // in the log now
  std::map<std::string, Fields> records_;
  // Where each record's latest line is in the log, when it is summed:
  // offset and length.
  std::map<std::string, std::pair<std::uint64_t, std::size_t>> lines_at_;
  bool damaged_ = false;
  std::map<std::string, Fields> doubtful_;
};

}  // namespace vellora::platform::fp::fuse
