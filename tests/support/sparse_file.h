// Large local files for streaming tests: sparse, so that a gigabyte costs no
// disk, with a few marks whose places are read back after a round trip; and
// the process's peak resident memory, to show that nothing held a file whole.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vellora::test {

struct Mark {
  std::uint64_t offset = 0;
  std::string text;
};

// Marks at the start, just past the middle and at the very end of a file.
inline std::vector<Mark> spread_marks(std::uint64_t size) {
  return {{0, "first"}, {size / 2 + 3, "middle"}, {size - 4, "last"}};
}

// A file of `size` zero bytes but for the marks; false when it cannot be made.
inline bool make_sparse_file(const std::filesystem::path& path, std::uint64_t size,
                             const std::vector<Mark>& marks) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  for (const auto& m : marks)
    ok = ok && ::pwrite(fd, m.text.data(), m.text.size(), static_cast<off_t>(m.offset)) ==
                   static_cast<ssize_t>(m.text.size());
  return ::close(fd) == 0 && ok;
}

// What stands at the marks' places, each followed by "|" ("first|middle|last|"
// for an intact copy of spread_marks).
inline std::string read_marks(const std::filesystem::path& path, const std::vector<Mark>& marks) {
  std::ifstream in(path, std::ios::binary);
  std::string out;
  for (const auto& m : marks) {
    std::string buf(m.text.size(), '\0');
    in.seekg(static_cast<std::streamoff>(m.offset));
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    out += buf + "|";
  }
  return out;
}

// Peak resident memory of this process in KiB (VmHWM); -1 when unknown.
inline long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace vellora::test
