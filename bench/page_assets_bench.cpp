// Serving the page from the program: every request decompresses its brotli
// stream afresh (nothing is cached). Measured against reading the same file
// from disk in the same run, which is what serving the plain folder would
// cost. Prints, per asset, the median time of one get and the ratio to one
// read (ours / disk; below 1 is faster). Not a test: nothing is asserted.
//
//   vellora_page_assets_bench [rounds]   (default 200 gets per asset)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "ui/assets.h"

namespace {

using vellora::bench::Clock;
using vellora::bench::median;

std::string read_disk(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const auto& assets = vellora::ui::embedded_assets();
  std::printf("%-22s %10s %10s %8s\n", "asset", "get (us)", "disk (us)", "ratio");
  for (const auto& [key, stored] : assets.list()) {
    const std::filesystem::path file = std::filesystem::path(PAGE_SOURCE_DIR) / key.substr(1);
    std::vector<double> ours, disk;
    // Kept so the reads cannot be optimised away.
    static volatile std::size_t sink = 0;
    for (int i = 0; i < rounds; ++i) {
      auto t0 = Clock::now();
      sink = sink + assets.get(key)->size();
      auto t1 = Clock::now();
      sink = sink + read_disk(file).size();
      auto t2 = Clock::now();
      ours.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      disk.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    const double a = median(ours), b = median(disk);
    std::printf("%-22s %10.1f %10.1f %8.2f\n", key.c_str(), a, b, a / b);
  }
  return 0;
}
