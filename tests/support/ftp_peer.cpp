#include "support/ftp_peer.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/http_fake_server.h"

namespace vellora::test {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kStartLimit{20};

std::string make_temp_dir(const char* stem) {
  std::string tmpl = (fs::temp_directory_path() / stem).string() + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::string whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void chown_tree(const fs::path& root, int uid, int gid) {
  (void)::lchown(root.c_str(), uid, gid);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it); it.increment(ec))
    (void)::lchown(it->path().c_str(), uid, gid);
}

// Lets another user pass through the folders above `path`.
void open_parents(const fs::path& path) {
  for (fs::path p = path.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0)
      ::chmod(p.c_str(), (st.st_mode & 07777) | S_IXOTH);
  }
}

}  // namespace

// --- VsftpdPeer --------------------------------------------------------------

VsftpdPeer::~VsftpdPeer() {
  stop();
  std::error_code ec;
  if (!state_.empty()) fs::remove_all(state_, ec);
}

void VsftpdPeer::stop() { process_.stop(); }

void VsftpdPeer::hand_over(const fs::path& path) const {
  if (run_uid_ >= 0) chown_tree(path, run_uid_, run_gid_);
}

std::vector<std::string> VsftpdPeer::commands() const {
  // Lines read "... [pid N] CONNECT: Client ..." and "... [pid N] [ftp] FTP
  // command: Client "127.0.0.1", "LIST /x"". A connection that sent no command
  // (the start-up probe of the port) is left out.
  struct Line {
    std::string pid, text;
  };
  std::vector<Line> lines;
  std::set<std::string> talked;
  const std::string marker = "FTP command: Client \"127.0.0.1\", \"";
  for (const auto& line : lines_of(state_ / "vsftpd.log")) {
    auto p = line.find("[pid ");
    if (p == std::string::npos) continue;
    std::string pid = line.substr(p + 5, line.find(']', p) - p - 5);
    if (line.find("] CONNECT: Client") != std::string::npos) {
      lines.push_back({pid, "CONNECT"});
    } else if (auto at = line.find(marker); at != std::string::npos && line.ends_with('"')) {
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
  if (state_.empty()) state_ = make_temp_dir("vellora-vsftpd");
  if (state_.empty()) return std::unexpected("cannot make the server's folder");
  std::error_code ec;
  root_ = fs::absolute(root, ec);
  if (!fs::is_directory(root_, ec)) return std::unexpected(root_.string() + " is not a folder");
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam("nobody");
    if (pw == nullptr) return std::unexpected("no user nobody to run vsftpd as");
    run_uid_ = static_cast<int>(pw->pw_uid);
    run_gid_ = static_cast<int>(pw->pw_gid);
    open_parents(root_);
    open_parents(state_ / "x");
    chown_tree(state_, run_uid_, run_gid_);
    hand_over(root_);
  }
  std::string last_error;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = pick_free_port();
    if (port_ == 0) return std::unexpected("no free port");
    auto up = launch();
    if (up) return port_;
    last_error = up.error();
    if (last_error.find("could not bind") == std::string::npos) break;
  }
  return std::unexpected(last_error);
}

std::expected<void, std::string> VsftpdPeer::restart() {
  stop();
  return launch();
}

std::expected<void, std::string> VsftpdPeer::launch() {
  const fs::path conf = state_ / "vsftpd.conf";
  const fs::path log = state_ / "vsftpd.log";
  const fs::path out = state_ / "stderr.log";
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
  if (run_uid_ >= 0) {
    // vsftpd reads only a configuration owned by the user it runs as.
    (void)::chown(conf.c_str(), run_uid_, run_gid_);
    (void)::chown(log.c_str(), run_uid_, run_gid_);
  }
  // vsftpd writes its start-up failures ("500 OOPS: ...") to descriptor 0.
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" 0>>'" + out.string() + "'", "sh"};
  if (run_uid_ >= 0)
    argv.insert(argv.end(), {"setpriv", "--reuid=" + std::to_string(run_uid_),
                             "--regid=" + std::to_string(run_gid_), "--clear-groups"});
  argv.emplace_back("/usr/sbin/vsftpd");
  argv.emplace_back(conf.string());
  auto spawned = process_.spawn(argv, {"LANG=C"}, out);
  if (!spawned) return std::unexpected(spawned.error());
  auto up = process_.wait_for_port(port_, kStartLimit);
  if (!up) {
    process_.stop();
    return std::unexpected(up.error() + "\n" + whole(out));
  }
  return {};
}

// --- PyftpdPeer --------------------------------------------------------------

PyftpdPeer::~PyftpdPeer() {
  stop();
  std::error_code ec;
  if (!state_.empty()) fs::remove_all(state_, ec);
}

void PyftpdPeer::stop() { process_.stop(); }

std::vector<std::string> PyftpdPeer::commands() const { return lines_of(state_ / "commands.log"); }

std::expected<std::uint16_t, std::string> PyftpdPeer::start(const fs::path& root, const std::string& user,
                                                            const std::string& password,
                                                            const std::string& fault) {
  stop();
  if (state_.empty()) state_ = make_temp_dir("vellora-pyftpd");
  if (state_.empty()) return std::unexpected("cannot make the server's folder");
  const fs::path out = state_ / "server.log";
  std::error_code ec;
  fs::remove(out, ec);
  fs::remove(state_ / "commands.log", ec);
  auto spawned = process_.spawn({"/usr/bin/python3", scripts_dir() + "/ftp_fault_server.py",
                                 fs::absolute(root).string(), user, password,
                                 (state_ / "commands.log").string(), fault},
                                {"PYTHONDONTWRITEBYTECODE=1"}, out);
  if (!spawned) return std::unexpected(spawned.error());
  auto until = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& line : lines_of(out)) {
      if (line.starts_with("PORT ")) {
        port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
        return port_;
      }
    }
    if (!process_.running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  process_.stop();
  return std::unexpected("pyftpdlib did not start:\n" + whole(out));
}

}  // namespace vellora::test
