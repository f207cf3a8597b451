// What the presenter must not lose across a crash or a restart of its
// process (uploads not yet at the origin, times the origin cannot keep),
// kept as a write-ahead log of records in the replica store: a line per
// change, the latest line of a key wins. Each line carries the CRC-32 of
// its record, so a line torn by a kill or a full disk is known at the next
// read, which stops there and cuts it off. A record is in the log before
// put() or erase() answers 0; one that could not be written answers the
// errno, leaves nothing of itself behind and is not counted. The log is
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
  // 0 once the record is in the log; else the errno (ENOSPC, EIO) and the
  // record is not taken.
  int put(const std::string& key, const Fields& fields);
  int erase(const std::string& key);

 private:
  Journal() = default;
  int append_locked(const std::string& line);
  std::expected<void, std::string> rewrite_locked();
  mutable std::mutex mu_;
  std::filesystem::path file_;
  int fd_ = -1;
  std::uint64_t size_ = 0;  // bytes of whole records in the log
  std::size_t lines_ = 0;   // in the log now
  std::map<std::string, Fields> records_;
};

}  // namespace vellora::platform::fp::fuse
