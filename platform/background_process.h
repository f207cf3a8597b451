// Helper processes the application starts and ends itself, as the system
// does for extensions: started without a shell in a process group of their
// own, their output appended to a log file, reaped when they end; and ended
// through a process handle, so a process id that was recycled meanwhile is
// never signalled.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vellora::platform {

// Starts program with exactly args (no shell, the environment of this
// process), standard input from /dev/null, standard output and error
// appended to log (created 0600; /dev/null when empty), no other
// descriptor, in a new process group. A thread of this process reaps it
// when it ends. The error is the system's description of the failure.
std::expected<pid_t, std::string> start_background(const std::filesystem::path& program,
                                                   const std::vector<std::string>& args,
                                                   const std::filesystem::path& log);

// Whether a process started by start_background has not ended yet (false
// for any other id).
bool background_running(pid_t pid);

// A handle on one running process (a pidfd).
class ProcessHandle {
 public:
  // None when the process is gone (or handles are not available).
  static std::optional<ProcessHandle> open(pid_t pid);
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  pid_t pid() const { return pid_; }
  // Readable (POLLIN) once the process has ended, for a poll of one's own.
  int native_handle() const { return fd_; }
  // False when the process has ended already.
  bool signal(int sig) const;
  // Until the process has ended or the wait is over; true when it ended.
  bool wait_exit(std::chrono::milliseconds wait) const;

 private:
  ProcessHandle(int fd, pid_t pid) : fd_(fd), pid_(pid) {}
  int fd_ = -1;
  pid_t pid_ = 0;
};

}  // namespace vellora::platform
