// A local file that takes no bytes, as on a full disk; a small file system
// that can be filled and freed again.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "support/temp_env.h"

namespace vellora::test {

// A link in `dir` to /dev/full, whose writes fail with ENOSPC. Removing the
// path removes the link, never the device.
inline std::filesystem::path full_disk_file(const std::filesystem::path& dir) {
  const std::filesystem::path p = dir / "full-disk";
  std::filesystem::remove(p);
  std::filesystem::create_symlink("/dev/full", p);
  return p;
}

// Makes the log `file` end at a page's end by appending through `put` a
// record with the padding it is given (twice: once to learn a line's
// length), so that on a filled disk its next line needs a page there is
// none of. True once it does.
inline bool end_at_page(const std::filesystem::path& file, const std::function<int(const std::string&)>& put) {
  const auto before = std::filesystem::file_size(file);
  if (put("") != 0) return false;
  const auto line = std::filesystem::file_size(file) - before;
  if (put(std::string((4096 - (before + 2 * line) % 4096) % 4096, 'p')) != 0) return false;
  return std::filesystem::file_size(file) % 4096 == 0;
}

// A tmpfs of a few pages in a temporary folder, unmounted at the end.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& size = "64k") {
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0) mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  std::filesystem::path path() const { return dir_.path(); }
  // Takes the free space; true once a write meets ENOSPC.
  bool fill() {
    int fd = ::open((dir_.path() / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) return false;
    const std::string block(512, 'x');
    bool full = false;
    for (int i = 0; i < 100000 && !full; ++i)
      if (::write(fd, block.data(), block.size()) < 0) full = errno == ENOSPC;
    // Byte by byte into the last page.
    while (full && ::write(fd, "x", 1) == 1) {
    }
    ::close(fd);
    return full;
  }
  void free_up() { std::filesystem::remove(dir_.path() / "filler"); }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

}  // namespace vellora::test
