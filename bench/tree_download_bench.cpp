// Drag-out downloads against `rclone copy` from the same Apache mod_dav peer,
// in one run: a tree of 10,000 files of 1 KiB (100 folders of 100) and one
// 1 GiB file. Prints the wall times, their ratio (ours / rclone; below 1 is
// faster) and the peak memory of each side: ours as the growth of this
// process's high-water mark during the download (reset before each case),
// rclone's as its own peak resident size. Not a test: nothing is asserted.
//
//   vellora_tree_download_bench        (the temporary folder is made under TMPDIR)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "src/storage/backend.h"
#include "src/storage/tree_download.h"
#include "bench_support.h"
#include "support/apache_peer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace vellora;
using bench::Clock;
using bench::reset_peak;
using bench::status_kib;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr std::uint64_t kBigSize = 1ull << 30;

struct Run {
  double seconds = 0;
  long peak_kib = 0;  // ours: growth over the resident size before; rclone: its peak
  bool ok = false;
};

Run ours(const Backend& backend, const std::string& remote, const fs::path& place, bool is_dir) {
  reset_peak();
  const long before = status_kib("VmRSS");
  const auto start = Clock::now();
  auto done = backend::download_tree(backend, remote, place.string(), is_dir);
  Run r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.peak_kib = status_kib("VmHWM") - before;
  r.ok = done.has_value();
  if (!done) std::fprintf(stderr, "download_tree failed: %s\n", done.error().c_str());
  return r;
}

Run rclone(const std::string& url, const std::string& remote, const fs::path& dest, int transfers) {
  std::vector<std::string> args = {"rclone",        "copy",
                                   ":webdav:" + remote, dest.string(),
                                   "--webdav-url",  url,
                                   "--transfers",   std::to_string(transfers),
                                   "--config",      "/dev/null",
                                   "-q"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Run r;
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "rclone", nullptr, nullptr, argv.data(), environ) != 0) return r;
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.peak_kib = usage.ru_maxrss;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

void row(const char* what, const Run& mine, const Run& one, const Run& many) {
  std::printf("%-26s %9.2f %9.2f %9.2f %7.2f %7.2f %10ld %10ld %10ld%s\n", what, mine.seconds,
              one.seconds, many.seconds, mine.seconds / one.seconds, mine.seconds / many.seconds,
              mine.peak_kib, one.peak_kib, many.peak_kib,
              mine.ok && one.ok && many.ok ? "" : "  (a run failed)");
}

}  // namespace

int main() {
  const auto made = bench::make_work_dir("vellora-tree-bench");
  if (!made) return 1;
  const fs::path work = *made;
  const fs::path served = work / "served";
  std::printf("preparing %d files of 1 KiB and one file of 1 GiB...\n", kFolders * kFilesPerFolder);
  const std::string kib(1024, 'x');
  for (int d = 0; d < kFolders; ++d) {
    const fs::path folder = served / "tree" / ("d" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < kFilesPerFolder; ++f) std::ofstream(folder / ("f" + std::to_string(f) + ".txt")) << kib;
  }
  {
    // Sparse on the server's side: the transfer is what is measured.
    std::ofstream(served / "big.bin").close();
    fs::resize_file(served / "big.bin", kBigSize);
  }

  int status = 0;
  {
    test::ApachePeer apache;
    auto url = apache.start(served, "", "");
    if (!url) {
      std::fprintf(stderr, "apache did not start: %s\n", url.error().c_str());
      fs::remove_all(work);
      return 1;
    }
    apache.hand_over(served);
    const Backend backend = webdav::make_client(*url, "", "");

    std::printf("\n%-26s %9s %9s %9s %7s %7s %10s %10s %10s\n", "", "ours (s)", "rc t1 (s)",
                "rc t4 (s)", "/t1", "/t4", "ours KiB", "rc t1 KiB", "rc t4 KiB");
    const Run tree_ours = ours(backend, "/tree", work / "ours" / "tree", true);
    const Run tree_one = rclone(*url, "tree", work / "rc1" / "tree", 1);
    const Run tree_many = rclone(*url, "tree", work / "rc4" / "tree", 4);
    row("10,000 x 1 KiB tree", tree_ours, tree_one, tree_many);
    fs::remove_all(work / "ours");
    fs::remove_all(work / "rc1");
    fs::remove_all(work / "rc4");

    const Run big_ours = ours(backend, "/big.bin", work / "ours" / "big.bin", false);
    const Run big_one = rclone(*url, "big.bin", work / "rc1", 1);
    const Run big_many = rclone(*url, "big.bin", work / "rc4", 4);
    row("one 1 GiB file", big_ours, big_one, big_many);
    status = tree_ours.ok && big_ours.ok ? 0 : 1;
    std::printf("\nours KiB: growth of this process's peak resident size during the download.\n"
                "rc KiB: rclone's peak resident size (the whole process). rc t1/t4: --transfers 1/4.\n");
  }
  fs::remove_all(work);
  return status;
}
