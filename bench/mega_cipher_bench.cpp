// The MEGA download path's per-chunk work (AES-128-CTR decryption in place,
// then the chunk MAC: the last block of AES-128-CBC) over 256 MiB in the
// chunk plan, against `openssl enc -aes-128-ctr` and `-aes-128-cbc` over the
// same bytes in the same run. Prints throughputs and ratios (ours / openssl's;
// 1.0 is as fast as OpenSSL's own tool, which does one cipher per pass where
// the download does two).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "src/storage/mega/transfer.h"

namespace {

constexpr std::size_t kTotal = 256u << 20;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Best of three runs of a shell command, in seconds.
double time_command(const std::string& cmd) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto t = Clock::now();
    if (std::system(cmd.c_str()) != 0) return -1;
    best = std::min(best, seconds_since(t));
  }
  return best;
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  const fs::path file = fs::temp_directory_path() / ("mega-bench-" + std::to_string(::getpid()));
  std::vector<unsigned char> buf(vellora::mega::kMaxChunk + 16), scratch(vellora::mega::kMaxChunk + 16);
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
  {
    std::ofstream out(file, std::ios::binary);
    for (std::size_t at = 0; at < kTotal; at += vellora::mega::kMaxChunk)
      out.write(reinterpret_cast<const char*>(buf.data()), vellora::mega::kMaxChunk);
  }
  const std::string key(16, '\x2a'), nonce(8, '\x17');

  // The same loop as a download, from memory: the disk is not what is measured.
  double ours = 1e9;
  for (int run = 0; run < 3; ++run) {
    vellora::mega::Ctr ctr(key, nonce);
    vellora::mega::ChunkMac mac(key, nonce);
    auto t = Clock::now();
    std::size_t done = 0;
    for (vellora::mega::ChunkPlan plan; done < kTotal; plan.advance()) {
      const std::size_t n = std::min(plan.size, kTotal - done);
      ctr.apply(buf.data(), n);
      mac.add_chunk(buf.data(), n, scratch.data());
      done += n;
    }
    volatile char sink = mac.condensed()[0];
    (void)sink;
    ours = std::min(ours, seconds_since(t));
  }
  const std::string hexkey = "2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a", iv = "17171717171717170000000000000000";
  const std::string args = " -K " + hexkey + " -iv " + iv + " -nopad -in " + file.string() + " -out /dev/null";
  const double ctr_s = time_command("openssl enc -aes-128-ctr" + args);
  const double cbc_s = time_command("openssl enc -aes-128-cbc" + args);
  fs::remove(file);
  if (ctr_s < 0 || cbc_s < 0) {
    std::fprintf(stderr, "openssl enc failed\n");
    return 1;
  }
  const double mib = kTotal / 1048576.0;
  std::printf("download path (CTR + chunk MAC): %8.1f MiB/s\n", mib / ours);
  std::printf("openssl enc -aes-128-ctr:        %8.1f MiB/s\n", mib / ctr_s);
  std::printf("openssl enc -aes-128-cbc:        %8.1f MiB/s\n", mib / cbc_s);
  std::printf("ratio vs aes-128-ctr:            %8.2f\n", ctr_s / ours);
  std::printf("ratio vs aes-128-cbc:            %8.2f\n", cbc_s / ours);
  std::printf("ratio vs ctr + cbc passes:       %8.2f\n", (ctr_s + cbc_s) / ours);
  return 0;
}
