// The vellora-files program: run under a temporary HOME, it serves the
// connected domains of the registry it finds there, follows changes of the
// registry, refuses to run twice for one user, and stops cleanly on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "support/fake_fp_host.h"
#include "support/temp_env.h"

namespace vellora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

platform::DomainRecord domain(std::string id, std::string name, bool connected) {
  platform::DomainRecord r;
  r.identifier = std::move(id);
  r.display_name = std::move(name);
  r.connected = connected;
  return r;
}

// Runs the program with its output appended to `log`; the caller reaps it.
pid_t start(const std::vector<std::string>& args, const fs::path& log) {
  std::vector<std::string> argv_text{VELLORA_FILES_BIN};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log_path = log.string();
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

int exit_code(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Until the log holds `text` (false when the program ended first or a
// generous limit passed).
bool log_shows(const fs::path& log, const std::string& text, pid_t pid) {
  for (int i = 0; i < 6000; ++i) {
    if (read_file(log).find(text) != std::string::npos) return true;
    if (::waitpid(pid, nullptr, WNOHANG) == pid)
      return read_file(log).find(text) != std::string::npos;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(VelloraFiles, ServesTheRegistrysDomainsUntilStopped) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  const fs::path group = home.path() / "Library" / "Group Containers" / "K3M9QX7T2R.net.vellora";
  write_registry(group, {domain("c1", "Work", true), domain("c2", "Off", false)});
  const fs::path log = home.path() / "files.log";

  pid_t pid = start({}, log);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(log_shows(log, "serving \"Work\" (c1)", pid)) << read_file(log);
  EXPECT_EQ(read_file(log).find("(c2)"), std::string::npos);

  // One per user: a second one refuses to start.
  const fs::path second_log = home.path() / "second.log";
  EXPECT_EQ(exit_code(start({}, second_log)), 1);
  EXPECT_NE(read_file(second_log).find("already running"), std::string::npos);

  // The application connects c2 and disconnects c1.
  write_registry(group, {domain("c1", "Work", false), domain("c2", "Off", true)});
  ASSERT_TRUE(log_shows(log, "serving \"Off\" (c2)", pid)) << read_file(log);
  ASSERT_TRUE(log_shows(log, "stopped serving c1", pid)) << read_file(log);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(exit_code(pid), 0);
  EXPECT_NE(read_file(log).find("stopped serving c2"), std::string::npos) << read_file(log);
}

TEST(VelloraFiles, Arguments) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"--help"}, 0}, {{"--version"}, 0}, {{"--bogus"}, 2}};
  for (const auto& [args, code] : cases) {
    SCOPED_TRACE(args[0]);
    EXPECT_EQ(exit_code(start(args, home.path() / "args.log")), code);
  }
}

}  // namespace
}  // namespace vellora::test
