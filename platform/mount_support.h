// Whether this machine can show drives in the file manager: the drives are
// presented through FUSE, which needs a usable /dev/fuse and, for a user
// other than root, the fusermount3 helper on the PATH.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellora::platform {

inline constexpr std::string_view kFusePackage = "fuse3";
inline constexpr std::string_view kFuseMountHelper = "fusermount3";

// What the answer is made of; each part, when none, is read from the
// process (the real device, the PATH variable, the effective user).
struct MountSupportProbe {
  std::optional<std::string> device;  // "/dev/fuse"
  std::optional<std::string> path;    // the PATH to search for the helper
  std::optional<bool> root;
};

// True when the device opens for reading and writing and either the user
// is root or the helper is an executable file in one of the PATH's folders.
bool can_present_drives(const MountSupportProbe& probe = {});

// The probe the application uses: the real one, or the one a test put in
// (none puts the real one back).
MountSupportProbe mount_support_probe();
void set_mount_support_probe_for_test(std::optional<MountSupportProbe> probe);

}  // namespace vellora::platform
