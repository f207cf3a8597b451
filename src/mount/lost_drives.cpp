#include "src/mount/lost_drives.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "platform/registry_watch.h"
#include "src/appgroup/folder.h"
#include "src/base/util.h"
#include "src/mount/domains.h"
#include "src/mount/mount.h"

namespace vellora::mount {

namespace {

struct Listener {
  std::mutex mu;
  std::function<void()> call;
};

Listener& listener() {
  static auto* l = new Listener;  // the watch's thread may use it during exit
  return *l;
}

}  // namespace

std::vector<std::string> drop_lost_drives() {
  std::vector<std::string> lost;
  const std::vector<std::string> mounted = mounted_ids();
  if (mounted.empty()) return lost;
  const std::vector<std::string> listed = finder::list_domain_ids();
  if (listed.empty()) return lost;
  for (const auto& id : mounted) {
    if (std::ranges::find(listed, id) != listed.end()) continue;
    util::log("the drive " + id + " was unmounted outside Vellora");
    unmount(id);
    lost.push_back(id);
  }
  if (!lost.empty()) {
    std::function<void()> call;
    {
      auto& l = listener();
      std::lock_guard lock(l.mu);
      call = l.call;
    }
    if (call) call();
  }
  return lost;
}

void watch_lost_drives() {
  static std::once_flag once;
  std::call_once(once, [] {
    static auto* watch = new platform::RegistryWatch;  // runs for the process's life
    platform::RegistryWatchOptions options;
    options.group_dir = [] { return appgroup::group_dir(); };
    // The first look is made at once, on the caller's thread, which may hold
    // the mount lock: nothing can have been lost before the watch.
    auto first = std::make_shared<std::atomic<bool>>(true);
    watch->start(std::move(options), [first] {
      if (first->exchange(false)) return;
      drop_lost_drives();
    });
  });
}

void set_drives_changed_listener(std::function<void()> listener_fn) {
  auto& l = listener();
  std::lock_guard lock(l.mu);
  l.call = std::move(listener_fn);
}

}  // namespace vellora::mount
