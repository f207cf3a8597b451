/*
 * Picks the user a server runs as, then hands it files and opens the folders above them; both
 * steps do nothing while uid_ is -1, the mark for running as the test itself.
 */
#include "support/server_user.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellora::test {
namespace fs = std::filesystem;

std::expected<ServerUser, std::string> ServerUser::pick(std::initializer_list<const char*> names) {
  ServerUser user;
  if (::geteuid() != 0) return user;
  for (const char* name : names) {
    if (const passwd* pw = ::getpwnam(name)) {
      user.uid_ = static_cast<int>(pw->pw_uid);
      user.gid_ = static_cast<int>(pw->pw_gid);
      return user;
    }
  }
  // Reached only as root with no name found; returning the default user here would read as not
  // switched.
  return std::unexpected("no unprivileged user to run the server as");
}

void ServerUser::hand_over(const fs::path& path) const {
  if (!switched()) return;
  (void)::lchown(path.c_str(), uid_, gid_);
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return;
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::end(it); it.increment(ec))
    (void)::lchown(it->path().c_str(), uid_, gid_);
}

void ServerUser::open_way_to(const fs::path& path) const {
  if (!switched()) return;
  // Starts at the parent, so path's own mode stays: /srv/a/b opens /srv/a, then /srv.
  for (fs::path p = path.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0)
      ::chmod(p.c_str(), (st.st_mode & 07777) | S_IXOTH);
  }
}

}  // namespace vellora::test
