// A member of a listed remote folder: what every provider builds and the
// storage layer hands out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vellora {

struct Entry {
  std::string name;  // the last component of path
  std::string path;  // "/" + the path below the connection's start folder, no trailing "/"
  bool is_dir = false;
  std::uint64_t size = 0;
  std::optional<std::string> modified;  // in the provider's own form
  std::optional<std::string> perms;     // FTP and SFTP only, e.g. "drwxr-xr-x"

  bool operator==(const Entry&) const = default;
};

}  // namespace vellora
