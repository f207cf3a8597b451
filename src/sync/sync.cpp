#include "src/sync/sync.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>

#include "platform/desktop.h"
#include "src/appgroup/retired.h"
#include "src/base/runtime_asio.h"
#include "src/sync/account.h"

namespace vellora::sync {

namespace asio = boost::asio;

// --- the pass -----------------------------------------------------------------

namespace {

void emit(platform::App* app, std::string_view event) {
  if (app == nullptr) return;
  try {
    app->emit(event, "null");
  } catch (...) {
    // An event that cannot be delivered is dropped.
  }
}

}  // namespace

SyncResult<SyncOutcome> run_pass(platform::App* app, const Drives& drives) {
  auto outcome = sync_vault();
  if (outcome) {
    std::vector<std::string> mounted;
    if (drives.mounted_ids && !outcome->removed.empty()) mounted = drives.mounted_ids();
    for (const auto& id : outcome->removed) {
      // Its drive's unsent files go to the recovery folder (the host knows
      // the drive's name).
      (void)appgroup::retire_drive(id, "");
      if (std::find(mounted.begin(), mounted.end(), id) == mounted.end() || !drives.unmount)
        continue;
      try {
        drives.unmount(id);
      } catch (...) {
        // The drive stays mounted; the pass goes on.
      }
    }
    if (outcome->changed) emit(app, "sync-changed");
  }
  emit(app, "account-changed");
  return outcome;
}

// --- the loop rules -------------------------------------------------------------

bool LoopRules::on_command(SyncCommand command, Clock::time_point now) {
  if (quiet_until_) {
    if (command == SyncCommand::SyncNow) {
      quiet_until_.reset();
      return true;
    }
    quiet_until_ = now + kQuiet;  // 1 and 2 restart the quiet wait
    return false;
  }
  switch (command) {
    case SyncCommand::SyncNow:
      return true;
    case SyncCommand::ConnectionsChanged:
      quiet_until_ = now + kQuiet;
      return false;
    case SyncCommand::WindowFocused:
      // A clock that reads earlier than the last pass counts as too soon.
      return !last_pass_ || (now >= *last_pass_ && now - *last_pass_ >= kFocusGap);
  }
  return false;
}

bool LoopRules::on_wake(Clock::time_point now) {
  if (quiet_until_) {
    if (now < *quiet_until_) return false;
    quiet_until_.reset();
    return true;
  }
  return now >= deadline_;
}

void LoopRules::attempt(Clock::time_point now, bool account_found) {
  deadline_ = now + kPeriod;
  if (account_found) last_pass_ = now;
}

// --- the channel and the loop -------------------------------------------------

namespace {

// The channel: a queue the loop takes from on its strand; a send wakes the
// loop by cancelling its timer on that strand.
struct Channel {
  explicit Channel(asio::any_io_executor ex) : strand(asio::make_strand(ex)), timer(strand) {}

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  std::mutex mu;
  std::deque<SyncCommand> queue;

  std::optional<SyncCommand> pop() {
    std::lock_guard lock(mu);
    if (queue.empty()) return std::nullopt;
    SyncCommand c = queue.front();
    queue.pop_front();
    return c;
  }
};

struct Service {
  std::mutex mu;
  std::shared_ptr<Channel> channel;
  platform::App* app = nullptr;
  Drives drives;
};

Service& service() {
  static Service* s = new Service;  // used until the process ends
  return *s;
}

asio::awaitable<void> run_loop(std::shared_ptr<Channel> ch) {
  LoopRules rules(Clock::now());
  for (;;) {
    std::optional<SyncCommand> command = ch->pop();
    if (!command) {
      ch->timer.expires_at(rules.wake_at());
      boost::system::error_code ec;
      co_await ch->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      command = ch->pop();
      // A wake-up by a command that another round already took: wait again.
      if (!command && ec) continue;
    }
    const bool due = command ? rules.on_command(*command, Clock::now()) : rules.on_wake(Clock::now());
    if (!due) continue;
    const auto began = Clock::now();
    bool found = false;
    try {
      found = co_await runtime::blocking([] { return load_account().has_value(); });
    } catch (...) {
    }
    rules.attempt(began, found);
    if (!found) continue;
    try {
      // The pass's result is kept as the last sync error by the exchange.
      co_await runtime::blocking([] { (void)run_pass(); });
    } catch (...) {
    }
  }
}

}  // namespace

SyncResult<SyncOutcome> run_pass() {
  platform::App* app = nullptr;
  Drives drives;
  {
    auto& s = service();
    std::lock_guard lock(s.mu);
    app = s.app;
    drives = s.drives;
  }
  return run_pass(app, drives);
}

void start(platform::App* app, Drives drives) {
  auto& s = service();
  std::lock_guard lock(s.mu);
  if (s.channel) return;
  runtime::start();
  s.app = app;
  s.drives = std::move(drives);
  s.channel = std::make_shared<Channel>(runtime::io().get_executor());
  asio::co_spawn(s.channel->strand, run_loop(s.channel), asio::detached);
}

bool notify(SyncCommand command) {
  std::shared_ptr<Channel> ch;
  {
    auto& s = service();
    std::lock_guard lock(s.mu);
    ch = s.channel;
  }
  if (!ch) return false;
  {
    std::lock_guard lock(ch->mu);
    ch->queue.push_back(command);
  }
  asio::post(ch->strand, [ch] { ch->timer.cancel(); });
  return true;
}

}  // namespace vellora::sync
