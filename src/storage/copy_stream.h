// The one copy loop of streamed transfers between a local file and a
// provider's connection (FTP data sockets, SFTP handles).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>

namespace vellora::backend {

inline constexpr std::size_t kCopyBufferSize = 262144;

// Which side of a copy failed, with the system's description of errno.
struct CopyError {
  bool reading = false;
  int errnum = 0;
  std::string text;
};

// A side of a copy: bytes moved, or -1 with errno set (as read(2)/write(2)).
using ReadFn = std::function<ssize_t(char* buffer, std::size_t size)>;
using WriteFn = std::function<ssize_t(const char* data, std::size_t size)>;

// Copies everything `read` gives into `write` through one zero-filled buffer
// of kCopyBufferSize bytes and returns the byte count. A call interrupted by
// a signal is repeated; a read of 0 bytes ends the copy; each piece read is
// written whole, and a write of 0 bytes is an error.
std::expected<std::uint64_t, CopyError> copy_stream(const ReadFn& read, const WriteFn& write);

// The same between two file descriptors (files or sockets; sockets are
// written without raising SIGPIPE). A stop ends it between pieces as a
// failed read (ECANCELED).
std::expected<std::uint64_t, CopyError> copy_stream(int from_fd, int to_fd, std::stop_token stop = {});

}  // namespace vellora::backend
