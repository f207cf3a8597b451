/*
 * Compares each step reached with the name in a file that is read afresh every time, so a test can
 * arm or release steps while the process runs; only the file's path is fixed, at the first call.
 */
#include "platform/fuse/crash_point.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "src/base/util.h"

namespace vellora::platform::fp::fuse {

namespace {

constexpr std::string_view kPause = "pause ";
constexpr auto kPauseLimit = std::chrono::minutes(10);

// None when the file cannot be read, which leaves every step unarmed. Trailing newlines and spaces
// go, so "upload-end\n" matches upload-end.
std::optional<std::string> armed_step(const char* armed_by) {
  auto armed = util::read_file_errno(armed_by);
  if (!armed) return std::nullopt;
  std::string name = *armed;
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
  return name;
}

}  // namespace

void crash_point(std::string_view step) {
  static const char* const armed_by = std::getenv("VELLORA_FILES_CRASH_FILE");
  if (!armed_by || !*armed_by) return;
  const auto name = armed_step(armed_by);
  if (!name) return;
  if (name->starts_with(kPause) && std::string_view(*name).substr(kPause.size()) == step) {
    const std::string reached = std::string(armed_by) + "." + std::string(step);
    if (std::FILE* f = std::fopen(reached.c_str(), "w")) std::fclose(f);
    const auto end = std::chrono::steady_clock::now() + kPauseLimit;
    // Removing the file ends the wait as rewriting it does, since an empty optional never equals a
    // name. The steady clock keeps system time changes from moving the limit.
    while (armed_step(armed_by) == *name && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return;
  }
  if (*name != step) return;
  // Removed first: the host started next runs through the step unharmed.
  if (std::remove(armed_by) != 0) return;
  ::kill(::getpid(), SIGKILL);
}

}  // namespace vellora::platform::fp::fuse
