// Reads a file on a thread of its own into a few buffers, so the next bytes
// arrive (and are decrypted) while the caller still hands on earlier ones.
// libssh2 decrypts on the thread that reads; without this the local write or
// the hand-off to the client and the decryption take turns on one core.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace vellora::sftp {

class ReadAhead {
 public:
  // read(buffer, capacity): bytes read, 0 at the end, negative for a failure.
  using Read = std::function<long(char* buffer, std::size_t capacity)>;

  // The first read asks for `first` bytes, each next one for twice as many
  // up to `most`; `buffers` (at least 2) pieces are read before the caller
  // takes them.
  ReadAhead(Read read, std::size_t first, std::size_t most, std::size_t buffers);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next piece without waiting: nullopt when none has arrived yet, an
  // empty view at the end (or after a failure, see status()). A piece stays
  // valid until the next call.
  std::optional<std::string_view> ready();
  // The next piece, waiting for it; empty at the end.
  std::string_view next();
  // Ends the reading (after the read under way) and waits for the thread.
  void stop();
  // The last read's result once the end came: 0, or the failure.
  long status();

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
  };
  void run();
  std::optional<std::string_view> take_locked();

  Read read_;
  const std::size_t first_;
  const std::size_t most_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Block> full_;
  std::vector<Block> free_;
  Block held_;
  bool ended_ = false;
  bool stop_ = false;
  long status_ = 0;
  std::thread thread_;
};

}  // namespace vellora::sftp
