#include "platform/mount_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace vellora::platform {

namespace {

constexpr const char* kDevice = "/dev/fuse";

bool executable_file(const std::string& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0;
}

bool on_path(std::string_view path, std::string_view program) {
  while (!path.empty()) {
    const auto colon = path.find(':');
    const std::string_view dir = path.substr(0, colon);
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    // An empty entry would mean the working folder, which no mount helper
    // should be taken from.
    if (dir.empty()) continue;
    if (executable_file(std::string(dir) + "/" + std::string(program))) return true;
  }
  return false;
}

struct TestProbe {
  std::mutex mu;
  std::optional<MountSupportProbe> probe;
};

TestProbe& test_probe() {
  static TestProbe p;
  return p;
}

}  // namespace

bool can_present_drives(const MountSupportProbe& probe) {
  const std::string device = probe.device.value_or(kDevice);
  // Opening it is what the mount does; a device node that the user (or the
  // container) may not open is no use.
  const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  ::close(fd);
  const bool root = probe.root.value_or(::geteuid() == 0);
  if (root) return true;
  std::string path;
  if (probe.path)
    path = *probe.path;
  else if (const char* p = std::getenv("PATH"))
    path = p;
  return on_path(path, kFuseMountHelper);
}

MountSupportProbe mount_support_probe() {
  auto& t = test_probe();
  std::lock_guard lock(t.mu);
  return t.probe.value_or(MountSupportProbe{});
}

void set_mount_support_probe_for_test(std::optional<MountSupportProbe> probe) {
  auto& t = test_probe();
  std::lock_guard lock(t.mu);
  t.probe = std::move(probe);
}

}  // namespace vellora::platform
