#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "support/ports.h"

extern char** environ;

namespace vellora::test {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::milliseconds kPoll{5};

// Whether a process other than a zombie is still in group `group`. A member
// that is still exiting may hold sockets open (a listener, a connection); a
// zombie has closed them all.
bool group_has_live_members(pid_t group) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // pid (comm) state ppid pgrp ...: comm may hold spaces, so read after ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == group && state != 'Z' && state != 'X') return true;
  }
  return false;
}

std::string name_of(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

// The child's environment: the test's own (unless told otherwise) with the
// options' entries set or removed.
std::vector<std::string> environment(const ChildProcess::Options& o) {
  std::vector<std::string> env;
  if (o.inherit_env) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      const std::string name = name_of(entry);
      bool replaced = false;
      for (const auto& x : o.env) replaced = replaced || name_of(x) == name;
      if (!replaced) env.emplace_back(entry);
    }
  }
  for (const auto& x : o.env)
    if (x.find('=') != std::string::npos) env.push_back(x);
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::uintmax_t size_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

}  // namespace

ChildProcess::~ChildProcess() {
  stop();
  if (own_log_) {
    std::error_code ec;
    fs::remove(log_, ec);
  }
}

std::expected<void, std::string> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                     const Options& options) {
  stop();
  if (argv.empty()) return std::unexpected("nothing to run");
  program_ = argv[0];
  exit_.reset();
  if (!options.log.empty()) {
    if (own_log_) {
      std::error_code ec;
      fs::remove(log_, ec);
      own_log_ = false;
    }
    log_ = options.log;
  } else if (!own_log_) {
    std::string tmpl = (fs::temp_directory_path() / "vellora-child-XXXXXX").string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return std::unexpected(std::string("cannot make a log file: ") + std::strerror(errno));
    ::close(fd);
    log_ = tmpl;
    own_log_ = true;
  }
  log_start_ = size_of(log_);

  // Everything the child needs is made before fork: between fork and exec
  // only async-signal-safe calls are allowed.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = environment(options);
  auto c_args = c_strings(args);
  auto c_env = c_strings(env);
  const std::string log = log_.string();
  const std::string dir = options.dir.string();

  // Standard input from a socket, so that writing to a child that does not
  // read raises no SIGPIPE in the test.
  int in_fds[2] = {-1, -1};
  if (options.input &&
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_fds) != 0)
    return std::unexpected(std::string("socketpair: ") + std::strerror(errno));
  // The child reports a failed exec through this pipe; it closes unread
  // when exec succeeds.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    for (int fd : in_fds)
      if (fd >= 0) ::close(fd);
    return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  }

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto die = [&](int err) {
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(127);
    };
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    // A blocked mask or an ignored signal would survive exec and leave the
    // child deaf to being stopped.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) ::signal(sig, SIG_DFL);
    int in = options.input ? in_fds[1] : ::open("/dev/null", O_RDONLY);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in < 0 || out < 0) die(errno);
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) die(errno);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) die(errno);
    // Only the report pipe (closed by exec) stays open past this point.
    if (report[1] > 3) ::close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
    ::close_range(static_cast<unsigned>(report[1]) + 1, ~0U, 0);
    ::execvpe(c_args[0], c_args.data(), c_env.data());
    die(errno);
  }
  ::close(report[1]);
  if (in_fds[1] >= 0) ::close(in_fds[1]);
  if (pid < 0) {
    int err = errno;
    ::close(report[0]);
    if (in_fds[0] >= 0) ::close(in_fds[0]);
    return std::unexpected(std::string("fork: ") + std::strerror(err));
  }
  ::setpgid(pid, pid);  // also here, so that it holds before spawn returns
  pid_ = pid;

  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    if (in_fds[0] >= 0) ::close(in_fds[0]);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return std::unexpected("cannot run " + program_ + ": " + std::strerror(err));
  }
  if (options.input) {
    const std::string& input = *options.input;
    std::size_t off = 0;
    while (off < input.size()) {
      ssize_t w = ::send(in_fds[0], input.data() + off, input.size() - off, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      off += static_cast<std::size_t>(w);
    }
    ::close(in_fds[0]);
  }
  return {};
}

std::string ChildProcess::failure(std::string_view why) const {
  std::string s = program_ + " " + std::string(why);
  std::string tail = log_tail();
  if (!tail.empty()) s += "; its output ends:\n" + tail;
  return s;
}

std::expected<void, std::string> ChildProcess::wait_until(const std::function<bool()>& ready,
                                                          std::chrono::milliseconds limit,
                                                          std::string_view what) {
  const auto until = Clock::now() + limit;
  for (;;) {
    if (ready()) return {};
    if (!running()) {
      if (ready()) return {};
      return std::unexpected(failure(exit_ ? "ended (status " + std::to_string(*exit_) + ") before " +
                                                 std::string(what)
                                           : "was not started before " + std::string(what)));
    }
    if (Clock::now() >= until)
      return std::unexpected(
          failure("did not get to " + std::string(what) + " within " +
                  std::to_string(limit.count()) + " ms"));
    std::this_thread::sleep_for(kPoll);
  }
}

std::expected<void, std::string> ChildProcess::wait_for_port(std::uint16_t port,
                                                             std::chrono::milliseconds limit) {
  return wait_until([port] { return port_accepts(port); }, limit,
                    "listening on 127.0.0.1:" + std::to_string(port));
}

std::expected<std::string, std::string> ChildProcess::wait_for_line(
    std::string_view prefix, std::chrono::milliseconds limit) {
  const std::string p(prefix);
  return wait_for_line([&p](std::string_view line) { return line.starts_with(p); }, limit,
                       "writing a line that starts with \"" + p + "\"");
}

std::expected<std::string, std::string> ChildProcess::wait_for_line(
    const std::function<bool(std::string_view)>& match, std::chrono::milliseconds limit) {
  return wait_for_line(match, limit, "writing the awaited line");
}

std::expected<std::string, std::string> ChildProcess::wait_for_line(
    const std::function<bool(std::string_view)>& match, std::chrono::milliseconds limit,
    std::string_view what) {
  std::string found;
  std::uintmax_t offset = log_start_;
  std::string partial;  // read but not yet a whole line
  auto scan = [&] {
    std::ifstream in(log_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    offset += chunk.size();
    partial += chunk;
    std::size_t start = 0;
    for (std::size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(partial.data() + start, nl - start);
      if (match(line)) {
        found = std::string(line);
        return true;
      }
    }
    partial.erase(0, start);
    return false;
  };
  auto ok = wait_until(scan, limit, what);
  if (!ok) return std::unexpected(ok.error());
  return found;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
  if (exit_ || pid_ <= 0) return exit_;
  const auto until = Clock::now() + limit;
  for (;;) {
    // Not reaped yet (WNOWAIT): while it is a zombie its number cannot be
    // given to another process, so that stop() can still signal its group.
    siginfo_t info{};
    int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == pid_) {
      exit_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
      return exit_;
    }
    if (r < 0 && errno != EINTR) {
      exit_ = -1;  // not ours to wait for
      return exit_;
    }
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(kPoll);
  }
}

bool ChildProcess::signal(int sig) const { return pid_ > 0 && !exit_ && ::kill(pid_, sig) == 0; }

void ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  if (!exit_) {
    ::kill(-pid_, SIGTERM);
    if (!wait_exit(grace)) {
      ::kill(-pid_, SIGKILL);
      wait_exit(std::chrono::hours(24));
    }
  }
  // Whatever it started in its group goes with it, then it is reaped. The
  // group's members are waited for: one still exiting can keep the port
  // listening, so a restarted server would fail to bind while the readiness
  // probe reached the dying one.
  ::kill(-pid_, SIGKILL);
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (group_has_live_members(pid_) && Clock::now() < until) std::this_thread::sleep_for(kPoll);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::string ChildProcess::log_tail(std::size_t max) const {
  if (log_.empty()) return {};
  std::ifstream in(log_, std::ios::binary);
  const std::uintmax_t size = size_of(log_);
  std::uintmax_t from = log_start_;
  if (size > from + max) from = size - max;
  in.seekg(static_cast<std::streamoff>(from));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int run_program(const std::vector<std::string>& argv, ChildProcess::Options options) {
  return run_program(argv, std::move(options), std::chrono::hours(24));
}

int run_program(const std::vector<std::string>& argv, ChildProcess::Options options,
                std::chrono::milliseconds limit) {
  if (options.log.empty()) options.log = "/dev/null";
  ChildProcess p;
  if (!p.spawn(argv, options)) return -1;
  auto code = p.wait_exit(limit);
  if (!code) p.stop();
  return code.value_or(-1);
}

int run_program(const std::vector<std::string>& argv, const std::string& input) {
  return run_program(argv, ChildProcess::Options{.input = input});
}

void set_own_env(const std::vector<std::string>& entries) {
  for (const auto& e : entries) {
    auto eq = e.find('=');
    if (eq == std::string::npos)
      ::unsetenv(e.c_str());
    else
      ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
}

}  // namespace vellora::test
