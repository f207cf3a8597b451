/*
 * Gives files and folders local names by letting the system call that creates the name decide
 * whether it is free, which leaves no gap between looking and making. claim_free_name repeats
 * claim_name, and link_free_name repeats place_at, over the plain name and then the numbered ones;
 * both go on to the next name only on EEXIST.
 */
#include "src/storage/free_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "src/storage/paths.h"

namespace vellora::backend {

void Claim::release() const {
  struct stat st {};
  // Device and inode identify what was made; lstat keeps a link now at the path from being
  // followed to its target.
  if (::lstat(path.c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino) return;
  // rmdir refuses a folder that has been filled since, so its contents survive.
  if (S_ISDIR(st.st_mode))
    ::rmdir(path.c_str());
  else
    ::unlink(path.c_str());
}

std::expected<Claim, ClaimError> claim_name(const std::string& path, bool folder) {
  struct stat st {};
  int err = 0;
  if (folder) {
    if (::mkdir(path.c_str(), 0777) != 0 || ::lstat(path.c_str(), &st) != 0) err = errno;
  } else {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      err = errno;
    } else {
      if (::fstat(fd, &st) != 0) {
        // Saved at once, because unlink and close may change errno.
        err = errno;
        ::unlink(path.c_str());
      }
      ::close(fd);
    }
  }
  if (err != 0) return std::unexpected(ClaimError{path, err});
  return Claim{path, st.st_dev, st.st_ino};
}

namespace {

// link() refusals that say the file system has no hard links here.
bool no_hard_links(int err) {
  return err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK;
}

// The file under exactly path: 0, or the errno (EEXIST when taken).
int place_at(const std::string& file, const std::string& path) {
  if (::link(file.c_str(), path.c_str()) == 0) {
    ::unlink(file.c_str());
    return 0;
  }
  const int err = errno;
  if (!no_hard_links(err)) return err;
  // The empty claim comes first because rename alone would replace whatever stands at path.
  auto claim = claim_name(path, false);
  if (!claim) return claim.error().err;
  if (::rename(file.c_str(), path.c_str()) != 0) {
    // Kept before release, whose own calls may overwrite errno.
    const int failed = errno;
    claim->release();
    return failed;
  }
  return 0;
}

}  // namespace

std::expected<std::string, ClaimError> link_free_name(const std::string& file, const std::string& dir,
                                                      std::string_view name, bool numbered) {
  // An empty dir becomes "/", the root; "/a" and "/a/" both give "/a/".
  const std::string prefix = dir.empty() || dir.back() != '/' ? dir + "/" : dir;
  for (std::uint64_t n = 1;; ++n) {
    std::string path = prefix + (n == 1 ? std::string(name) : numbered_name(name, n));
    const int err = place_at(file, path);
    if (err == 0) return path;
    if (err != EEXIST || !numbered) return std::unexpected(ClaimError{std::move(path), err});
  }
}

std::expected<Claim, ClaimError> claim_free_name(const std::string& dir, std::string_view name,
                                                 bool folder) {
  const std::string prefix = dir.empty() || dir.back() != '/' ? dir + "/" : dir;
  for (std::uint64_t n = 1;; ++n) {
    auto claim =
        claim_name(prefix + (n == 1 ? std::string(name) : numbered_name(name, n)), folder);
    if (claim || claim.error().err != EEXIST) return claim;
  }
}

}  // namespace vellora::backend
