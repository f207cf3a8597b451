// The PUTs under way that their client may stop by a token
// (src/base/upload_token.h), and the order of changes behind a PUT that was
// stopped or abandoned: a DELETE, MOVE, COPY or PUT touching its path waits
// until it has ended, so an upload still unwinding never lands after them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellora::dav {

class Uploads {
 public:
  struct Entry;

  // One PUT from its start to its end (the destructor).
  class Ticket {
   public:
    Ticket(Uploads& uploads, std::shared_ptr<Entry> entry);
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    // Stopped by a cancel, by its client going away, or by stop().
    std::stop_token token() const;
    // The client went away: what the PUT still does is for nobody.
    void stop();

   private:
    Uploads& uploads_;
    std::shared_ptr<Entry> entry_;
  };

  // A cancel that came before its PUT is kept for the PUT's arrival; at most
  // this many of them (the oldest go first).
  static constexpr std::size_t kEarlyCancels = 256;

  // A PUT of `path` begins, named by `token` when it has one. Null when
  // another PUT under way holds that token.
  std::unique_ptr<Ticket> begin(const std::optional<std::string>& token, const std::string& path);
  // Stops the PUT of `path` that `token` names. False when none is under
  // way; a PUT that arrives later with that token and path stops at once.
  bool cancel(const std::string& token, const std::string& path);
  // Until no stopped PUT of a path at, inside or above `path` is under way.
  void wait_for_stopped(std::string_view path);

 private:
  void end(const std::shared_ptr<Entry>& entry);

  std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<std::shared_ptr<Entry>> running_;
  std::deque<std::pair<std::string, std::string>> early_;  // token, path
};

}  // namespace vellora::dav
