// Moving whole files between the Mac and a saved connection: a download into
// the Downloads folder under a free name, one uploaded file, and dropped
// files and folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "src/commands/bodies.h"
#include "src/storage/mega/mega.h"
#include "src/storage/tree_upload.h"

namespace vellora::commands {

std::string download_name(std::string_view cloud_path) {
  const auto slash = cloud_path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? cloud_path : cloud_path.substr(slash + 1);
  if (!mega::valid_name(last)) return "download";
  return std::string(last);
}

std::string numbered_name(const std::string& name, unsigned n) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name + " " + std::to_string(n);
  return name.substr(0, dot) + " " + std::to_string(n) + name.substr(dot);
}

namespace {

// A target claimed by creating it empty: two downloads of one name at once
// then take different names, and the download replaces only its own claim.
struct Reservation {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;

  // Removes the claim, unless something else stands there by now.
  void release() const {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) ::unlink(path.c_str());
  }
};

// The first free name of name, name 2, name 3, ... in folder. O_EXCL with
// O_NOFOLLOW counts a dangling link as taken and never writes through it.
Result<Reservation> reserve(const std::string& folder, const std::string& name) {
  for (unsigned n = 1;; ++n) {
    const std::string path = folder + "/" + (n == 1 ? name : numbered_name(name, n));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(Error::os(path, errno));
    }
    struct stat st {};
    const int got = ::fstat(fd, &st);
    ::close(fd);
    if (got != 0) {
      const int err = errno;
      ::unlink(path.c_str());
      return std::unexpected(Error::os(path, err));
    }
    return Reservation{path, st.st_dev, st.st_ino};
  }
}

}  // namespace

Answer cmd_download(const Args& args, const Call&) {
  auto target = id_and_path(args, "cloudPath");
  if (!target) return fail(target.error());
  auto resolved = resolve_backend(target->id);
  if (!resolved) return fail(resolved.error());

  const std::string name = download_name(target->path);
  auto folder = downloads_dir();
  if (!folder) return fail("no downloads folder");
  // A Linux home need not have one yet; a user's own folder, so 0755.
  if (::mkdir(folder->c_str(), 0755) != 0 && errno != EEXIST) return fail(Error::os(*folder, errno).fmt());
  auto reserved = reserve(*folder, name);
  if (!reserved) return fail(reserved.error().fmt());
  if (auto done = backend::download_quarantined(resolved->backend, target->path, reserved->path); !done) {
    reserved->release();
    return fail(done.error());
  }
  return json::quote(reserved->path);
}

Answer cmd_upload(const Args& args, const Call&) {
  auto target = id_and_path(args, "cloudPath");
  if (!target) return fail(target.error());
  auto local_path = args.text("localPath");
  if (!local_path) return fail(local_path.error());
  auto resolved = resolve_backend(target->id);
  if (!resolved) return fail(resolved.error());
  if (auto sent = backend::upload(resolved->backend, target->path, *local_path); !sent)
    return fail(sent.error().fmt());
  mount::signal_changed(target->id);
  return "null";
}

Answer cmd_upload_paths(const Args& args, const Call&) {
  auto target = id_and_path(args, "destDir");
  if (!target) return fail(target.error());
  auto paths = args.text_list("paths");
  if (!paths) return fail(paths.error());
  auto resolved = resolve_backend(target->id);
  if (!resolved) return fail(resolved.error());
  auto count = backend::upload_tree(resolved->backend, target->path, *paths);
  if (!count) return fail(count.error());
  mount::signal_changed(target->id);
  return std::to_string(*count);
}

}  // namespace vellora::commands
