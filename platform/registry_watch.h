// Watches the domain registry (domains.json in the app-group folder), or
// another file of that folder, for changes: by inotify on the folder where
// file events work, and by looking at the file's identity every poll
// interval in any case. Both the extension host and the application follow
// the registry this way; the application follows the host's notices and
// upload counts the same way.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace vellora::platform {

struct RegistryWatchOptions {
  // The folder that holds domains.json; asked at every look, so a folder
  // made (or moved) later is followed.
  std::function<std::filesystem::path()> group_dir;
  // The file of that folder to watch; empty: the domain registry.
  std::string file_name;
  std::chrono::milliseconds poll_interval{2000};
  bool file_events = true;
};

class RegistryWatch {
 public:
  RegistryWatch();
  // stop()
  ~RegistryWatch();
  RegistryWatch(const RegistryWatch&) = delete;
  RegistryWatch& operator=(const RegistryWatch&) = delete;

  // Calls on_change once now, on the calling thread, and then on the watch's
  // thread after every change of the file until stop(). The watch is in place
  // before the first call, so no change after it goes unnoticed. False (and
  // no thread) when already watching or no thread could be had; the first
  // call is made all the same.
  bool start(RegistryWatchOptions options, std::function<void()> on_change);
  // Ends the thread and waits for it; never from on_change.
  void stop();
  bool watching() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellora::platform
