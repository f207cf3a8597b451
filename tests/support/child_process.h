// A program that a test runs beside itself: a peer server, a helper daemon,
// the program under test. Every test launcher is built on this one class.
//
//   ChildProcess p;
//   auto ok = p.spawn({"moto_server", "-p", port}, {.env = {"HOME=" + home}, .log = dir / "moto.log"});
//   if (ok) ok = p.wait_for_port(port, 60s);      // or wait_for_line("URL ", 20s)
//   if (!ok) FAIL() << ok.error();                // the sentence ends with the log's tail
//   ...                                           // the destructor stops and reaps it
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellora::test {

// How a child is started (a struct of its own: a nested one with member
// initializers cannot be a default argument in its class).
struct ChildOptions {
  // "NAME=value" sets NAME for the child, replacing the inherited value;
  // a bare "NAME" removes it.
  std::vector<std::string> env;
  // False: `env` is the child's whole environment, nothing is inherited.
  bool inherit_env = true;
  // The child's working folder; empty keeps the test's.
  std::filesystem::path dir;
  // Standard output and error are appended to this file. Empty: a
  // temporary file of this object's own, removed with it.
  std::filesystem::path log;
  // Given: standard input delivers these bytes, then end of file (keep it
  // small: it is written before spawn returns). Else /dev/null.
  std::optional<std::string> input;
};

class ChildProcess {
 public:
  using Options = ChildOptions;

  // How long stop() waits after SIGTERM before it sends SIGKILL.
  static constexpr std::chrono::milliseconds kStopGrace{10'000};

  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv (argv[0] looked up on PATH) in a process group of its own,
  // with no descriptors of the test but 0, 1 and 2. Stops a child this
  // object ran before. Fails when the program cannot be executed at all.
  // The child gets SIGTERM when the thread that spawned it ends (so a test
  // that crashes leaves nothing behind): spawn from the test's own thread or
  // another that outlives the child, never from a short-lived worker.
  std::expected<void, std::string> spawn(const std::vector<std::string>& argv,
                                         const Options& options = {});

  // Readiness. Each polls until its condition holds; it fails when the
  // child ends first or `limit` passes, with a sentence naming the program
  // and the tail of its log.
  std::expected<void, std::string> wait_for_port(std::uint16_t port,
                                                 std::chrono::milliseconds limit);
  // The first line the child wrote (to its log, since this spawn) that
  // starts with `prefix`, or that `match` accepts.
  std::expected<std::string, std::string> wait_for_line(std::string_view prefix,
                                                        std::chrono::milliseconds limit);
  std::expected<std::string, std::string> wait_for_line(
      const std::function<bool(std::string_view)>& match, std::chrono::milliseconds limit);
  std::expected<void, std::string> wait_until(const std::function<bool()>& ready,
                                              std::chrono::milliseconds limit,
                                              std::string_view what);

  // The exit code once the child has ended within `limit` (128 + the signal
  // when a signal ended it); the child is reaped then.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  bool running() { return pid_ > 0 && !wait_exit(std::chrono::milliseconds(0)); }
  // Sends `sig` to the child alone (not its group).
  bool signal(int sig) const;
  // SIGTERM to the child's group; SIGKILL when the child has not ended after
  // `grace`; reaps it, then kills whatever of its group is left. Does nothing
  // when nothing was spawned.
  void stop(std::chrono::milliseconds grace = kStopGrace);

  pid_t pid() const { return pid_; }
  const std::filesystem::path& log() const { return log_; }
  // What the child wrote since this spawn: the last `max` bytes.
  std::string log_tail(std::size_t max = 4000) const;

 private:
  std::expected<std::string, std::string> wait_for_line(
      const std::function<bool(std::string_view)>& match, std::chrono::milliseconds limit,
      std::string_view what);
  std::string failure(std::string_view why) const;

  pid_t pid_ = -1;
  std::optional<int> exit_;
  std::string program_;
  std::filesystem::path log_;
  bool own_log_ = false;
  std::uintmax_t log_start_ = 0;
};

// Runs a program to its end; its exit code, or -1 when it could not be run.
// Its output is dropped unless options.log names a file.
int run_program(const std::vector<std::string>& argv, ChildProcess::Options options = {});
// The same with `input` on its standard input.
int run_program(const std::vector<std::string>& argv, const std::string& input);
// The same, stopped after `limit` (then -1): a program that hangs fails the
// test instead of holding it.
int run_program(const std::vector<std::string>& argv, ChildProcess::Options options,
                std::chrono::milliseconds limit);

// Applies entries in the form of ChildProcess::Options::env ("NAME=value"
// sets, "NAME" removes) to the test's own environment. For a test program's
// set-up, before any thread of its own runs.
void set_own_env(const std::vector<std::string>& entries);

}  // namespace vellora::test
