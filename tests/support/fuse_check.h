// Whether this machine can mount FUSE filesystems, for the tests that skip
// (saying why) where it cannot.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vellora::test {

inline bool fuse_usable(std::string* why) {
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *why = std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
    return false;
  }
  ::close(fd);
  return true;
}

}  // namespace vellora::test
