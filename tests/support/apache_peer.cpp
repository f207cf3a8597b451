#include "support/apache_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace vellora::test {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kStopGrace{10'000};
constexpr std::chrono::milliseconds kStartLimit{20'000};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The test's environment with `extra` entries added or replacing theirs.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& x : extra)
      if (x.starts_with(name)) replaced = true;
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::string tail(const fs::path& file, std::size_t max = 3000) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return s.size() > max ? s.substr(s.size() - max) : s;
}

std::string make_temp_dir(const char* stem) {
  std::string tmpl = (fs::temp_directory_path() / stem).string() + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

void chown_tree(const fs::path& root, int uid, int gid) {
  (void)::lchown(root.c_str(), uid, gid);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec))
    (void)::lchown(it->path().c_str(), uid, gid);
}

}  // namespace

std::uint16_t pick_free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  auto a = loopback(0);
  std::uint16_t port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool port_accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  auto a = loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// --- PeerProcess -------------------------------------------------------------

std::expected<void, std::string> PeerProcess::spawn(const std::vector<std::string>& argv,
                                                    const std::vector<std::string>& extra_env,
                                                    const fs::path& log_file) {
  stop();
  // Everything the child needs is made before fork: between fork and exec
  // only async-signal-safe calls are allowed.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = environment_with(extra_env);
  auto c_args = c_strings(args);
  auto c_env = c_strings(env);
  const std::string log = log_file.string();
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // A test that crashes must not leave its server behind.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A blocked mask would survive exec and leave the server deaf to SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::getppid() != parent) ::_exit(127);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::close_range(3, ~0U, 0);
    ::execvpe(c_args[0], c_args.data(), c_env.data());
    ::_exit(127);
  }
  pid_ = pid;
  return {};
}

std::expected<void, std::string> PeerProcess::wait_for_port(std::uint16_t port,
                                                            std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (!running()) return std::unexpected("the server ended before it listened");
    if (port_accepts(port)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::unexpected("the server did not listen on port " + std::to_string(port));
}

bool PeerProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void PeerProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto until = std::chrono::steady_clock::now() + kStopGrace;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

int run_program(const std::vector<std::string>& argv, const std::string& input) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> args = argv;
  auto c_args = c_strings(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, c_args[0], &actions, nullptr, c_args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[0]);
  if (rc != 0) {
    ::close(pipe_fds[1]);
    return -1;
  }
  std::size_t off = 0;
  while (off < input.size()) {
    ssize_t n = ::write(pipe_fds[1], input.data() + off, input.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::close(pipe_fds[1]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// --- ApachePeer --------------------------------------------------------------

ApachePeer::ApachePeer() = default;

ApachePeer::~ApachePeer() {
  stop();
  if (!state_.empty()) {
    std::error_code ec;
    fs::remove_all(state_, ec);
  }
}

std::string ApachePeer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + kPath; }

std::string ApachePeer::error_log() const { return tail(state_ / "error.log"); }

void ApachePeer::hand_over(const fs::path& path) const {
  if (run_uid_ >= 0) chown_tree(path, run_uid_, run_gid_);
}

void ApachePeer::stop() { process_.stop(); }

std::expected<std::string, std::string> ApachePeer::start(const fs::path& root,
                                                          const std::string& user,
                                                          const std::string& password) {
  stop();
  if (state_.empty()) state_ = make_temp_dir("vellora-apache");
  if (state_.empty()) return std::unexpected("cannot make the server's folder");
  std::error_code ec;
  const fs::path served = fs::absolute(root, ec);
  if (!fs::is_directory(served, ec)) return std::unexpected(served.string() + " is not a folder");
  fs::create_directories(state_ / "lock", ec);
  fs::create_directories(state_ / "run", ec);

  // apache refuses to serve as root: its workers then run as www-data, which
  // must be able to reach and change the served tree and its lock database.
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam("www-data");
    if (pw == nullptr) pw = ::getpwnam("nobody");
    if (pw == nullptr) return std::unexpected("no unprivileged user to run apache as");
    run_uid_ = static_cast<int>(pw->pw_uid);
    run_gid_ = static_cast<int>(pw->pw_gid);
    for (fs::path p = served.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0)
        ::chmod(p.c_str(), (st.st_mode & 07777) | S_IXOTH);
    }
    ::chmod(state_.c_str(), 0711);
    chown_tree(state_ / "lock", run_uid_, run_gid_);
    chown_tree(state_ / "run", run_uid_, run_gid_);
    hand_over(served);
  }

  std::string access;
  if (!user.empty()) {
    const fs::path htpasswd = state_ / "htpasswd";
    fs::remove(htpasswd, ec);
    // The password goes through standard input, not the command line.
    if (run_program({"htpasswd", "-c", "-i", "-B", htpasswd.string(), user}, password) != 0)
      return std::unexpected("htpasswd failed");
    if (run_uid_ >= 0) (void)::chown(htpasswd.c_str(), run_uid_, run_gid_);
    access =
        "  AuthType Basic\n  AuthName \"vellora-test\"\n  AuthBasicProvider file\n"
        "  AuthUserFile \"" +
        htpasswd.string() + "\"\n  Require valid-user\n";
  } else {
    access = "  Require all granted\n";
  }

  std::string last_error;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = pick_free_port();
    if (port_ == 0) return std::unexpected("no free port");
    const std::string m = "/usr/lib/apache2/modules/";
    std::string conf;
    conf += "ServerRoot \"" + state_.string() + "\"\n";
    conf += "ServerName 127.0.0.1\n";
    conf += "Listen 127.0.0.1:" + std::to_string(port_) + "\n";
    conf += "PidFile \"" + (state_ / "apache2.pid").string() + "\"\n";
    conf += "ErrorLog \"" + (state_ / "error.log").string() + "\"\n";
    conf += "LogLevel warn\n";
    conf += "DefaultRuntimeDir \"" + (state_ / "run").string() + "\"\n";
    for (const char* mod : {"mpm_event", "authz_core", "authz_user", "authn_core", "authn_file",
                            "auth_basic", "alias", "dav", "dav_fs"})
      conf += std::string("LoadModule ") + mod + "_module " + m + "mod_" + mod + ".so\n";
    if (run_uid_ >= 0) {
      conf += "User #" + std::to_string(run_uid_) + "\n";
      conf += "Group #" + std::to_string(run_gid_) + "\n";
    }
    conf += "StartServers 1\nServerLimit 2\nThreadsPerChild 16\nMaxRequestWorkers 32\n";
    conf += "MinSpareThreads 4\nMaxSpareThreads 32\n";
    conf += "Timeout 600\nKeepAlive On\nLimitRequestBody 0\n";
    conf += "DocumentRoot \"" + (state_ / "run").string() + "\"\n";
    conf += "DavLockDB \"" + (state_ / "lock" / "DavLock").string() + "\"\n";
    conf += std::string("Alias ") + kPath + " \"" + served.string() + "\"\n";
    conf += "<Directory \"" + served.string() + "\">\n  DAV On\n  AllowOverride None\n" + access +
            "</Directory>\n";
    const fs::path conf_file = state_ / "apache2.conf";
    {
      std::ofstream out(conf_file, std::ios::trunc);
      out << conf;
    }
    auto spawned = process_.spawn({"/usr/sbin/apache2", "-f", conf_file.string(), "-DFOREGROUND"},
                                  {"LANG=C"}, state_ / "stderr.log");
    if (!spawned) return std::unexpected(spawned.error());
    auto up = process_.wait_for_port(port_, kStartLimit);
    if (up) return url();
    process_.stop();
    last_error = up.error() + "\n" + tail(state_ / "stderr.log") + tail(state_ / "error.log");
    // Someone took the port between our pick and apache's bind: pick again.
    if (last_error.find("Address already in use") == std::string::npos) break;
  }
  return std::unexpected(last_error);
}

}  // namespace vellora::test
