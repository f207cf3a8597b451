#include "src/mount/extension_host.h"

#include <csignal>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/background_process.h"
#include "src/appgroup/host_lock.h"
#include "src/config/config.h"
#include "src/base/util.h"
#include "src/mount/host_watch.h"

namespace vellora::mount {

namespace fs = std::filesystem;

namespace {

// A log above this size is set aside (one older log kept) at the next start.
constexpr std::uintmax_t kLogLimit = 1 << 20;

// A host that keeps ending is not started again more often than this.
constexpr int kRestartsPerWindow = 3;
constexpr std::chrono::seconds kRestartWindow{60};

struct HostState {
  std::mutex mu;
  std::optional<fs::path> program;  // a test's
  pid_t started = 0;                // the last host started here
  bool failure_logged = false;
  std::deque<std::chrono::steady_clock::time_point> restarts;  // within the window
  HostEndHandling handling;
};

HostState& host_state() {
  static auto* s = new HostState;  // used by exit handling
  return *s;
}

void host_ended(pid_t pid);

HostWatch& host_watch() {
  static auto* w = new HostWatch(host_ended);  // its thread may still run during exit
  return *w;
}

bool running_here(pid_t pid) { return pid > 0 && platform::background_running(pid); }

void rotate(const fs::path& log) {
  std::error_code ec;
  if (fs::file_size(log, ec) < kLogLimit || ec) return;
  fs::rename(log, fs::path(log).concat(".old"), ec);
}

// SIGTERM, then SIGKILL after the grace, through a handle that stays on the
// one process; still_ours is asked once the handle is held, so a process id
// reused in between is left alone.
void end_process(pid_t pid, bool (*still_ours)(pid_t), std::chrono::milliseconds grace) {
  auto handle = platform::ProcessHandle::open(pid);
  if (!handle || !still_ours(pid)) return;
  if (!handle->signal(SIGTERM)) return;
  if (handle->wait_exit(grace)) return;
  util::log("vellora-files did not stop; killing it");
  if (handle->signal(SIGKILL)) (void)handle->wait_exit(grace);
}

bool holds_lock(pid_t pid) { return appgroup::host_lock_holder() == pid; }

}  // namespace

namespace {

fs::path extension_host_program_locked(const HostState& s) {
  if (s.program) return *s.program;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::path() : self.parent_path()) / kHostProgramName;
}

}  // namespace

fs::path extension_host_program() {
  auto& s = host_state();
  std::lock_guard lock(s.mu);
  return extension_host_program_locked(s);
}

void set_extension_host_program_for_test(std::optional<fs::path> program) {
  auto& s = host_state();
  std::lock_guard lock(s.mu);
  s.program = std::move(program);
}

fs::path extension_host_log() { return config::data_dir() / "vellora-files.log"; }

namespace {

// Under the state's lock: whether a host runs now (followed from here on),
// else one started.
bool start_locked(HostState& s) {
  // The one started here may not have taken its lock yet.
  if (running_here(s.started)) return true;
  if (auto holder = appgroup::host_lock_holder()) {
    host_watch().follow(*holder);
    return true;
  }
  const fs::path log = extension_host_log();
  rotate(log);
  auto started = platform::start_background(extension_host_program_locked(s), {}, log);
  if (!started) {
    if (!s.failure_logged) util::log("couldn't start vellora-files: " + started.error());
    s.failure_logged = true;
    return false;
  }
  s.started = *started;
  s.failure_logged = false;
  host_watch().follow(*started);
  return true;
}

// A host that ended without being asked to: started again while drives need
// it, unless it keeps ending.
void host_ended(pid_t pid) {
  auto& s = host_state();
  std::function<void()> given_up;
  {
    std::lock_guard lock(s.mu);
    if (s.started == pid) s.started = 0;
    if (!s.handling.wanted || !s.handling.wanted()) return;
    const auto now = std::chrono::steady_clock::now();
    while (!s.restarts.empty() && now - s.restarts.front() > kRestartWindow) s.restarts.pop_front();
    if (static_cast<int>(s.restarts.size()) < kRestartsPerWindow) {
      s.restarts.push_back(now);
      util::log("vellora-files ended; starting it again");
      if (start_locked(s)) return;
    } else {
      util::log("vellora-files keeps ending; it is started again at the next mount");
    }
    given_up = s.handling.given_up;
  }
  if (given_up) given_up();
}

}  // namespace

void set_host_end_handling(HostEndHandling handling) {
  auto& s = host_state();
  std::lock_guard lock(s.mu);
  s.handling = std::move(handling);
}

void ensure_extension_host() {
  auto& s = host_state();
  std::lock_guard lock(s.mu);
  // Asked for by a mount: a host that kept ending gets a new chance.
  s.restarts.clear();
  start_locked(s);
}

void stop_extension_host(std::chrono::milliseconds grace) {
  auto& s = host_state();
  std::lock_guard lock(s.mu);
  host_watch().stand_down();
  if (running_here(s.started)) end_process(s.started, running_here, grace);
  // One that this process did not start (an earlier run's) goes too.
  if (auto holder = appgroup::host_lock_holder()) end_process(*holder, holds_lock, grace);
}

}  // namespace vellora::mount
