// uploads.json in the app-group folder: how many files each drive the
// extension host serves has still to send, so the window can say so before
// a quit or an unmount. Only the host writes it, whole (atomic_file), when
// a count changes, and "{}" when it stops; the application reads it while
// the host holds its lock, since a killed host leaves its last counts.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/error.h"

namespace vellora::appgroup {

// Keyed by the File Provider domain identifier (the connection's
// identifier); a drive with nothing pending is left out.
using PendingUploads = std::map<std::string, std::size_t>;

std::filesystem::path upload_status_path();

// Compact JSON: {"<domain>":<count>,...}; "{}" when nothing is pending.
std::string render_pending_uploads(const PendingUploads& pending);
// None when the text is not such an object of counts.
std::optional<PendingUploads> parse_pending_uploads(std::string_view text);

// The host's write (the group folder made as needed); the error is the system's text.
Status write_pending_uploads(const PendingUploads& pending);
// Empty when the file is missing or unreadable, or no host holds its lock.
PendingUploads read_pending_uploads();

// The host's side: looks at the counts every interval and writes the file
// when they changed (and once at start), so the window sees a count fall
// while it waits; "{}" once stopped, when the host sends nothing more.
class UploadStatusPublisher {
 public:
  struct Options {
    std::function<PendingUploads()> counts;
    std::function<Status(const PendingUploads&)> write = write_pending_uploads;
    std::chrono::milliseconds interval{250};
  };
  explicit UploadStatusPublisher(Options options);
  // stop()
  ~UploadStatusPublisher();
  UploadStatusPublisher(const UploadStatusPublisher&) = delete;
  UploadStatusPublisher& operator=(const UploadStatusPublisher&) = delete;

  // Ends the looking and writes "{}"; later calls do nothing.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vellora::appgroup
