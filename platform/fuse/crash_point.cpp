#include "platform/fuse/crash_point.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "src/base/util.h"

namespace vellora::platform::fp::fuse {

void crash_point(std::string_view step) {
  static const char* const armed_by = std::getenv("VELLORA_FILES_CRASH_FILE");
  if (!armed_by || !*armed_by) return;
  auto armed = util::read_file_errno(armed_by);
  if (!armed) return;
  std::string name = *armed;
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
  if (name != step) return;
  // Removed first: the host started next runs through the step unharmed.
  if (std::remove(armed_by) != 0) return;
  ::kill(::getpid(), SIGKILL);
}

}  // namespace vellora::platform::fp::fuse
