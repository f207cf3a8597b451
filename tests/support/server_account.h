// Servers that the tests start while they run as root run unprivileged
// (apache refuses root, sshd must not log root in): the folders they serve
// and the state they keep must then be theirs and reachable.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vellora::test {

struct ServerAccount {
  int uid = -1;
  int gid = -1;
  std::string name;
};

// When the tests run as root: the first of the named accounts that exists
// (none when none does); when they do not, the tests' own account.
std::optional<ServerAccount> server_account(const std::vector<std::string>& names);

// The tree (its root included, links not followed) given to uid:gid.
void chown_tree(const std::filesystem::path& root, int uid, int gid);

// Every folder from path up to "/" lets others pass (o+x), so that a server
// of another account reaches what lies below.
void make_passable(const std::filesystem::path& path);

}  // namespace vellora::test
