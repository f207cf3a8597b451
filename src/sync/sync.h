// The sync service: the vault exchange with the sync server, the pass that
// runs one and tells the page, and the loop that decides when. setup starts
// the loop once; the commands and the window events tell it what happened.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/base/util.h"
#include "src/sync/sync_error.h"

namespace vellora::platform {
class App;
}

namespace vellora::sync {

enum class SyncCommand : std::uint8_t {
  SyncNow = 0,             // a new sign-in was stored
  ConnectionsChanged = 1,  // a connection was saved or deleted, a token stored
  WindowFocused = 2,       // the window gained focus
};

// --- the exchange -------------------------------------------------------------

inline constexpr std::string_view kNotSignedIn = "Sign in to sync your connections.";
inline constexpr std::string_view kConflict =
    "Your connections changed on another Mac at the same time. Vellora will try again shortly.";
inline constexpr int kMaxUploads = 3;

struct SyncOutcome {
  std::vector<std::string> removed;  // local connections deleted elsewhere, in merge order
  bool changed = false;              // some merge changed this machine's data
};

// The wall clock of the exchange (the merge's "now" and last_sync).
using WallClock = std::function<util::SystemTime()>;

// One vault exchange: fetch, merge and write here, upload while the server
// is behind (at most three times), record the version and time in the saved
// account, and set the last sync error. Blocks (network, keychain, files):
// run it on the blocking pool. Holds the account operation lock throughout.
SyncResult<SyncOutcome> sync_vault(const WallClock& now = {});

// --- the pass -----------------------------------------------------------------

// The mounted drives, as the mount layer (above this one) provides them.
struct Drives {
  std::function<std::vector<std::string>()> mounted_ids;
  std::function<void(const std::string& id)> unmount;  // blocks until the drive is down
};

// One exchange, then the drives of removed connections taken down, then
// "sync-changed" (when this machine's data changed) and always
// "account-changed", both with the payload null. Blocking.
SyncResult<SyncOutcome> run_pass(platform::App* app, const Drives& drives);
// The same with the application and drives given to start (none before).
SyncResult<SyncOutcome> run_pass();

// --- the loop -----------------------------------------------------------------

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kPeriod{300};
inline constexpr std::chrono::seconds kQuiet{2};
inline constexpr std::chrono::seconds kFocusGap{60};

// When the loop passes, apart from its channel and timer: fed the commands
// and wake-ups at the readings of a monotonic clock.
class LoopRules {
 public:
  explicit LoopRules(Clock::time_point start) : deadline_(start + kPeriod) {}

  // When the loop wants to be woken without a command.
  Clock::time_point wake_at() const { return quiet_until_ ? *quiet_until_ : deadline_; }
  // True: attempt a pass now.
  bool on_command(SyncCommand command, Clock::time_point now);
  bool on_wake(Clock::time_point now);
  // A pass attempt began at now; account_found: the pass runs.
  void attempt(Clock::time_point now, bool account_found);

  Clock::time_point deadline() const { return deadline_; }
  std::optional<Clock::time_point> last_pass() const { return last_pass_; }

 private:
  Clock::time_point deadline_;
  std::optional<Clock::time_point> quiet_until_;
  std::optional<Clock::time_point> last_pass_;
};

// Called once by setup: makes the unbounded channel, keeps its sender
// process-wide and starts the loop on the shared runtime. Later calls change
// nothing.
void start(platform::App* app, Drives drives);

// Non-blocking, any thread. False (and nothing sent) before start.
bool notify(SyncCommand command);

}  // namespace vellora::sync
