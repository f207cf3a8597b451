/*
 * Looks up the account a server runs as, whose ids can then go to chown_tree, while make_passable
 * opens the folders on the way; failed ownership or mode changes are ignored.
 */
#include "support/server_account.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellora::test {
namespace fs = std::filesystem;

std::optional<ServerAccount> server_account(const std::vector<std::string>& names) {
  if (::geteuid() != 0) {
    const passwd* pw = ::getpwuid(::geteuid());
    if (pw == nullptr) return std::nullopt;
    return ServerAccount{static_cast<int>(pw->pw_uid), static_cast<int>(pw->pw_gid), pw->pw_name};
  }
  for (const auto& name : names)
    if (const passwd* pw = ::getpwnam(name.c_str()))
      return ServerAccount{static_cast<int>(pw->pw_uid), static_cast<int>(pw->pw_gid), pw->pw_name};
  return std::nullopt;
}

void chown_tree(const fs::path& root, int uid, int gid) {
  (void)::lchown(root.c_str(), uid, gid);
  std::error_code ec;
  // The link itself has changed owner above; returning here keeps the walk out of its target,
  // since is_directory follows links.
  if (fs::is_symlink(root, ec) || !fs::is_directory(root, ec)) return;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec))
    (void)::lchown(it->path().c_str(), uid, gid);
}

void make_passable(const fs::path& path) {
  // A relative path is made absolute first, so that the climb covers the folders above it too.
  for (fs::path p = fs::absolute(path); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    // Only o+x is added: 0750 becomes 0751.
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_IXOTH) == 0)
      ::chmod(p.c_str(), (st.st_mode & 07777) | S_IXOTH);
  }
}

}  // namespace vellora::test
