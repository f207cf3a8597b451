// Large files for streaming tests: a sparse file with text marks at its
// start, middle and end (so that a transfer that drops, moves or duplicates
// bytes shows), and the peak resident memory of the test process (run such a
// test in a process of its own, as gtest_discover_tests does, so that earlier
// tests do not set the peak).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace vellora::test {

// VmHWM of /proc/self/status in KiB; -1 when it cannot be read.
inline long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

inline std::vector<std::pair<std::uint64_t, std::string>> sparse_marks(std::uint64_t size) {
  return {{0, "first"}, {size / 2 + 3, "middle"}, {size - 4, "last"}};
}

// A sparse file of `size` bytes (at least 16) holding only the marks.
inline bool make_sparse_file(const std::filesystem::path& p, std::uint64_t size) {
  int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  for (const auto& [off, text] : sparse_marks(size))
    ok = ok && ::pwrite(fd, text.data(), text.size(), static_cast<off_t>(off)) ==
                   static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

// The marks as found in the file, "first|middle|last|" when all are in place.
inline std::string marks_of(const std::filesystem::path& p, std::uint64_t size) {
  std::ifstream in(p, std::ios::binary);
  std::string out;
  for (const auto& [off, text] : sparse_marks(size)) {
    std::string buf(text.size(), '\0');
    in.seekg(static_cast<std::streamoff>(off));
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    out += buf + "|";
  }
  return out;
}

}  // namespace vellora::test
