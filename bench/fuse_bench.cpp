// A drive shown in its folder (vellora-files over the application's mount of
// an apache2 mod_dav server) against `rclone mount` of the same Apache, in
// its two cache modes (--vfs-cache-mode writes and full), in one run. Each
// round mounts all three afresh and measures them one after the other, so
// all see the same state of the machine; each figure is the median of the
// rounds and is printed with its ratio to rclone's better mode (below 1 is
// faster). Not a test: nothing is asserted.
//
//   vellora_fuse_bench [rounds]   (default 3)
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "platform/fileprovider_domains.h"
#include "src/appgroup/folder.h"
#include "src/config/connection.h"
#include "src/mount/mount.h"
#include "support/apache_peer.h"
#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;
using namespace vellora;
using namespace vellora::bench;
using namespace std::chrono_literals;

constexpr int kFolderEntries = 10000;
constexpr int kSmallFiles = 1000;
constexpr std::uint64_t kBigSize = 64ull << 20;
constexpr std::uint64_t kHugeSize = 1ull << 30;

struct Failure {
  std::string what;
};

bool is_mounted(const fs::path& folder) {
  struct stat in {}, out {};
  return ::stat(folder.c_str(), &in) == 0 && ::stat(folder.parent_path().c_str(), &out) == 0 &&
         in.st_dev != out.st_dev;
}

void wait_mounted(const fs::path& folder, bool mounted) {
  const auto limit = Clock::now() + 120s;
  while (is_mounted(folder) != mounted) {
    if (Clock::now() > limit) throw Failure{"mount at " + folder.string() + " did not change"};
    std::this_thread::sleep_for(10ms);
  }
}

void shell(const std::string& script) {
  const std::string cmd = "bash -c '" + script + "' > /dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw Failure{"failed: " + script};
}

long peak_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// One way of showing the Apache folder at a local folder.
struct Presenter {
  std::string name;
  fs::path folder;
  std::unique_ptr<test::ChildProcess> process;
  std::function<void(Presenter&)> start;
  std::function<void(Presenter&)> stop;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  auto work_dir = make_work_dir("vellora-fuse-bench");
  if (!work_dir) return 1;
  const fs::path work = *work_dir;
  const fs::path served = work / "served";
  const fs::path home = work / "home";
  fs::create_directories(served / "many");
  fs::create_directories(home / "data");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("VELLORA_DATA_DIR", (home / "data").c_str(), 1);
  ::setenv("VELLORA_NO_KEYCHAIN", "", 1);

  std::printf("preparing %d entries, a 64 MiB and a 1 GiB file...\n", kFolderEntries);
  for (int i = 0; i < kFolderEntries; ++i)
    std::ofstream(served / "many" / ("f" + std::to_string(i) + ".txt")) << i;
  write_random(served / "big.bin", kBigSize);
  write_random(work / "big-local.bin", kBigSize);
  write_random(work / "huge-local.bin", kHugeSize);
  fs::create_directories(work / "small");
  for (int i = 0; i < kSmallFiles; ++i)
    std::ofstream(work / "small" / ("s" + std::to_string(i) + ".txt")) << "small file " << i;

  test::ApachePeer apache;
  auto url = apache.start(served, "alice", "s3cret");
  if (!url) {
    std::fprintf(stderr, "apache: %s\n", url.error().c_str());
    return 1;
  }
  apache.hand_over(served);

  Connection c;
  c.id = "bench";
  c.name = "Bench";
  c.type = ConnType::Webdav;
  c.endpoint = *url;
  c.access_key = "alice";

  std::string obscured;
  {
    FILE* p = ::popen("rclone obscure s3cret", "r");
    char buf[256] = {};
    if (p && std::fgets(buf, sizeof buf, p)) obscured = buf;
    if (p) ::pclose(p);
    while (!obscured.empty() && (obscured.back() == '\n' || obscured.back() == '\r')) obscured.pop_back();
  }

  std::vector<Presenter> presenters;
  presenters.push_back({"vellora-files", {}, nullptr,
                        [&](Presenter& p) {
                          auto mounted = mount::mount_connection(c, "s3cret");
                          if (!mounted) throw Failure{mounted.error().fmt()};
                          auto records = platform::read_domain_registry(
                              platform::domain_registry_path(appgroup::group_dir()));
                          if (!records) throw Failure{records.error()};
                          for (const auto& r : *records)
                            if (r.identifier == c.id) p.folder = r.path;
                          p.process = std::make_unique<test::ChildProcess>();
                          auto spawned = p.process->spawn({VELLORA_FILES_BIN}, {.log = work / "files.log"});
                          if (!spawned) throw Failure{spawned.error()};
                          wait_mounted(p.folder, true);
                        },
                        [&](Presenter& p) {
                          p.process->stop();
                          mount::unmount(c.id);
                          p.process.reset();
                        }});
  for (const std::string mode : {"writes", "full"}) {
    presenters.push_back({"rclone " + mode, work / ("rclone-" + mode), nullptr,
                          [&, mode](Presenter& p) {
                            fs::create_directories(p.folder);
                            const fs::path cache = work / ("rclone-cache-" + mode);
                            fs::remove_all(cache);
                            p.process = std::make_unique<test::ChildProcess>();
                            auto spawned = p.process->spawn(
                                {"rclone", "mount", ":webdav:", p.folder.string(), "--webdav-url", *url,
                                 "--webdav-user", "alice", "--webdav-pass", obscured,
                                 "--vfs-cache-mode", mode, "--cache-dir", cache.string(),
                                 "--config", "/dev/null"},
                                {.log = work / ("rclone-" + mode + ".log")});
                            if (!spawned) throw Failure{spawned.error()};
                            wait_mounted(p.folder, true);
                          },
                          [&](Presenter& p) {
                            p.process->stop();
                            shell("fusermount3 -uz \"" + p.folder.string() + "\" || true");
                            p.process.reset();
                          }});
  }

  const std::array<const char*, 8> cases = {
      "ls -l 10,000 (cold)", "ls -l 10,000 (warm)", "find 10,000",     "cat 64 MiB first byte",
      "cat 64 MiB whole",    "cp 64 MiB in",        "cp -r 1,000 in",  "peak RSS 1 GiB (MiB)"};
  std::map<std::string, std::map<std::string, std::vector<double>>> times;

  try {
    for (int round = 0; round < rounds; ++round) {
      std::printf("round %d of %d\n", round + 1, rounds);
      for (auto& p : presenters) {
        p.start(p);
        auto& t = times[p.name];
        const std::string d = p.folder.string();
        t[cases[0]].push_back(seconds_of([&] { shell("ls -l \"" + d + "/many\""); }));
        t[cases[1]].push_back(seconds_of([&] { shell("ls -l \"" + d + "/many\""); }));
        t[cases[2]].push_back(seconds_of([&] { shell("find \"" + d + "/many\""); }));
        t[cases[3]].push_back(seconds_of([&] { shell("head -c 1 \"" + d + "/big.bin\""); }));
        t[cases[4]].push_back(seconds_of([&] { shell("cat \"" + d + "/big.bin\" > /dev/null"); }));
        const std::string in = "in-" + std::to_string(round);
        // Until it is whole at the origin: the copy and the program's unmount.
        t[cases[5]].push_back(seconds_of([&] {
          shell("cp \"" + (work / "big-local.bin").string() + "\" \"" + d + "/" + in + ".bin\"");
          const auto limit = Clock::now() + 300s;
          std::error_code ec;
          while (fs::file_size(served / (in + ".bin"), ec) != kBigSize && Clock::now() < limit)
            std::this_thread::sleep_for(5ms);
        }));
        t[cases[6]].push_back(seconds_of([&] {
          shell("cp -r \"" + (work / "small").string() + "\" \"" + d + "/" + in + "-small\"");
        }));
        {
          shell("cp \"" + (work / "huge-local.bin").string() + "\" \"" + d + "/huge-" + in + ".bin\" && "
                "cat \"" + d + "/huge-" + in + ".bin\" > /dev/null");
          t[cases[7]].push_back(static_cast<double>(peak_rss_kib(p.process->pid())) / 1024.0);
        }
        p.stop(p);
        wait_mounted(p.folder, false);
        std::error_code ec;
        fs::remove(served / (in + ".bin"), ec);
        fs::remove(served / ("huge-" + in + ".bin"), ec);
        fs::remove_all(served / (in + "-small"), ec);
      }
    }
  } catch (const Failure& f) {
    std::fprintf(stderr, "failed: %s\n", f.what.c_str());
    return 1;
  }

  std::printf("\n%-24s %14s %14s %14s %10s\n", "case (median s)", "vellora-files", "rclone writes",
              "rclone full", "ratio");
  for (const char* cs : cases) {
    auto med = [&](const std::string& who) {
      auto& v = times[who][cs];
      return v.empty() ? -1.0 : median(v);
    };
    const double ours = med("vellora-files"), w = med("rclone writes"), f = med("rclone full");
    const double best = (w < 0) ? f : (f < 0 ? w : std::min(w, f));
    std::printf("%-24s %14.3f %14.3f %14.3f %10.2f\n", cs, ours, w, f, best > 0 ? ours / best : 0.0);
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
