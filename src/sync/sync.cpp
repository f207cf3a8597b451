#include "src/sync/sync.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>

#include "src/base/runtime_asio.h"

namespace vellora::sync {

namespace asio = boost::asio;

void Loop::run_pass(Clock::time_point now) {
  last_pass_ = now;
  ++passes_;
  if (pass_) pass_();
}

void Loop::on_command(SyncCommand command, Clock::time_point now) {
  switch (command) {
    case SyncCommand::SyncNow:
    case SyncCommand::ConnectionsChanged:
      run_pass(now);
      break;
    case SyncCommand::WindowFocused:
      if (!last_pass_ || now - *last_pass_ >= kFocusGap) run_pass(now);
      break;
  }
}

void Loop::on_timer(Clock::time_point now) { run_pass(now); }

namespace {

// The channel: a queue the loop drains on its strand; a send wakes the loop
// by cancelling its timer on that strand.
struct Channel {
  explicit Channel(asio::any_io_executor ex) : strand(asio::make_strand(ex)), timer(strand) {}

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  std::mutex mu;
  std::deque<SyncCommand> queue;

  std::deque<SyncCommand> drain() {
    std::lock_guard lock(mu);
    std::deque<SyncCommand> out;
    out.swap(queue);
    return out;
  }
  bool empty() {
    std::lock_guard lock(mu);
    return queue.empty();
  }
};

struct Service {
  std::mutex mu;
  std::shared_ptr<Channel> channel;
  platform::App* app = nullptr;
};

Service& service() {
  static Service* s = new Service;  // used until the process ends
  return *s;
}

asio::awaitable<void> run_loop(std::shared_ptr<Channel> ch) {
  Loop loop;
  auto next_timer = Clock::now() + kPeriod;
  for (;;) {
    if (ch->empty()) {
      ch->timer.expires_at(next_timer);
      boost::system::error_code ec;
      co_await ch->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) {
        loop.on_timer(Clock::now());
        next_timer = Clock::now() + kPeriod;
      }
    }
    for (SyncCommand c : ch->drain()) loop.on_command(c, Clock::now());
  }
}

}  // namespace

void start(platform::App* app) {
  auto& s = service();
  std::lock_guard lock(s.mu);
  if (s.channel) return;
  runtime::start();
  s.app = app;
  s.channel = std::make_shared<Channel>(runtime::io().get_executor());
  asio::co_spawn(s.channel->strand, run_loop(s.channel), asio::detached);
}

bool send(SyncCommand command) {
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
