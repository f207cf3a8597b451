/*
 * Puts the home directory in place of a leading ~ and resolves server paths by the rule the FTP
 * code uses.
 */
#include "src/sftp.h"

#include "src/ftp.h"
#include "src/util.h"

namespace vellora::sftp {

std::string expand_home(std::string_view path) {
  // A form such as ~bob/x stays as it is, and so does ~/x when no home directory is found.
  if (path == "~" || path.starts_with("~/")) {
    if (auto home = util::home_dir()) return *home + std::string(path.substr(1));
  }
  return std::string(path);
}

std::string server_path(std::string_view start_folder, std::string_view path) {
  return ftp::server_path(start_folder, path);
}

}  // namespace vellora::sftp
