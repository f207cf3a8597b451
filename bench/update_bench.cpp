// The update installer's local work against Debian's own tools, in one run:
// verifying a 256 MiB archive's signature (default and legacy form) against
// `minisign -V`, and unpacking a release (2,000 small files and one 64 MiB
// program) against `tar -xzf`. Prints each of our times as a ratio of the
// tool's (ours / tool; below 1 is faster). Not a test: nothing is asserted.
//
//   vellora_update_bench [rounds]   (default 3; each figure is the median)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "src/base/base64.h"
#include "src/updater/bundle.h"
#include "src/updater/minisign.h"
#include "support/tar_builder.h"
#include "support/temp_env.h"
#include "support/update_peer.h"

namespace {

namespace fs = std::filesystem;
using namespace vellora;
using bench::median;

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  test::TempDir dir;
  test::ReleaseKey key;
  if (!key.problem().empty()) {
    std::fprintf(stderr, "no key: %s\n", key.problem().c_str());
    return 1;
  }
  const fs::path archive = dir / "big.bin";
  bench::write_random(archive, 256ull << 20);
  std::ofstream(dir / "k.pub") << *base64::decode(key.public_key());

  for (bool legacy : {false, true}) {
    auto sig64 = key.sign(archive, "version:1.0.0", legacy);
    if (!sig64) return 1;
    std::ofstream(dir / "big.bin.minisig") << *base64::decode(*sig64);
    auto pk = updater::decode_public_key(key.public_key());
    auto sig = updater::decode_signature(*sig64);
    std::vector<double> ours, tool;
    for (int r = 0; r < rounds; ++r) {
      tool.push_back(bench::seconds_of([&] {
        test::run_tool({"minisign", "-V", "-q", "-p", (dir / "k.pub").string(), "-m",
                        archive.string(), "-x", (dir / "big.bin.minisig").string()},
                       dir / "tool.log");
      }));
      ours.push_back(bench::seconds_of([&] { (void)updater::verify_file(*pk, *sig, archive); }));
    }
    std::printf("verify 256 MiB (%s): ours %.3f s, minisign %.3f s, ratio %.2f\n",
                legacy ? "legacy" : "prehashed", median(ours), median(tool),
                median(ours) / median(tool));
  }

  std::vector<test::TarEntry> entries;
  bench::write_random(dir / "program", 64ull << 20);
  entries.push_back({"vellora", test::TarEntry::Kind::File, test::read_file(dir / "program"), 0755});
  for (int i = 0; i < 2000; ++i)
    entries.push_back({"share/f" + std::to_string(i), test::TarEntry::Kind::File,
                       std::string(1000 + i, 'a'), 0644});
  const fs::path release = dir / "release.tar.gz";
  test::write_tar_gz(release, entries);
  std::vector<double> ours, tool;
  for (int r = 0; r < rounds; ++r) {
    fs::remove_all(dir / "a");
    fs::remove_all(dir / "b");
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    tool.push_back(bench::seconds_of([&] {
      test::run_tool({"tar", "-xzf", release.string(), "-C", (dir / "a").string()}, dir / "tar.log");
    }));
    ours.push_back(bench::seconds_of([&] { (void)updater::extract(release, dir / "b"); }));
  }
  std::printf("unpack 2,000 files + 64 MiB: ours %.3f s, tar %.3f s, ratio %.2f\n", median(ours),
              median(tool), median(ours) / median(tool));
}
