/*
 * Uses a kernel record lock on one file to show whether the extension host runs. take_host_lock
 * returns the descriptor that carries the lock, so the caller must keep it open; host_lock_holder
 * asks the kernel who holds it.
 */
#include "src/appgroup/host_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vellora::appgroup {

namespace fs = std::filesystem;

namespace {

// A record lock rather than flock: its holder's process id can be asked for.
struct flock whole_file(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  // Zero length reaches to the end of the file, so an empty file can be locked too.
  fl.l_len = 0;
  return fl;
}

}  // namespace

fs::path extension_dir() {
  // The application's folder is net.vellora.app; the extension keeps its own.
  if (const char* h = std::getenv("HOME"); h && *h)
    return fs::path(h) / "Library" / "Application Support" / "net.vellora.files";
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : tmp;
}

fs::path host_lock_path() { return extension_dir() / "vellora-files.lock"; }

UniqueFd take_host_lock() {
  const fs::path file = host_lock_path();
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fd;
  struct flock fl = whole_file(F_WRLCK);
  int rc;
  // F_SETLK does not wait: a lock held elsewhere fails at once, and only an interrupted call is
  // repeated.
  do rc = ::fcntl(fd.get(), F_SETLK, &fl);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) fd.reset();
  return fd;
}

std::optional<pid_t> host_lock_holder() {
  UniqueFd fd(::open(host_lock_path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  struct flock fl = whole_file(F_WRLCK);
  // F_GETLK overwrites fl with a conflicting lock or sets F_UNLCK. The caller's own locks never
  // conflict, so a host asking about itself gets none.
  if (::fcntl(fd.get(), F_GETLK, &fl) != 0 || fl.l_type == F_UNLCK || fl.l_pid <= 0)
    return std::nullopt;
  return fl.l_pid;
}

}  // namespace vellora::appgroup
