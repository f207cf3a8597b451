// Notices when a mount this process made is taken away by someone else
// (`fusermount3 -u`, the file manager's eject): the kernel flags
// /proc/self/mountinfo at every change of the mount table, and the folders
// being watched are looked for in it again.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vellora::platform {

class MountWatch {
 public:
  // on_gone is called on the watch's thread, once per folder, when a watched
  // folder that was seen mounted is mounted no more; the folder is then no
  // longer watched.
  explicit MountWatch(std::function<void(const std::filesystem::path& folder)> on_gone);
  // Ends the watch's thread; no call comes after it.
  ~MountWatch();
  MountWatch(const MountWatch&) = delete;
  MountWatch& operator=(const MountWatch&) = delete;

  // Watches a folder that was just mounted (the thread starts with the first).
  void watch(const std::filesystem::path& folder);
  // Stops watching before the caller unmounts the folder itself.
  void forget(const std::filesystem::path& folder);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The mount points /proc/self/mountinfo lists now (its fifth field, octal
// escapes decoded); exposed for tests.
std::vector<std::string> mount_points_of(std::string_view mountinfo);

// Whether `folder` is a mount point in this process's mount table now. Read
// from the table, so a mount whose server hangs or is exiting is not asked.
bool is_mount_point_now(const std::filesystem::path& folder);

}  // namespace vellora::platform
