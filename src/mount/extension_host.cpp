#include "src/mount/extension_host.h"

#include <csignal>
#include <mutex>
#include <string>
#include <vector>

#include "platform/background_process.h"
#include "src/appgroup/host_lock.h"
#include "src/config/config.h"
#include "src/base/util.h"

namespace vellora::mount {

namespace fs = std::filesystem;

namespace {

// A log above this size is set aside (one older log kept) at the next start.
constexpr std::uintmax_t kLogLimit = 1 << 20;

struct HostState {
  std::mutex mu;
  std::optional<fs::path> program;  // a test's
  pid_t started = 0;                // the last host started here
  bool failure_logged = false;
};

HostState& host_state() {
  static auto* s = new HostState;  // used by exit handling
  return *s;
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

fs::path extension_host_program() {
  {
    auto& s = host_state();
    std::lock_guard lock(s.mu);
    if (s.program) return *s.program;
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::path() : self.parent_path()) / kHostProgramName;
}

void set_extension_host_program_for_test(std::optional<fs::path> program) {
  auto& s = host_state();
  std::lock_guard lock(s.mu);
  s.program = std::move(program);
}

fs::path extension_host_log() { return config::data_dir() / "vellora-files.log"; }

void ensure_extension_host() {
  const fs::path program = extension_host_program();
  auto& s = host_state();
  std::lock_guard lock(s.mu);
  // The one started here may not have taken its lock yet.
  if (running_here(s.started) || appgroup::host_lock_holder()) return;
  const fs::path log = extension_host_log();
  rotate(log);
  auto started = platform::start_background(program, {}, log);
  if (!started) {
    if (!s.failure_logged) util::log("couldn't start vellora-files: " + started.error());
    s.failure_logged = true;
    return;
  }
  s.started = *started;
  s.failure_logged = false;
}

void stop_extension_host(std::chrono::milliseconds grace) {
  auto& s = host_state();
  std::lock_guard lock(s.mu);
  if (running_here(s.started)) end_process(s.started, running_here, grace);
  // One that this process did not start (an earlier run's) goes too.
  if (auto holder = appgroup::host_lock_holder()) end_process(*holder, holds_lock, grace);
}

}  // namespace vellora::mount
