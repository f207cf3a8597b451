/*
 * Runs a child process and talks to it over two pipes, one line out and one JSON line back.
 * start() sets up the pipes, environment and log, then spawns; ask() writes a request and collects
 * bytes in pending_ until a full line is there; stop() ends and reaps the child. A positive pid_
 * marks a running child, and ask() and stop() both test it first. Answers carry no request id, so
 * they pair with requests by order alone.
 */
#include "host_driver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace vellora::test {

std::expected<void, std::string> AccountHost::start(const std::vector<std::string>& env,
                                                    const std::filesystem::path& log) {
  stop();
  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
    return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) return std::unexpected("cannot open " + log.string());

  // The environment: this process's, with the given entries replacing theirs.
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    const auto name = kv.substr(0, kv.find('='));
    bool replaced = false;
    // An entry without '=' matches by its whole text, so "DISPLAY" drops the inherited variable
    // here and, being skipped below, leaves it unset in the child.
    for (const auto& mine : env)
      if (mine.substr(0, mine.find('=')) == name) replaced = true;
    if (!replaced) entries.emplace_back(kv);
  }
  for (const auto& mine : env)
    if (mine.find('=') != std::string::npos) entries.push_back(mine);
  std::vector<char*> envp;
  // These pointers refer into the strings of entries, which must not change until the spawn is
  // done.
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 stay open across exec, while the close-on-exec originals vanish from
  // the child.
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
  std::string program = VELLORA_ACCOUNT_HOST;
  char* argv[] = {program.data(), nullptr};
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  ::close(log_fd);
  if (rc != 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    // Keeps stop() and ask() from treating a failed spawn as a child.
    pid_ = -1;
    return std::unexpected(std::string("spawn: ") + std::strerror(rc));
  }
  in_ = to_child[1];
  out_ = from_child[0];
  return {};
}

void AccountHost::stop() {
  if (pid_ <= 0) return;
  const std::string quit = "quit\n";
  (void)!::write(in_, quit.data(), quit.size());
  ::close(in_);
  in_ = -1;
  int status = 0;
  bool gone = false;
  // 100 rounds of 50 ms give the child about five seconds before SIGKILL.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::waitpid(pid_, &status, WNOHANG) == pid_;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!gone) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  ::close(out_);
  out_ = -1;
  pid_ = -1;
  // Leftover bytes would otherwise be taken as the next child's first answer.
  pending_.clear();
}

nlohmann::json AccountHost::ask(const std::string& line, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return "not running";
  const std::string request = line + "\n";
  if (::write(in_, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
    return "cannot write the request";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Checked before reading, since one read may bring part of a line or more than one.
    if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string answer = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      auto parsed = nlohmann::json::parse(answer, nullptr, false);
      return parsed.is_discarded() ? nlohmann::json("not JSON: " + answer) : parsed;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "no answer to " + line;
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the deadline decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return "the host ended";
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace vellora::test
