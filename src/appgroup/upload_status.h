// uploads.json in the app-group folder: what each drive the extension host
// serves has still to upload, so the window can show it and ask before a
// quit or an unmount. Only the host writes it, whole (atomic_file), when it
// changes, and "{}" when it stops; the application reads it while the host
// holds its lock, since a killed host leaves its last counts.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"

namespace vellora::appgroup {

// One drive's uploads still to make.
struct DriveUploads {
  std::size_t pending = 0;  // written files the origin lacks
  std::size_t open = 0;     // of them, held open for writing by a program: uploaded once closed
  std::size_t failed = 0;   // of them, whose last upload failed (tried again)
  std::vector<std::string> open_names;  // places in the drive of some open ones (the host bounds them)
  auto operator<=>(const DriveUploads&) const = default;
};

// The file is far smaller than this; a larger one is not the host's.
inline constexpr std::size_t kUploadStatusMaxBytes = 1024 * 1024;

// Keyed by the File Provider domain identifier (the connection's
// identifier); a drive with nothing pending is left out.
using PendingUploads = std::map<std::string, DriveUploads>;

std::size_t total_pending(const PendingUploads& pending);

std::filesystem::path upload_status_path();

// Compact JSON: {"<domain>":{"pending":n,"open":k,"failed":m,"open_names":[...]},...};
// "{}" when nothing is pending. The page reads this form too.
std::string render_pending_uploads(const PendingUploads& pending);
// The page's form of a read: the above, or null when nothing is known.
std::string render_pending_uploads(const std::optional<PendingUploads>& pending);
// None when the text is not such an object. A count alone ({"<domain>":n},
// as earlier hosts wrote) is read as that many pending.
std::optional<PendingUploads> parse_pending_uploads(std::string_view text);

// The host's write (the group folder made as needed); the error is the system's text.
Status write_pending_uploads(const PendingUploads& pending);
// Empty when no host holds its lock (or the file is missing); none, nothing
// known, when a host runs but the file cannot be read, is not a regular
// file, is too large or is not a report: the window then asks as if uploads
// were pending.
std::optional<PendingUploads> read_pending_uploads();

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
