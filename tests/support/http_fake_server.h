// Starts a helper server process (a Python script or a peer program) for a
// test and stops it by its PID at the end.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace vellora::test {

// The folder of the test scripts (VELLORA_TEST_SCRIPTS, else the build's
// compiled-in path).
inline std::string scripts_dir() {
  if (const char* d = std::getenv("VELLORA_TEST_SCRIPTS"); d && *d) return d;
#ifdef VELLORA_TEST_SCRIPTS
  return VELLORA_TEST_SCRIPTS;
#else
  return "tests/scripts";
#endif
}

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { stop(); }

  // Runs argv with the given extra environment; its standard output is
  // readable through read_line(). Standard error goes to err_path when given.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
             const std::string& err_path = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::setpgid(0, 0);  // its own group, so that its children go with it
      // Also gone when the test process dies without running its clean-up.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(fds[1], 1);
      if (!err_path.empty()) {
        int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) ::dup2(fd, 2);
      }
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
    return true;
  }

  // One line of the child's output, waiting at most `wait`.
  std::optional<std::string> read_line(std::chrono::milliseconds wait) {
    auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[4096];
      ssize_t n = ::read(out_, tmp, sizeof tmp);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      ::kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 50; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        ::usleep(100'000);
      }
      if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
      }
    }
    if (out_ >= 0) {
      ::close(out_);
      out_ = -1;
    }
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

// The scripted loopback server of tests/scripts/http_fake_server.py.
class FakeHttpServer {
 public:
  bool start() {
    if (!proc_.start({"python3", scripts_dir() + "/http_fake_server.py"}, {}, "/dev/null"))
      return false;
    auto line = proc_.read_line(std::chrono::seconds(20));
    if (!line || !line->starts_with("PORT ")) return false;
    port_ = std::stoi(line->substr(5));
    return true;
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }

 private:
  ChildProcess proc_;
  int port_ = 0;
};

}  // namespace vellora::test
