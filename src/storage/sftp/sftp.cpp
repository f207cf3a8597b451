/*
 * Server paths come from the FTP helper, so both protocols resolve a start folder identically.
 */
#include "src/storage/sftp/sftp.h"

#include "src/storage/ftp/ftp.h"
#include "src/base/util.h"

namespace vellora::sftp {

std::string server_path(std::string_view start_folder, std::string_view path) {
  return ftp::server_path(start_folder, path);
}

}  // namespace vellora::sftp
