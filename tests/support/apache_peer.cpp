/*
 * Runs a real apache2 process as a WebDAV server for tests. A start stops the previous server,
 * prepares a private state folder and the account the workers run as, writes a password file if a
 * user is given, then generates a configuration for a candidate port and waits until that port
 * answers. The state folder ties the methods together: the configuration points apache's logs,
 * locks and password file into it, and the log readers and password change work on those same
 * files. It survives a stop, so logs stay readable until destruction.
 */
#include "support/apache_peer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/ports.h"

namespace vellora::test {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kStartLimit{20'000};

// Reads the whole file and keeps the last max bytes: 5000 bytes with the default 3000 gives
// substr(2000). A file that cannot be opened gives an empty string.
std::string tail(const fs::path& file, std::size_t max = 3000) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return s.size() > max ? s.substr(s.size() - max) : s;
}

// mkdtemp overwrites the XXXXXX in place, so the template must be a writable string, and creates
// the folder with mode 0700. An empty result means failure.
std::string make_temp_dir(const char* stem) {
  std::string tmpl = (fs::temp_directory_path() / stem).string() + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

}  // namespace

// --- ApachePeer --------------------------------------------------------------

ApachePeer::ApachePeer() = default;

ApachePeer::~ApachePeer() {
  // The server goes first, so that it is not still writing into the folder while it is removed.
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  stop();
  if (!state_.empty()) {
    std::error_code ec;
    fs::remove_all(state_, ec);
  }
}

std::string ApachePeer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + kPath; }

std::string ApachePeer::error_log() const { return tail(state_ / "error.log"); }

std::string ApachePeer::access_log() const {
  std::ifstream in(state_ / "access.log", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string ApachePeer::sent_log() const {
  std::ifstream in(state_ / "sent.log", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void ApachePeer::hand_over(const fs::path& path) const { user_.hand_over(path); }

void ApachePeer::stop() { process_.stop(); }

bool ApachePeer::set_password(const std::string& user, const std::string& password) {
  // The file is read again at each request; replaced whole so that no
  // request sees it half written.
  const fs::path htpasswd = state_ / "htpasswd";
  // Kept in the same folder as the live file, so that rename replaces it in one step. If htpasswd
  // fails, the current password stays in force.
  const fs::path next = state_ / "htpasswd.next";
  std::error_code ec;
  fs::remove(next, ec);
  if (run_program({"htpasswd", "-c", "-i", "-B", next.string(), user}, password) != 0) return false;
  // Done before the rename, so the file already belongs to the workers' account when it goes live.
  user_.hand_over(next);
  return ::rename(next.c_str(), htpasswd.c_str()) == 0;
}

std::expected<std::string, std::string> ApachePeer::start(const fs::path& root,
                                                          const std::string& user,
                                                          const std::string& password) {
  stop();
  // A second start reuses the folder, and apache appends to the logs already there.
  if (state_.empty()) state_ = make_temp_dir("vellora-apache");
  if (state_.empty()) return std::unexpected("cannot make the server's folder");
  std::error_code ec;
  // Apache resolves some relative paths against ServerRoot, which is the state folder here, so the
  // configuration needs an absolute path.
  const fs::path served = fs::absolute(root, ec);
  if (!fs::is_directory(served, ec)) return std::unexpected(served.string() + " is not a folder");
  fs::create_directories(state_ / "lock", ec);
  fs::create_directories(state_ / "run", ec);

  // apache refuses to serve as root: its workers then run as www-data, which
  // must be able to reach and change the served tree and its lock database.
  auto runs_as = ServerUser::pick({"www-data", "nobody"});
  if (!runs_as) return std::unexpected(runs_as.error());
  user_ = *runs_as;
  // The 0700 state folder would shut the workers out; 0711 lets them pass through to known names
  // without listing it.
  if (user_.switched()) {
    user_.open_way_to(served);
    ::chmod(state_.c_str(), 0711);
    user_.hand_over(state_ / "lock");
    user_.hand_over(state_ / "run");
    user_.hand_over(served);
  }

  std::string access;
  if (!user.empty()) {
    const fs::path htpasswd = state_ / "htpasswd";
    fs::remove(htpasswd, ec);
    // The password goes through standard input, not the command line.
    if (run_program({"htpasswd", "-c", "-i", "-B", htpasswd.string(), user}, password) != 0)
      return std::unexpected("htpasswd failed");
    user_.hand_over(htpasswd);
    access =
        "  AuthType Basic\n  AuthName \"vellora-test\"\n  AuthBasicProvider file\n"
        "  AuthUserFile \"" +
        htpasswd.string() + "\"\n  Require valid-user\n";
  } else {
    access = "  Require all granted\n";
  }

  // The configuration is built inside the callback because its Listen line depends on the port
  // being tried.
  auto started = start_on_free_port([&](std::uint16_t port) -> std::expected<void, std::string> {
    port_ = port;
    const std::string m = "/usr/lib/apache2/modules/";
    std::string conf;
    conf += "ServerRoot \"" + state_.string() + "\"\n";
    conf += "ServerName 127.0.0.1\n";
    conf += "Listen 127.0.0.1:" + std::to_string(port_) + "\n";
    conf += "PidFile \"" + (state_ / "apache2.pid").string() + "\"\n";
    conf += "ErrorLog \"" + (state_ / "error.log").string() + "\"\n";
    conf += "LogLevel warn\n";
    // Method, URL path without the query string, and final status, as in "PUT /dav/a.txt 201".
    conf += "CustomLog \"" + (state_ / "access.log").string() + "\" \"%m %U %>s\"\n";
    conf += "CustomLog \"" + (state_ / "sent.log").string() + "\" \"%m %U %>s %O\"\n";
    conf += "DefaultRuntimeDir \"" + (state_ / "run").string() + "\"\n";
    for (const char* mod : {"mpm_event", "authz_core", "authz_user", "authn_core", "authn_file",
                            "auth_basic", "alias", "dav", "dav_fs"})
      conf += std::string("LoadModule ") + mod + "_module " + m + "mod_" + mod + ".so\n";
    if (user_.switched()) {
      conf += "User #" + std::to_string(user_.uid()) + "\n";
      conf += "Group #" + std::to_string(user_.gid()) + "\n";
    }
    // The limits must agree: 2 processes with 16 threads each give the 32 request workers.
    conf += "StartServers 1\nServerLimit 2\nThreadsPerChild 16\nMaxRequestWorkers 32\n";
    conf += "MinSpareThreads 4\nMaxSpareThreads 32\n";
    // LimitRequestBody 0 lifts the size limit on uploads.
    conf += "Timeout 600\nKeepAlive On\nLimitRequestBody 0\n";
    conf += "DocumentRoot \"" + (state_ / "run").string() + "\"\n";
    conf += "DavLockDB \"" + (state_ / "lock" / "DavLock").string() + "\"\n";
    conf += std::string("Alias ") + kPath + " \"" + served.string() + "\"\n";
    conf += "<Directory \"" + served.string() + "\">\n  DAV On\n  AllowOverride None\n" + access +
            "</Directory>\n";
    const fs::path conf_file = state_ / "apache2.conf";
    {
      // The inner scope closes the stream, so the file is fully written before apache reads it.
      std::ofstream out(conf_file, std::ios::trunc);
      out << conf;
    }
    // FOREGROUND keeps apache from detaching, so process_ holds the server itself and can stop it.
    auto up = process_.spawn({"/usr/sbin/apache2", "-f", conf_file.string(), "-DFOREGROUND"},
                             {.env = {"LANG=C"}, .log = state_ / "stderr.log"});
    if (up) up = process_.wait_for_port(port_, kStartLimit);
    if (up) return {};
    process_.stop();
    return std::unexpected(up.error() + "\n" + tail(state_ / "error.log"));
  });
  if (!started) return std::unexpected(started.error());
  return url();
}

}  // namespace vellora::test
