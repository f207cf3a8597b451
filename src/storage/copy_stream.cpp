/*
 * Moves bytes from a reader to a writer until the reader ends, reporting which side failed. The
 * descriptor version wraps two system calls as callbacks and runs the same loop.
 */
#include "src/storage/copy_stream.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "src/base/util.h"

namespace vellora::backend {

std::expected<std::uint64_t, CopyError> copy_stream(const ReadFn& read, const WriteFn& write) {
  std::vector<char> buffer(kCopyBufferSize, '\0');
  std::uint64_t total = 0;
  for (;;) {
    ssize_t got = read(buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      // Saved at once, since later calls may change errno.
      int e = errno;
      return std::unexpected(CopyError{true, e, util::os_error(e)});
    }
    if (got == 0) return total;
    std::size_t off = 0;
    // A write may take only part of the piece, so the rest is offered again.
    while (off < static_cast<std::size_t>(got)) {
      ssize_t put = write(buffer.data() + off, static_cast<std::size_t>(got) - off);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        // A write of 0 sets no errno, so EIO stands in.
        int e = put == 0 ? EIO : errno;
        return std::unexpected(CopyError{false, e, put == 0 ? "failed to write whole buffer" : util::os_error(e)});
      }
      off += static_cast<std::size_t>(put);
    }
    total += static_cast<std::uint64_t>(got);
  }
}

namespace {

bool is_socket(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

std::expected<std::uint64_t, CopyError> copy_stream(int from_fd, int to_fd, std::stop_token stop) {
  const bool to_socket = is_socket(to_fd);
  return copy_stream([from_fd, &stop](char* b, std::size_t n) -> ssize_t {
                       // Tested before each read only: a piece already read is still written in
                       // full.
                       if (stop.stop_requested()) {
                         errno = ECANCELED;
                         return -1;
                       }
                       return ::read(from_fd, b, n);
                     },
                     [to_fd, to_socket](const char* d, std::size_t n) {
                       // MSG_NOSIGNAL turns a closed peer into EPIPE, but send works on sockets
                       // alone.
                       return to_socket ? ::send(to_fd, d, n, MSG_NOSIGNAL) : ::write(to_fd, d, n);
                     });
}

}  // namespace vellora::backend
