// A drive shown in its folder (vellora-files over the application's mount of
// an apache2 mod_dav server) against `rclone mount --vfs-cache-mode writes`
// of the same Apache, with its defaults, in one run. Each round mounts both
// afresh and measures them one after the other, the first of them taking
// turns from round to round, so both see the same state of the machine;
// each figure is the median of the rounds and is printed with its ratio to
// rclone's (below 1 is faster) and the machine's load average (1 min) as
// the case began, median and highest. Writes are timed twice: the time the
// program itself takes, and the time until every byte is at the origin. A
// presenter, peer or tool that cannot be run fails the bench (exit 1), as
// does a vellora-files other than the one built beside it. Not a test:
// nothing is asserted.
//
//   vellora_fuse_bench [rounds] [apache|sshd] [case]   (default 5; apache)
//
// With `case`, only the cases whose names hold that text run (the others
// are left out of the table), e.g. "editor save".
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "platform/fileprovider_domains.h"
#include "src/appgroup/folder.h"
#include "src/appgroup/host_lock.h"
#include "src/mount/extension_host.h"
#include "src/config/connection.h"
#include "src/mount/mount.h"
#include "support/apache_peer.h"
#include "support/child_process.h"
#include "support/sshd_peer.h"

namespace {

namespace fs = std::filesystem;
using namespace vellora;
using namespace vellora::bench;
using namespace std::chrono_literals;

// The case names and the progress message spell these sizes out as text, so a changed constant
// needs its label changed too. The stat case takes every tenth of these entries, 2,000 in all.
constexpr int kFolderEntries = 20000;
constexpr int kHugeFolderEntries = 100000;
constexpr int kSmallFiles = 1000;
// File i holds "rsync file i" and then i * 10 bytes of padding, so the sizes run from 12 bytes for
// i = 0 to 2,004 for i = 199.
constexpr int kRsyncFiles = 200;
constexpr int kSaves = 20;
constexpr std::uint64_t kBigSize = 64ull << 20;
constexpr std::uint64_t kHugeSize = 1ull << 30;
constexpr int kDefaultRounds = 5;

// Thrown by the helpers and by the presenters' start functions; main catches it around the rounds,
// stops what is running and exits with 1.
struct Failure {
  std::string what;
};

// A mount point lies on another device than its parent folder. A failed stat counts as not
// mounted, which covers a folder that does not exist and a FUSE mount whose process has died.
bool is_mounted(const fs::path& folder) {
  struct stat in {}, out {};
  return ::stat(folder.c_str(), &in) == 0 && ::stat(folder.parent_path().c_str(), &out) == 0 &&
         in.st_dev != out.st_dev;
}

// Serves both directions: after a start it waits for the mount to appear, after a stop for it to
// go. Past 120 s either one is a Failure.
void wait_mounted(const fs::path& folder, bool mounted) {
  const auto limit = Clock::now() + 120s;
  while (is_mounted(folder) != mounted) {
    if (Clock::now() > limit) throw Failure{"mount at " + folder.string() + " did not change"};
    std::this_thread::sleep_for(10ms);
  }
}

// The script is wrapped in single quotes, so it must not hold one itself; callers put their paths
// in double quotes. Output is dropped and stderr goes to one file per process, overwritten by each
// call and read back into the Failure when the exit status is not 0.
void shell(const std::string& script) {
  static const std::string err = (fs::temp_directory_path() / ("vellora-fuse-bench-" + std::to_string(::getpid()) + ".err")).string();
  const std::string cmd = "bash -c '" + script + "' > /dev/null 2> \"" + err + "\"";
  if (std::system(cmd.c_str()) != 0) {
    std::ifstream in(err);
    std::string why((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    throw Failure{"failed: " + script + "\n" + why};
  }
}

// `field` carries its colon, so atol starts right behind it, skips the blanks and stops at the
// unit: "VmRSS:   10240 kB" gives 10240. The answer is -1 when the process is gone or has no such
// field.
long status_kib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}
// The high-water mark since the process started; it does not fall when memory is given back.
long peak_rss_kib(pid_t pid) { return status_kib(pid, "VmHWM:"); }
long rss_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }

// The load average over the last minute.
double load_now() {
  // Stays -1 where /proc/loadavg cannot be opened. The first number in that file is the one-minute
  // average.
  double load = -1;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

// Until `ready` holds, else the failure `what`.
void wait_until(const std::function<bool()>& ready, const std::string& what, std::chrono::seconds limit_after) {
  // The condition is tested before the clock and before any sleep, so one that already holds costs
  // no delay.
  const auto limit = Clock::now() + limit_after;
  while (!ready()) {
    if (Clock::now() > limit) throw Failure{what};
    std::this_thread::sleep_for(5ms);
  }
}

// Whether an upload into `folder` has begun: a file that was not there
// before (`before`: the names then) holds bytes, and is not `done` whole.
bool upload_begun(const fs::path& folder, const std::set<std::string>& before, const std::string& done,
                  std::uint64_t size) {
  std::error_code ec;
  // With the error code an unreadable folder gives an empty walk, hence false, and the caller
  // simply polls again.
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    // Any new name counts, not just the final one, because a presenter may upload under a
    // temporary name and rename at the end.
    if (before.contains(name) || !e.is_regular_file(ec)) continue;
    const auto got = e.file_size(ec);
    // A file can vanish or be renamed between the listing and this size query; it is skipped and
    // the next poll looks again. An empty file does not show yet that bytes are flowing.
    if (ec || got == 0) continue;
    // Whole under its final name means the upload is over, and a rename would no longer meet it
    // running.
    if (name == done && got == size) continue;
    return true;
  }
  return false;
}

// Top level only, as upload_begun looks there too; the two have to agree on what counts as a name.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
  return out;
}

// Until `ready` holds (what was written is whole at the origin).
void wait_for(const std::function<bool()>& ready, const std::string& what) {
  // Polling every 5 ms bounds how finely the "at origin" figures can be read: each may be late by
  // about one sleep plus one check.
  const auto limit = Clock::now() + 600s;
  while (!ready()) {
    if (Clock::now() > limit) throw Failure{what + " never reached the origin"};
    std::this_thread::sleep_for(5ms);
  }
}

bool tree_landed(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(from, ec)) {
    if (!e.is_regular_file()) continue;
    const fs::path there = to / fs::relative(e.path(), from);
    if (fs::file_size(there, ec) != e.file_size() || ec) return false;
  }
  return true;
}

// One way of showing the Apache folder at a local folder.
struct Presenter {
  // Also the key into `times`; the report looks up "vellora-files" and "rclone writes" literally,
  // so a renamed presenter would lose its column.
  std::string name;
  // Fixed in advance for rclone; for the drive it is filled in by start, from the domain registry.
  fs::path folder;
  std::unique_ptr<test::ChildProcess> process;
  // Not 0 means running: start sets it, stop clears it, and the cleanup after a failure goes by
  // it.
  pid_t pid = 0;  // the process that serves the folder
  std::function<void(Presenter&)> start;
  std::function<void(Presenter&)> stop;
};

}  // namespace

int main(int argc, char** argv) {
  // A word that is not a number reads as 0 and is raised to 1, so at least one round runs.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRounds;
  const bool over_sshd = argc > 2 && std::string(argv[2]) == "sshd";
  const std::string only = argc > 3 ? argv[3] : "";
  auto work_dir = make_work_dir("vellora-fuse-bench");
  if (!work_dir) return 1;
  const fs::path work = *work_dir;
  // The origin's own folder on disk. The "at origin" checks look here directly, past both mounts
  // and their caches.
  const fs::path served = work / "served";
  const fs::path home = work / "home";
  fs::create_directories(served / "many");
  fs::create_directories(served / "huge-folder");
  fs::create_directories(home / "data");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("VELLORA_DATA_DIR", (home / "data").c_str(), 1);
  ::setenv("VELLORA_NO_KEYCHAIN", "", 1);

  std::printf("preparing %d entries, a 64 MiB and a 1 GiB file...\n", kFolderEntries);
  for (int i = 0; i < kFolderEntries; ++i)
    std::ofstream(served / "many" / ("f" + std::to_string(i) + ".txt")) << i;
  for (int i = 0; i < kHugeFolderEntries; ++i)
    std::ofstream(served / "huge-folder" / ("h" + std::to_string(i))) << i;
  fs::create_directories(work / "rs");
  for (int i = 0; i < kRsyncFiles; ++i)
    std::ofstream(work / "rs" / ("r" + std::to_string(i) + ".txt")) << "rsync file " << i << std::string(i * 10, 'x');
  // An editor's save: a new copy written and synced, renamed over the file.
  std::ofstream(work / "save.py") << "import os, sys\n"
                                      "d = sys.argv[1]\n"
                                      "for i in range(" << kSaves << "):\n"
                                      "    t = os.path.join(d, '.doc.txt.swp')\n"
                                      "    with open(t, 'w') as f:\n"
                                      "        f.write(('version %d ' % i) * 200)\n"
                                      "        f.flush()\n"
                                      "        os.fsync(f.fileno())\n"
                                      "    os.rename(t, os.path.join(d, 'doc.txt'))\n";
  std::string stat_names;
  // The step is 20000 / 2000 = 10, giving f0, f10 and so on to f19990. The names are relative to
  // the mount, whose path differs between presenters, so the stat case changes into it first.
  for (int i = 0; i < kFolderEntries; i += kFolderEntries / 2000) stat_names += "many/f" + std::to_string(i) + ".txt\n";
  std::ofstream(work / "stat-names") << stat_names;
  // big.bin lies at the origin and is read through the mounts; the two local files are the sources
  // for writes through them.
  write_random(served / "big.bin", kBigSize);
  write_random(work / "big-local.bin", kBigSize);
  write_random(work / "huge-local.bin", kHugeSize);
  fs::create_directories(work / "small");
  for (int i = 0; i < kSmallFiles; ++i)
    std::ofstream(work / "small" / ("s" + std::to_string(i) + ".txt")) << "small file " << i;

  // Just the chosen server is started, but both objects live in main's scope, because the server
  // has to outlast every mount made below.
  test::ApachePeer apache;
  test::SshdPeer sshd;
  Connection c;
  c.id = "bench";
  c.name = "Bench";
  std::string secret;
  // The first element is the remote itself and the rest are flags. The mount command needs the
  // mount point right after the remote, so start takes this list apart there.
  std::vector<std::string> rclone_remote;
  if (over_sshd) {
    if (auto started = sshd.start(); !started) {
      std::fprintf(stderr, "sshd: %s\n", started.error().c_str());
      return 1;
    }
    auto key = test::make_key(work / "keys", "id_ed25519", "ed25519");
    if (!key || !sshd.authorize(key->pub)) {
      std::fprintf(stderr, "sshd: no key\n");
      return 1;
    }
    sshd.hand_over(served);
    c.type = ConnType::Sftp;
    c.endpoint = "127.0.0.1";
    c.fields["port"] = std::to_string(sshd.port());
    c.fields["key"] = key->key.string();
    c.access_key = sshd.user();
    c.bucket = served.string();
    // An rclone connection string: the options sit inside the remote's name and the path follows
    // the last colon, so no config entry is needed. shell_type=none tells rclone that the server
    // offers no shell to run commands in.
    rclone_remote = {":sftp,host=127.0.0.1,port=" + std::to_string(sshd.port()) + ",user=" + sshd.user() +
                     ",key_file=" + key->key.string() + ",shell_type=none:" + served.string()};
  } else {
    auto url = apache.start(served, "alice", "s3cret");
    if (!url) {
      std::fprintf(stderr, "apache: %s\n", url.error().c_str());
      return 1;
    }
    apache.hand_over(served);
    c.type = ConnType::Webdav;
    c.endpoint = *url;
    c.access_key = "alice";
    secret = "s3cret";
    std::string obscured;
    // rclone expects a password flag in its own obscured form, not as plain text. The trailing
    // newline is cut below, since it would otherwise become part of the argument.
    FILE* p = ::popen("rclone obscure s3cret", "r");
    char buf[256] = {};
    if (p && std::fgets(buf, sizeof buf, p)) obscured = buf;
    if (p) ::pclose(p);
    while (!obscured.empty() && (obscured.back() == '\n' || obscured.back() == '\r')) obscured.pop_back();
    rclone_remote = {":webdav:", "--webdav-url", *url, "--webdav-user", "alice", "--webdav-pass", obscured};
  }

  // The application starts the host it measures, the one built with it, as
  // it would beside its own program.
  std::error_code canon_ec;
  // Resolved through symlinks because it is compared with /proc/<pid>/exe below, which names the
  // real file.
  const fs::path host_program = fs::canonical(VELLORA_FILES_BIN, canon_ec);
  if (canon_ec) {
    std::fprintf(stderr, "no %s to measure: %s\n", VELLORA_FILES_BIN, canon_ec.message().c_str());
    return 1;
  }
  mount::set_extension_host_program_for_test(host_program);
  std::vector<Presenter> presenters;
  // The order in this list decides who goes first in round 0.
  presenters.push_back({"vellora-files", {}, nullptr, 0,
                        [&](Presenter& p) {
                          auto mounted = mount::mount_connection(c, secret);
                          if (!mounted) throw Failure{mounted.error().fmt()};
                          auto records = platform::read_domain_registry(
                              platform::domain_registry_path(appgroup::group_dir()));
                          if (!records) throw Failure{records.error()};
                          for (const auto& r : *records)
                            if (r.identifier == c.id) p.folder = r.path;
                          if (p.folder.empty()) throw Failure{"the drive has no folder"};
                          // The mount call can return before the host process is up, so the host's
                          // lock is polled until someone holds it; its holder is the process whose
                          // memory is measured.
                          wait_until([] { return appgroup::host_lock_holder().has_value(); },
                                     "vellora-files did not start (see " + mount::extension_host_log().string() + ")",
                                     60s);
                          p.pid = *appgroup::host_lock_holder();
                          std::error_code ec;
                          // Guards against measuring another host that already held the lock, such
                          // as an installed one. A binary replaced during the run fails as well,
                          // since Linux then adds " (deleted)" to the link.
                          const fs::path exe = fs::read_symlink("/proc/" + std::to_string(p.pid) + "/exe", ec);
                          if (ec || exe != host_program)
                            throw Failure{"the drive is served by " + (ec ? ec.message() : exe.string()) +
                                          ", not " + host_program.string()};
                          wait_mounted(p.folder, true);
                        },
                        [&](Presenter& p) {
                          // The drive is taken down while its host still runs, and the host is
                          // stopped afterwards.
                          mount::unmount(c.id);
                          mount::stop_extension_host();
                          p.pid = 0;
                        }});
  for (const std::string mode : {"writes"}) {
    // `mode` is captured by value, as the loop's string is gone by the time these functions are
    // called.
    presenters.push_back({"rclone " + mode, work / ("rclone-" + mode), nullptr, 0,
                          [&, mode](Presenter& p) {
                            fs::create_directories(p.folder);
                            const fs::path cache = work / ("rclone-cache-" + mode);
                            // A cache kept from the round before would hold files already read,
                            // and the cold cases would no longer be cold.
                            fs::remove_all(cache);
                            p.process = std::make_unique<test::ChildProcess>();
                            std::vector<std::string> args = {"rclone", "mount", rclone_remote[0], p.folder.string()};
                            args.insert(args.end(), rclone_remote.begin() + 1, rclone_remote.end());
                            for (const std::string a : {"--vfs-cache-mode", mode.c_str(), "--cache-dir"}) args.push_back(a);
                            args.push_back(cache.string());
                            // An empty config keeps the user's own rclone settings out of the
                            // measurement; the remote is described fully by the arguments.
                            args.push_back("--config");
                            args.push_back("/dev/null");
                            auto spawned = p.process->spawn(args, {.log = work / ("rclone-" + mode + ".log")});
                            if (!spawned) throw Failure{"rclone: " + spawned.error()};
                            // Set before the wait, so that a mount that does not appear in time is
                            // still stopped by the cleanup.
                            p.pid = p.process->pid();
                            wait_mounted(p.folder, true);
                          },
                          [&](Presenter& p) {
                            p.process->stop();
                            // A lazy unmount for a mount point left behind, even a busy one. If
                            // the mount already went with the process, fusermount3 fails, and "||
                            // true" keeps that from ending the bench.
                            shell("fusermount3 -uz \"" + p.folder.string() + "\" || true");
                            p.process.reset();
                            p.pid = 0;
                          }});
  }

  // The code below refers to these by index, so a new case belongs at the end or all later numbers
  // shift. 6 and 7, 8 and 9, 10 and 11, and 15 and 16 are pairs: one run gives both figures.
  const std::vector<std::string> cases = {
      "stat 2,000 of 20,000 (cold)", "ls -l 20,000 (cold)", "ls -l 20,000 (warm)", "find 20,000",
      "cat 64 MiB first byte", "cat 64 MiB whole", "cp 64 MiB in", "cp 64 MiB at origin",
      "cp -r 1,000 in", "cp -r 1,000 at origin", "rsync -a 200 in", "rsync -a 200 at origin",
      "editor save x20", "peak RSS 1 GiB (MiB)", "RSS after 100,000 (MiB)", "mv during 1 GiB upload",
      "mv during 1 GiB upload at origin"};
  // Presenter name, then case name, then one value per round.
  std::map<std::string, std::map<std::string, std::vector<double>>> times;
  std::map<std::string, std::vector<double>> loads;  // by case, as each run of it began

  // The table of the rounds done so far (after each, so a long run shows
  // its figures as they come).
  auto report = [&](int done) {
    std::printf("\nover %s, %d interleaved rounds\n%-34s %14s %14s %8s %16s\n",
                over_sshd ? "sshd (SFTP)" : "Apache (WebDAV)", done, "case (median s)", "vellora-files",
                "rclone writes", "ratio", "load med (max)");
    for (const auto& cs : cases) {
      if (!only.empty() && cs.find(only) == std::string::npos) continue;
      auto med = [&](const std::string& who) {
        auto& v = times[who][cs];
        // -1 stands for a case without values and shows up as such in the table.
        return v.empty() ? -1.0 : median(v);
      };
      const double ours = med("vellora-files"), theirs = med("rclone writes");
      const auto& l = loads[cs];
      const double load_med = l.empty() ? -1 : median(l);
      const double load_max = l.empty() ? -1 : *std::max_element(l.begin(), l.end());
      // For the two RSS cases the figures are MiB, as their names say, and the ratio compares
      // memory. Ours 1.5 against theirs 2.0 prints 0.75; without a figure of theirs it prints
      // 0.00.
      std::printf("%-34s %14.3f %14.3f %8.2f %9.2f (%.2f)\n", cs.c_str(), ours, theirs,
                  theirs > 0 ? ours / theirs : 0.0, load_med, load_max);
    }
    // Output to a file or pipe is buffered in blocks, and without this the table would appear long
    // after its round.
    std::fflush(stdout);
  };
  auto stop_all = [&] {
    for (auto& p : presenters) {
      if (!p.pid) continue;
      // One presenter that fails to stop must not keep the other one running.
      try {
        p.stop(p);
      } catch (const Failure&) {
      }
    }
  };
  try {
    for (int round = 0; round < rounds; ++round) {
      std::printf("round %d of %d (load %.2f)\n", round + 1, rounds, load_now());
      std::fflush(stdout);
      for (std::size_t turn = 0; turn < presenters.size(); ++turn) {
        // With two presenters, round 0 runs 0 then 1, and round 1 runs (0 + 1) % 2 = 1 and then (1
        // + 1) % 2 = 0.
        auto& p = presenters[(turn + static_cast<std::size_t>(round)) % presenters.size()];
        p.start(p);
        auto& t = times[p.name];
        // Read after start, because the drive's folder is not known before.
        const std::string d = p.folder.string();
        // The same for both presenters of a round, which is why the cleanup at the end of each
        // turn matters.
        const std::string in = "in-" + std::to_string(round);
        // For the blocks that take their own times: both cases of a pair get the load at their
        // common start. Loads are kept by case and not by presenter, so five rounds give ten
        // values.
        auto began = [&](std::initializer_list<int> which) {
          for (int i : which) loads[cases[i]].push_back(load_now());
        };
        // For cases that are one command and one figure. `c` is the case's name here and hides the
        // connection.
        auto time = [&](const std::string& c, const std::function<void()>& f) {
          if (!only.empty() && c.find(only) == std::string::npos) return;
          loads[c].push_back(load_now());
          t[c].push_back(seconds_of(f));
        };
        auto wanted = [&](int i) { return only.empty() || cases[static_cast<std::size_t>(i)].find(only) != std::string::npos; };
        // Comes first after the mount, before any listing could fill the caches with these
        // attributes.
        time(cases[0], [&] { shell("cd \"" + d + "\" && xargs stat < \"" + (work / "stat-names").string() + "\" > /dev/null"); });
        // The listing repeated right after this one is warm because of it, so the two must stay
        // next to each other.
        time(cases[1], [&] { shell("ls -l \"" + d + "/many\""); });
        time(cases[2], [&] { shell("ls -l \"" + d + "/many\""); });
        time(cases[3], [&] { shell("find \"" + d + "/many\""); });
        // Before the whole read, which may leave the file in a cache and so hide the wait for the
        // first byte.
        time(cases[4], [&] { shell("head -c 1 \"" + d + "/big.bin\""); });
        time(cases[5], [&] { shell("cat \"" + d + "/big.bin\" > /dev/null"); });
        if (wanted(6)) {
          began({6, 7});
          // Both figures count from here, so the origin time includes the copy: a cp of 0.4 s
          // whose bytes have landed at 1.9 s gives 0.4 and 1.9, not 1.5.
          const auto start = Clock::now();
          shell("cp \"" + (work / "big-local.bin").string() + "\" \"" + d + "/" + in + ".bin\"");
          t[cases[6]].push_back(std::chrono::duration<double>(Clock::now() - start).count());
          // While the file is missing, file_size reports an error and returns the largest value,
          // which does not match, so the wait goes on.
          wait_for([&] { std::error_code ec; return fs::file_size(served / (in + ".bin"), ec) == kBigSize; }, "cp");
          t[cases[7]].push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
        if (wanted(8)) {
          began({8, 9});
          const auto start = Clock::now();
          // The destination must not exist yet: cp -r then makes it a copy of the folder, whereas
          // into an existing one it would nest a "small" level that tree_landed does not expect.
          shell("cp -r \"" + (work / "small").string() + "\" \"" + d + "/" + in + "-small\"");
          t[cases[8]].push_back(std::chrono::duration<double>(Clock::now() - start).count());
          wait_for([&] { return tree_landed(work / "small", served / (in + "-small")); }, "cp -r");
          t[cases[9]].push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
        if (wanted(10)) {
          began({10, 11});
          const auto start = Clock::now();
          // The slash after the source makes rsync copy the folder's contents, not the folder,
          // which again matches what tree_landed looks up.
          shell("rsync -a \"" + (work / "rs").string() + "/\" \"" + d + "/" + in + "-rs/\"");
          t[cases[10]].push_back(std::chrono::duration<double>(Clock::now() - start).count());
          wait_for([&] { return tree_landed(work / "rs", served / (in + "-rs")); }, "rsync");
          t[cases[11]].push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
        // Measures the script alone, not the arrival at the origin. Each save writes 2,000 bytes
        // for versions 0 to 9 and 2,200 from 10 on.
        time(cases[12], [&] { shell("python3 \"" + (work / "save.py").string() + "\" \"" + d + "\""); });
        if (wanted(13)) {
          began({13});
          shell("cp \"" + (work / "huge-local.bin").string() + "\" \"" + d + "/huge-" + in + ".bin\" && "
                "cat \"" + d + "/huge-" + in + ".bin\" > /dev/null");
          // A peak covers the whole life of this mount, so the cases run before count too, not
          // just this write and read.
          t[cases[13]].push_back(static_cast<double>(peak_rss_kib(p.pid)) / 1024.0);
        }
        if (wanted(14)) {
          began({14});
          // With -f, ls neither sorts nor asks for attributes, so the load is the plain listing.
          // The figure is the current RSS, as the peak would still show the 1 GiB case.
          shell("ls -f \"" + d + "/huge-folder\" > /dev/null");
          t[cases[14]].push_back(static_cast<double>(rss_kib(p.pid)) / 1024.0);
        }
        // Everything written is at the origin before the next one starts.
        if (wanted(13))
          wait_for([&] { std::error_code ec; return fs::file_size(served / ("huge-" + in + ".bin"), ec) == kHugeSize; }, "1 GiB");
        if (wanted(15)) {
          // A rename of a file while its upload runs: the time mv takes, and
          // until the whole file is at the origin under its new name.
          const std::string from = "mv-" + in + ".bin", to = "moved-" + in + ".bin";
          // Taken before the copy, so that whatever file the upload creates counts as new.
          const auto before = names_in(served);
          shell("cp \"" + (work / "huge-local.bin").string() + "\" \"" + d + "/" + from + "\"");
          wait_until([&] { return upload_begun(served, before, from, kHugeSize); },
                     p.name + ": the upload of " + from + " never began", 600s);
          began({15, 16});
          // Starts at the rename, not at the copy, so the time spent waiting for the upload to
          // begin is left out.
          const auto start = Clock::now();
          shell("mv \"" + d + "/" + from + "\" \"" + d + "/" + to + "\"");
          t[cases[15]].push_back(std::chrono::duration<double>(Clock::now() - start).count());
          wait_for([&] {
            std::error_code ec;
            // Both conditions are needed: the old name still there would mean that the rename has
            // not fully reached the origin.
            return fs::file_size(served / to, ec) == kHugeSize && !fs::exists(served / from, ec);
          }, "mv");
          t[cases[16]].push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
        p.stop(p);
        // The next presenter starts once this mount is gone, so the two do not run side by side.
        wait_mounted(p.folder, false);
        std::error_code ec;
        // Removed at the origin, with no mount in between. The next presenter writes the same
        // names, and a leftover of the right size would end its wait at once with a false origin
        // time. Names that a filtered run did not create are no error.
        for (const std::string& leaf : {in + ".bin", "huge-" + in + ".bin", in + "-small", in + "-rs",
                                        "moved-" + in + ".bin", std::string("doc.txt")})
          fs::remove_all(served / leaf, ec);
      }
      // The last round is left to the final report after the loop, so its table is not printed
      // twice.
      if (round + 1 < rounds) report(round + 1);
    }
  } catch (const Failure& f) {
    std::fprintf(stderr, "failed: %s\n", f.what.c_str());
    stop_all();
    return 1;
  }

  report(rounds);
  std::error_code ec;
  // Every presenter has been stopped by now. rclone's mount point lies inside this folder, and
  // deleting through a live mount would go to the server instead.
  fs::remove_all(work, ec);
  return 0;
}
