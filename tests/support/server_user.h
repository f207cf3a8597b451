// Who a peer server runs as. When the tests run as root, servers that refuse
// root (apache) or should not have it (vsftpd) run as an unprivileged user,
// who must be able to reach and change what they serve; otherwise they run
// as the test itself and nothing needs handing over.
#pragma once

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string>

namespace vellora::test {

class ServerUser {
 public:
  // Under root the first of `names` that exists; else the test's own user.
  static std::expected<ServerUser, std::string> pick(std::initializer_list<const char*> names);

  // True when the server runs as another user than the test.
  bool switched() const { return uid_ >= 0; }
  int uid() const { return uid_; }
  int gid() const { return gid_; }

  // Gives the file or the whole tree to that user.
  void hand_over(const std::filesystem::path& path) const;
  // Lets that user pass through every folder above path.
  void open_way_to(const std::filesystem::path& path) const;

 private:
  int uid_ = -1;
  int gid_ = -1;
};

}  // namespace vellora::test
