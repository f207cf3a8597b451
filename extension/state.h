// The extension's persisted state of one domain: stable item identifiers for
// drive paths, the remembered listing (child versions) of every folder that
// was listed, when each folder was last enumerated, and the sync anchor.
// Saved to state-<domain>.json in the extension's own data folder, debounced:
// changes within the save delay of the first unsaved one go out in one write.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "extension/entry.h"

namespace vellora::ext {

// child path -> version
using Listing = std::unordered_map<std::string, std::string>;

struct StateOptions {
  std::chrono::milliseconds save_delay{5000};
  // Wall-clock seconds since 1970 with fraction; the system clock by default.
  std::function<double()> now;
};

// ~/Library/Application Support/net.vellora.files, or the temporary folder
// when the user has no home folder.
std::filesystem::path default_state_dir();

// "state-<domain>.json", with "/", "%" and control characters of the domain
// percent-encoded so the name stays inside the folder.
std::string state_file_name(std::string_view domain);

class State {
 public:
  static constexpr double kRecentWindow = 900.0;  // seconds
  static constexpr std::size_t kRecentLimit = 25;

  // Loads the domain's file from `folder` (created when missing); a missing
  // or undecodable file gives an empty state with anchor 1.
  State(std::string_view domain, int listed_limit,
        std::filesystem::path folder = default_state_dir(), StateOptions options = {});
  // Writes a save that is still pending: identifiers handed out just before
  // must be the same after a restart.
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // The identifier of a path, made (and saved) on first request; the root
  // container identifier for "/".
  std::string id(std::string_view path);
  // The path of an identifier; "/" for the root container; none otherwise.
  std::optional<std::string> path(std::string_view id) const;

  // Replaces the folder's remembered listing by the children's versions (the
  // first of a repeated path counts); `opened` also marks it enumerated now.
  void remember(std::string_view folder, const std::vector<DavEntry>& children, bool opened = false);
  // Records a created or changed entry in its parent's listing when that is
  // remembered; raises the anchor either way.
  void note_child(const DavEntry& entry);
  // Rewrites `from` and every path under it to lie under `to`; identifiers
  // stay. Raises the anchor.
  void move(std::string_view from, std::string_view to);
  // A file moved over the file at `to`: `to` keeps its identifier and
  // `from`'s is forgotten; when `to` has none yet, as move. Raises the anchor.
  void replace(std::string_view from, std::string_view to);
  // Drops `path` and everything under it; raises the anchor.
  void forget(std::string_view path);
  void bump_anchor();
  std::int64_t anchor() const;

  // Folders enumerated within the recent window that still have a listing,
  // newest first, at most kRecentLimit, each with its listing.
  std::vector<std::pair<std::string, Listing>> recent_folders() const;
  std::unordered_map<std::string, Listing> known_folders() const;

  void set_listed_limit(int limit);
  int listed_limit() const;
  // Keeps only the listings of the recent folders; the number dropped.
  std::size_t shrink();

  // Writes a pending save now.
  void flush();

  const std::filesystem::path& file() const { return file_; }
  // Whole-file writes made so far (for tests of the debounce).
  std::size_t writes() const;

 private:
  struct Snapshot;
  void prune_locked();
  void keep_only_locked(const std::vector<std::string>& keep);
  std::vector<std::string> recently_opened_locked() const;
  void save_locked();
  void write_pending();
  void save_loop(std::stop_token stop);
  double now() const;

  std::filesystem::path file_;
  StateOptions options_;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> ids_;    // identifier -> path
  std::unordered_map<std::string, std::string> paths_;  // path -> identifier
  std::unordered_map<std::string, Listing> listed_;
  std::unordered_map<std::string, double> opened_;
  std::int64_t anchor_ = 1;
  int listed_limit_ = 0;
  bool save_scheduled_ = false;
  std::chrono::steady_clock::time_point save_due_{};
  std::size_t writes_ = 0;

  std::mutex write_mutex_;  // orders whole-file writes; taken before mutex_
  std::condition_variable_any save_wanted_;
  std::jthread saver_;      // last: started once everything above exists
};

}  // namespace vellora::ext
