/*
 * Makes key pairs with ssh-keygen and runs a private sshd whose keys, configuration and log share
 * one temporary folder, state_. start() prepares that folder, picks the account, then writes the
 * configuration and spawns the server for the port it is given. Sessions are found through /proc
 * as descendants of the listener, so stop() has to kill them while the listener still lives. The
 * folder outlasts stop() and goes only with the object, so a restart keeps the authorized keys.
 */
#include "support/sshd_peer.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "support/ports.h"
#include "support/temp_env.h"

namespace vellora::test {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kStartLimit{20'000};

// Every process below pid.
std::vector<pid_t> descendants(pid_t pid) {
  std::vector<std::pair<pid_t, pid_t>> all;  // (pid, parent)
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(e.path() / "stat");
    // The command name in parentheses may itself hold spaces or ")", so the last ")" ends it. From
    // "812 (sshd) S 790 1" the rest is "S 790 1", which gives parent 790.
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    all.emplace_back(static_cast<pid_t>(std::stol(name)), parent);
  }
  std::vector<pid_t> out;
  // Walks down one generation per round and leaves pid itself out: with 10 the parent of 11 and 11
  // of 12, descendants(10) is 11, 12.
  std::set<pid_t> frontier{pid};
  while (!frontier.empty()) {
    std::set<pid_t> next;
    for (auto [p, parent] : all)
      if (frontier.contains(parent)) {
        out.push_back(p);
        next.insert(p);
      }
    frontier = std::move(next);
  }
  return out;
}

}  // namespace

std::expected<KeyPair, std::string> make_key(const fs::path& dir, const std::string& name,
                                             const std::string& type,
                                             const std::string& passphrase, bool pem) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  KeyPair pair{dir / name, dir / (name + ".pub")};
  // ssh-keygen asks before it overwrites a key, and start() makes "host_key" again in the same
  // folder on every restart.
  fs::remove(pair.key, ec);
  fs::remove(pair.pub, ec);
  std::vector<std::string> args = {"ssh-keygen", "-q", "-t", type, "-N", passphrase,
                                   "-C", "vellora-test", "-f", pair.key.string()};
  if (type == "ecdsa") args.insert(args.end(), {"-b", "256"});
  if (type == "rsa") args.insert(args.end(), {"-b", "3072"});
  if (pem) args.insert(args.end(), {"-m", "PEM"});
  if (run_program(args) != 0 || !fs::exists(pair.pub))
    return std::unexpected("ssh-keygen failed for " + pair.key.string());
  return pair;
}

std::string public_key_text(const fs::path& pub) {
  std::istringstream in(read_file(pub));
  std::string type, key;
  in >> type >> key;
  return type + " " + key;
}

SshdPeer::~SshdPeer() {
  stop();
  if (!state_.empty()) {
    std::error_code ec;
    fs::remove_all(state_, ec);
  }
}

void SshdPeer::drop_connections() {
  // Init has parent 0 in /proc, so descendants(0) would take in the whole system.
  if (process_.pid() <= 0) return;
  for (pid_t p : descendants(process_.pid())) ::kill(p, SIGKILL);
}

void SshdPeer::stop() {
  // Once the listener is gone its sessions get another parent, and descendants() could no longer
  // find them.
  drop_connections();
  process_.stop();
}

std::string SshdPeer::host_key() const { return public_key_text(state_ / "host_key.pub"); }

std::string SshdPeer::log() const { return read_file(state_ / "sshd.log"); }

void SshdPeer::hand_over(const fs::path& path) const {
  runs_as_.open_way_to(path);
  runs_as_.hand_over(path);
}

std::expected<void, std::string> SshdPeer::authorize(const fs::path& pub) {
  // Appending keeps the keys let in earlier. sshd reads the file at each login, so a running
  // server needs no restart. Call start() first: it makes state_.
  std::ofstream out(state_ / "authorized_keys", std::ios::app);
  out << read_file(pub);
  if (!out) return std::unexpected("cannot write authorized_keys");
  return {};
}

std::expected<void, std::string> SshdPeer::start(const std::string& host_key_type) {
  stop();
  if (state_.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "vellora-sshd-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected("cannot make the server's folder");
    state_ = tmpl;
  }
  auto host = make_key(state_, "host_key", host_key_type);
  if (!host) return std::unexpected(host.error());
  { std::ofstream touch(state_ / "authorized_keys", std::ios::app); }
  std::error_code ec;
  fs::create_directories("/run/sshd", ec);  // sshd wants its privilege-separation folder

  // Root logins stay off: under root the server runs as, and logs in, nobody.
  auto runs_as = ServerUser::pick({"nobody"});
  if (!runs_as) return std::unexpected(runs_as.error());
  runs_as_ = *runs_as;
  const passwd* pw = ::getpwuid(runs_as_.switched() ? static_cast<uid_t>(runs_as_.uid()) : ::geteuid());
  if (pw == nullptr) return std::unexpected("the account sshd runs as has no name");
  user_ = pw->pw_name;
  std::vector<std::string> prefix;
  if (runs_as_.switched()) {
    // ssh-keygen leaves the host key readable by its owner alone, so the folder changes hands
    // after the keys are made and before sshd starts.
    hand_over(state_);
    // Changing the user clears the parent-death signal; "keep" sets it
    // again, so a crashed test leaves no server behind.
    prefix = {"setpriv", "--reuid=" + std::to_string(runs_as_.uid()),
              "--regid=" + std::to_string(runs_as_.gid()), "--clear-groups", "--pdeathsig", "keep"};
  }

  auto started = start_on_free_port([&](std::uint16_t port) -> std::expected<void, std::string> {
    port_ = port;
    const fs::path conf_file = state_ / "sshd_config";
    {
      // The inner block closes the stream, so the whole configuration is on disk before sshd reads
      // it.
      std::ofstream out(conf_file, std::ios::trunc);
      out << "Port " << port_ << "\n"
          << "ListenAddress 127.0.0.1\n"
          << "HostKey " << host->key.string() << "\n"
          << "PidFile none\n"
          << "StrictModes no\n"
          << "UsePAM yes\n"
          << "AuthorizedKeysFile " << (state_ / "authorized_keys").string() << "\n"
          << "PubkeyAuthentication yes\n"
          << "PasswordAuthentication no\n"
          << "KbdInteractiveAuthentication no\n"
          << "PermitRootLogin no\n"
          << "Subsystem sftp internal-sftp -u 022\n"
          << "LogLevel VERBOSE\n";
    }
    std::vector<std::string> argv = prefix;
    // -D keeps sshd in the foreground, so the spawned pid stays the listener that
    // drop_connections() starts from. sshd insists on being called by its absolute path.
    argv.insert(argv.end(), {"/usr/sbin/sshd", "-D", "-e", "-f", conf_file.string()});
    auto up = process_.spawn(argv, {.env = {"LANG=C"}, .log = state_ / "sshd.log"});
    if (up) up = process_.wait_for_port(port_, kStartLimit);
    if (!up) process_.stop();
    return up;
  });
  if (!started) return std::unexpected(started.error());
  return {};
}

}  // namespace vellora::test
