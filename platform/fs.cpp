/*
 * Stores the mark as an extended attribute, replacing any earlier value, and returns errno on
 * failure.
 */
#include "platform/fs.h"

#include <cerrno>
#include <sys/xattr.h>

namespace vellora::platform {

int set_quarantine(const std::string& path, const std::string& value) {
  if (::setxattr(path.c_str(), "user.vellora.quarantine", value.data(), value.size(), 0) != 0)
    return errno;
  return 0;
}

}  // namespace vellora::platform
