/*
 * Runs two FTP servers as child processes for tests: vsftpd under a generated configuration, and a
 * Python script that is passed a fault to play. Starting either one first stops its previous
 * process and keeps its files in a temporary folder made on first use. The commands a server
 * received are read back from a log in that folder, so they can still be read after stop().
 */
#include "support/ftp_peer.h"

#include <unistd.h>

#include <fstream>
#include <set>

#include "support/http_fake_server.h"
#include "support/ports.h"

namespace vellora::test {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kStartLimit{20};

// A file that cannot be opened gives an empty list, so a log not yet written reads as no commands.
std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

}  // namespace

// --- VsftpdPeer --------------------------------------------------------------

void VsftpdPeer::stop() { process_.stop(); }

void VsftpdPeer::hand_over(const fs::path& path) const { user_.hand_over(path); }

std::vector<std::string> VsftpdPeer::commands() const {
  if (!state_) return {};
  // Lines read "... [pid N] CONNECT: Client ..." and "... [pid N] [ftp] FTP
  // command: Client "127.0.0.1", "LIST /x"". A connection that sent no command
  // (the start-up probe of the port) is left out.
  struct Line {
    std::string pid, text;
  };
  // CONNECT is logged before a connection's first command, so whether to keep it is known only
  // once the whole log is read. Lines are therefore collected first and filtered by pid
  // afterwards, in log order.
  std::vector<Line> lines;
  std::set<std::string> talked;
  const std::string marker = "FTP command: Client \"127.0.0.1\", \"";
  for (const auto& line : lines_of(state_->path() / "vsftpd.log")) {
    auto p = line.find("[pid ");
    if (p == std::string::npos) continue;
    // With "[pid 42]" at p = 10, the number starts at 15 and the bracket is at 17, so 17 - 10 - 5
    // = 2 characters are taken.
    std::string pid = line.substr(p + 5, line.find(']', p) - p - 5);
    if (line.find("] CONNECT: Client") != std::string::npos) {
      lines.push_back({pid, "CONNECT"});
    } else if (auto at = line.find(marker); at != std::string::npos && line.ends_with('"')) {
      // The marker ends with the opening quote and the final - 1 drops the closing one: the rest
      // LIST /x" has 8 characters, of which 7 are kept.
      lines.push_back({pid, line.substr(at + marker.size(), line.size() - at - marker.size() - 1)});
      talked.insert(pid);
    }
  }
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (talked.contains(l.pid)) out.push_back(l.text);
  return out;
}

std::expected<std::uint16_t, std::string> VsftpdPeer::start(const fs::path& root) {
  stop();
  if (!state_) state_ = std::make_unique<TempDir>();
  std::error_code ec;
  root_ = fs::absolute(root, ec);
  if (!fs::is_directory(root_, ec)) return std::unexpected(root_.string() + " is not a folder");
  auto user = ServerUser::pick({"nobody"});
  if (!user) return std::unexpected(user.error());
  user_ = *user;
  user_.open_way_to(root_);
  user_.open_way_to(state_->path() / "x");
  user_.hand_over(state_->path());
  user_.hand_over(root_);
  // port_ is set before each attempt because launch() writes it into the configuration and waits
  // on it. The last value stays for restart().
  return start_on_free_port([&](std::uint16_t port) {
    port_ = port;
    return launch();
  });
}

// Needs an earlier start() that reached launch(), since it reuses that folder, root, user and
// port. No other port is tried, so clients can reconnect to the same address.
std::expected<void, std::string> VsftpdPeer::restart() {
  stop();
  return launch();
}

std::expected<void, std::string> VsftpdPeer::launch() {
  const fs::path conf = state_->path() / "vsftpd.conf";
  const fs::path log = state_->path() / "vsftpd.log";
  const fs::path out = state_->path() / "stderr.log";
  {
    std::ofstream c(conf, std::ios::trunc);
    c << "listen=YES\nlisten_ipv6=NO\nbackground=NO\n"
      << "listen_address=127.0.0.1\nlisten_port=" << port_ << "\n"
      // Passive ports are the kernel's choice: fixed ranges of servers that
      // run side by side could collide.
      << "pasv_enable=YES\npasv_address=127.0.0.1\n"
      << "seccomp_sandbox=NO\nrun_as_launching_user=YES\n"
      << "anonymous_enable=YES\nno_anon_password=YES\nlocal_enable=NO\n"
      << "anon_root=" << root_.string() << "\n"
      << "write_enable=YES\nanon_upload_enable=YES\nanon_mkdir_write_enable=YES\n"
      << "anon_other_write_enable=YES\nanon_world_readable_only=NO\nanon_umask=022\n"
      << "xferlog_enable=YES\nxferlog_std_format=NO\nlog_ftp_protocol=YES\n"
      << "vsftpd_log_file=" << log.string() << "\n";
  }
  { std::ofstream touch(log, std::ios::app); }
  // vsftpd reads only a configuration owned by the user it runs as.
  user_.hand_over(conf);
  // The log was opened for appending just above, so it exists by now and commands from before a
  // restart() remain in commands().
  user_.hand_over(log);
  // It writes its start-up failures ("500 OOPS: ...") to descriptor 0.
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" 0>>'" + out.string() + "'", "sh"};
  if (user_.switched())
    argv.insert(argv.end(), {"setpriv", "--reuid=" + std::to_string(user_.uid()),
                             "--regid=" + std::to_string(user_.gid()), "--clear-groups"});
  argv.emplace_back("/usr/sbin/vsftpd");
  argv.emplace_back(conf.string());
  auto up = process_.spawn(argv, {.env = {"LANG=C"}, .log = out});
  // A successful spawn does not mean the server is listening yet, so the port is awaited as well.
  if (up) up = process_.wait_for_port(port_, kStartLimit);
  if (!up) {
    process_.stop();
    // Its words for a port taken meanwhile, so that another port is tried.
    if (up.error().find("could not bind") != std::string::npos)
      return std::unexpected(up.error() + " (address already in use)");
  }
  return up;
}

// --- PyftpdPeer --------------------------------------------------------------

void PyftpdPeer::stop() { process_.stop(); }

std::vector<std::string> PyftpdPeer::commands() const {
  return state_ ? lines_of(state_->path() / "commands.log") : std::vector<std::string>{};
}

std::expected<std::uint16_t, std::string> PyftpdPeer::start(const fs::path& root, const std::string& user,
                                                            const std::string& password,
                                                            const std::string& fault) {
  stop();
  if (!state_) state_ = std::make_unique<TempDir>();
  const fs::path commands = state_->path() / "commands.log";
  std::error_code ec;
  // Each start begins with no command log, so commands() covers the latest run only, unlike
  // VsftpdPeer's.
  fs::remove(commands, ec);
  auto up = process_.spawn({"/usr/bin/python3", scripts_dir() + "/ftp_fault_server.py",
                            fs::absolute(root).string(), user, password, commands.string(), fault},
                           {.env = {"PYTHONDONTWRITEBYTECODE=1"}, .log = state_->path() / "server.log"});
  if (!up) return std::unexpected(up.error());
  // The script is given no port; it reports its own in a line such as "PORT 40021", from which
  // substr(5) leaves "40021".
  auto line = process_.wait_for_line("PORT ", kStartLimit);
  if (!line) {
    process_.stop();
    return std::unexpected(line.error());
  }
  port_ = static_cast<std::uint16_t>(std::stoi(line->substr(5)));
  return port_;
}

}  // namespace vellora::test
