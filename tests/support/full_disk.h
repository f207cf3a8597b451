// A local file that takes no bytes, as on a full disk.
#pragma once

#include <filesystem>

namespace vellora::test {

// A link in `dir` to /dev/full, whose writes fail with ENOSPC. Removing the
// path removes the link, never the device.
inline std::filesystem::path full_disk_file(const std::filesystem::path& dir) {
  const std::filesystem::path p = dir / "full-disk";
  std::filesystem::remove(p);
  std::filesystem::create_symlink("/dev/full", p);
  return p;
}

}  // namespace vellora::test
