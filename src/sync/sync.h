// The sync service's command channel and loop. setup starts it once; the
// commands and the window events tell it what happened. The passes against
// the sync server come with the account work; until then a pass is a hook
// that does nothing, and the loop only takes its commands and keeps time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace vellora::platform {
class App;
}

namespace vellora::sync {

enum class SyncCommand : std::uint8_t {
  SyncNow = 0,
  ConnectionsChanged = 1,  // sent by save_connection after the save
  WindowFocused = 2,       // sent when the window gains focus
};

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kPeriod{300};
inline constexpr std::chrono::seconds kFocusGap{60};

// Called once by setup: makes the unbounded channel, keeps its sender
// process-wide and starts the loop on the shared runtime. Later calls change
// nothing.
void start(platform::App* app);

// Non-blocking. False (and nothing sent) before start.
bool send(SyncCommand command);

// The loop's rules, apart from its timer and channel.
class Loop {
 public:
  // pass: one sync pass (runs on the loop, may block the loop only).
  explicit Loop(std::function<void()> pass = {}) : pass_(std::move(pass)) {}

  // A command taken from the channel at `now`.
  void on_command(SyncCommand command, Clock::time_point now);
  // The period's timer fired at `now`.
  void on_timer(Clock::time_point now);

  std::optional<Clock::time_point> last_pass_start() const { return last_pass_; }
  std::uint64_t passes() const { return passes_; }

 private:
  void run_pass(Clock::time_point now);

  std::function<void()> pass_;
  std::optional<Clock::time_point> last_pass_;
  std::uint64_t passes_ = 0;
};

}  // namespace vellora::sync
