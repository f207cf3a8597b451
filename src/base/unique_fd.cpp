#include "src/base/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace vellora {

void UniqueFd::reset(int fd) noexcept {
  if (int old = std::exchange(fd_, fd); old >= 0 && old != fd) ::close(old);
}

int UniqueFd::close() noexcept {
  const int fd = release();
  if (fd < 0) return 0;
  // Linux frees the descriptor even when close fails: never retry.
  return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace vellora
