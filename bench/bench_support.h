// What the benchmark programs share: timing, medians, incompressible files,
// the work folder that a peer serving as another user can read, and this
// process's memory figures.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace vellora::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_of(const std::function<void()>& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// size bytes of seeded random data, so compression cannot help either side.
inline void write_random(const std::filesystem::path& p, std::uint64_t size) {
  std::ofstream out(p, std::ios::binary);
  std::mt19937_64 rng(42);
  std::string block(1 << 20, '\0');
  for (std::uint64_t done = 0; done < size; done += block.size()) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      std::uint64_t v = rng();
      std::memcpy(block.data() + i, &v, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - done)));
  }
}

// A fresh folder "<TMPDIR or /tmp>/<prefix>-XXXXXX" that others may enter
// (the served peer may run as another user); none when it cannot be made.
inline std::optional<std::filesystem::path> make_work_dir(const std::string& prefix) {
  namespace fs = std::filesystem;
  const char* tmpdir = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/" + prefix + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return std::nullopt;
  }
  const fs::path work = tmpl;
  fs::permissions(work, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return work;
}

// A field of /proc/self/status ("VmRSS", "VmHWM") in KiB; -1 when absent.
inline long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return -1;
}

// Starts a new peak: memory freed earlier goes back to the system, then VmHWM
// becomes the current resident size.
inline void reset_peak() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace vellora::bench
