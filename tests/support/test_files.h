// Test data for transfers: reproducible pseudo-random contents, large sparse
// files with markers at the start, the middle and the end, and the peak
// memory of the test process.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

namespace vellora::test {

// n bytes of xorshift output: the same for the same seed.
inline std::string pattern(std::size_t n, std::uint32_t seed = 2463534242u) {
  std::string s(n, '\0');
  std::uint32_t x = seed;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// A sparse file of `size` bytes (at least 16) that holds "first", "middle"
// and "last" at fixed places; false when it cannot be made.
inline bool write_sparse_with_marks(const std::filesystem::path& path, std::uint64_t size) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  for (const auto& [off, text] : {std::pair<std::uint64_t, std::string>{0, "first"},
                                  {size / 2 + 3, "middle"},
                                  {size - 4, "last"}})
    ok = ok && ::pwrite(fd, text.data(), text.size(), static_cast<off_t>(off)) ==
                   static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

// The markers of such a file of `size` bytes: "first|middle|last|" when intact.
inline std::string marks_of(const std::filesystem::path& path, std::uint64_t size) {
  std::ifstream in(path, std::ios::binary);
  std::string out;
  for (auto [off, len] : {std::pair<std::uint64_t, int>{0, 5}, {size / 2 + 3, 6}, {size - 4, 4}}) {
    std::string buf(static_cast<std::size_t>(len), '\0');
    in.seekg(static_cast<std::streamoff>(off));
    in.read(buf.data(), len);
    out += buf + "|";
  }
  return out;
}

// The process's peak resident memory (VmHWM) in KiB, -1 when unknown.
inline long vm_hwm_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace vellora::test
