// Temporary files of the storage layer: fresh paths in the application's
// private folder "vellora-tmp" of the user's temporary directory, the
// once-per-run sweep of files that earlier runs left behind, and the
// application's clearing of it at start.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "src/base/error.h"

namespace vellora::backend {

// Files older than this are taken for leftovers of an earlier run.
inline constexpr std::chrono::seconds kTempMaxAge{86400};

// tmpdir::system_dir() / "vellora-tmp".
std::filesystem::path temp_folder();

// Removes the files of folder whose modification time lies more than
// kTempMaxAge before now (tmpdir::remove_files); folders and entries from
// the future stay. Every failure is ignored.
void sweep_temp(const std::filesystem::path& folder, std::chrono::system_clock::time_point now);

// Empties temp_folder() of files (tmpdir::clear). Only the application calls
// it, at its start, once it knows no other instance runs: whatever is there
// then was left by an earlier run, a partial download after a crash included.
void clear_temp_files();

// Removes the file at `path` (if any) when it goes out of scope.
struct RemoveOnExit {
  std::string path;
  explicit RemoveOnExit(std::string p) : path(std::move(p)) {}
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit();
};

// Hands out temporary paths and runs the sweep at the first call that finds
// the folder in place. The process has one (temp_files()); tests make their own.
class TempFiles {
 public:
  // prefix + "-" + 32 hex digits inside temp_folder(); the file is not created.
  Result<std::filesystem::path> path(std::string_view prefix);

 private:
  std::once_flag swept_;
};

TempFiles& temp_files();

// temp_files().path(prefix).
Result<std::filesystem::path> temp_path(std::string_view prefix);

}  // namespace vellora::backend
