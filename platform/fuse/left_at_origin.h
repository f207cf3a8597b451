// A file a refused rename set aside at the origin under a hidden name, whose
// own name another file took meanwhile, that could not be copied to the
// recovery folder (its fetch refused, the copy not stored, or a folder): it
// stays at the origin under the hidden name, and the window is told once.
#pragma once

#include <functional>
#include <string>

namespace vellora::platform::fp::fuse {

struct LeftAtOrigin {
  std::string drive;   // the drive's display name
  std::string path;    // the file's place in the drive ("a/b.txt")
  std::string reason;  // why it could not be kept, for the user
  std::string hidden;  // the name it stays under at the origin
};

// Who hears of it besides the log: the extension host sets it once at start
// to the notices the window shows. Called on the settling thread.
void set_left_at_origin_listener(std::function<void(const LeftAtOrigin&)> listener);

// Tells the listener, if any.
void tell_left_at_origin(const LeftAtOrigin& left);

}  // namespace vellora::platform::fp::fuse
