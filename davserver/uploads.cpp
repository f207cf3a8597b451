/*
 * Keeps the running PUTs in one list under a mutex, each with a stop source that its ticket or a
 * cancel can trigger. begin() lists an entry; the ticket's destructor removes it and wakes the
 * threads blocked in wait_for_stopped().
 */
#include "davserver/uploads.h"

#include <algorithm>

#include "davserver/http_util.h"

namespace vellora::dav {

// Shared by list, ticket and a cancel in progress, so cancel() can still request the stop after
// end() has dropped the entry.
struct Uploads::Entry {
  std::optional<std::string> token;
  std::string path;
  std::stop_source stop;
};

// Holds a plain reference, so the Uploads must outlive its tickets.
Uploads::Ticket::Ticket(Uploads& uploads, std::shared_ptr<Entry> entry)
    : uploads_(uploads), entry_(std::move(entry)) {}

Uploads::Ticket::~Ticket() { uploads_.end(entry_); }

std::stop_token Uploads::Ticket::token() const { return entry_->stop.get_token(); }

void Uploads::Ticket::stop() { entry_->stop.request_stop(); }

std::unique_ptr<Uploads::Ticket> Uploads::begin(const std::optional<std::string>& token,
                                                const std::string& path) {
  auto entry = std::make_shared<Entry>();
  entry->token = token;
  entry->path = path;
  {
    std::lock_guard lock(mutex_);
    if (token) {
      // Only tokens are compared: one in use for another path is refused too.
      for (const auto& r : running_)
        if (r->token == token) return nullptr;
      auto early = std::find(early_.begin(), early_.end(), std::pair{*token, path});
      if (early != early_.end()) {
        // Used up here, so a later PUT with the same token and path starts unstopped.
        early_.erase(early);
        entry->stop.request_stop();
      }
    }
    running_.push_back(entry);
  }
  return std::make_unique<Ticket>(*this, std::move(entry));
}

bool Uploads::cancel(const std::string& token, const std::string& path) {
  std::shared_ptr<Entry> found;
  {
    std::lock_guard lock(mutex_);
    for (const auto& r : running_)
      if (r->token == token && r->path == path) found = r;
    if (!found) {
      // A repeated cancel takes no second place in the queue.
      if (std::find(early_.begin(), early_.end(), std::pair{token, path}) == early_.end()) {
        if (early_.size() >= kEarlyCancels) early_.pop_front();
        early_.emplace_back(token, path);
      }
      return false;
    }
  }
  // Outside the lock: the stop runs the upload's own stop callbacks.
  found->stop.request_stop();
  return true;
}

void Uploads::end(const std::shared_ptr<Entry>& entry) {
  {
    std::lock_guard lock(mutex_);
    std::erase(running_, entry);
  }
  ended_.notify_all();
}

void Uploads::wait_for_stopped(std::string_view path) {
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [&] {
    return std::none_of(running_.begin(), running_.end(), [&](const auto& r) {
      // A stopped PUT of /a/b holds up a change to /a, and the reverse; unstopped PUTs hold up
      // nobody.
      return r->stop.stop_requested() && (path_within(path, r->path) || path_within(r->path, path));
    });
  });
}

}  // namespace vellora::dav
