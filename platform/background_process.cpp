/*
 * Starts helper processes with posix_spawn and watches them until they end. start_background opens
 * the log, prepares the child's descriptors, process group and signal state, spawns it, and hands
 * its pid to a detached thread that blocks in waitpid. That thread and background_running share
 * one mutex-guarded set of pids: an entry goes in at the spawn and comes out after the reaping.
 * ProcessHandle is independent of the set and works through a pidfd alone.
 */
#include "platform/background_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "src/base/unique_fd.h"
#include "src/base/util.h"

extern char** environ;

namespace vellora::platform {

namespace {

struct Children {
  std::mutex mu;
  std::set<pid_t> running;
};

Children& children() {
  static auto* c = new Children;  // reapers may still finish during exit
  return *c;
}

// posix_spawn's own objects, destroyed on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::expected<pid_t, std::string> start_background(const std::filesystem::path& program,
                                                   const std::vector<std::string>& args,
                                                   const std::filesystem::path& log) {
  const std::string out = log.empty() ? std::string("/dev/null") : log.string();
  UniqueFd log_fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!log_fd) return std::unexpected(out + ": " + util::os_error(errno));

  SpawnSetup s;
  // The child carries these actions out in the order they are added: the log must be duplicated
  // onto 1 and 2 before everything from 3 up is closed, since log_fd itself is normally among
  // those. The copies made by dup2 lack the close-on-exec flag, so they outlive the exec.
  posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&s.actions, log_fd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&s.actions, log_fd.get(), STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);

  // A group of its own: signals meant for the application's group (a
  // terminal's ^C) do not reach it. Blocked and ignored signals of this
  // process are not passed on.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2})
    sigaddset(&defaults, sig);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);
  // 0 makes the child's own pid its group id.
  posix_spawnattr_setpgroup(&s.attr, 0);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);

  std::string path = program.string();
  // argv needs writable, null-terminated strings; its pointers lead into path and copies, so
  // neither may change or go away before posix_spawn returns.
  std::vector<std::string> copies(args);
  std::vector<char*> argv;
  argv.push_back(path.data());
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  auto& c = children();
  // Registered before the reaper can run, so it is never left behind.
  std::lock_guard lock(c.mu);
  if (int rc = posix_spawn(&pid, path.c_str(), &s.actions, &s.attr, argv.data(), environ); rc != 0)
    return std::unexpected(path + ": " + util::os_error(rc));
  c.running.insert(pid);
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      // The lock is taken only after the wait, or background_running would block for the child's
      // whole life.
      auto& cs = children();
      std::lock_guard l(cs.mu);
      cs.running.erase(pid);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to reap it: it stays a zombie once it ends, and counts as
    // running until this process ends.
  }
  return pid;
}

bool background_running(pid_t pid) {
  auto& c = children();
  std::lock_guard lock(c.mu);
  return c.running.contains(pid);
}

std::optional<ProcessHandle> ProcessHandle::open(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return std::nullopt;
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return ProcessHandle(static_cast<int>(fd), pid);
}

// The source is left with -1, so its destructor closes nothing; its pid_ stays readable.
ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pid_(other.pid_) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    pid_ = other.pid_;
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) ::close(fd_);
}

// Reaches the one process, not its group, even when it leads one.
bool ProcessHandle::signal(int sig) const {
  return ::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) == 0;
}

bool ProcessHandle::wait_exit(std::chrono::milliseconds wait) const {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // The time left is worked out anew after an interruption: with a wait of 500 ms and a signal
    // at 200 ms, the next poll gets 300. A passed deadline is raised to 0, because a negative
    // timeout would make poll wait forever.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace vellora::platform
