#include "src/storage/temp_files.h"

#include <unistd.h>

#include <string>

#include "src/base/temp_folder.h"
#include "src/storage/paths.h"

namespace vellora::backend {

namespace fs = std::filesystem;

fs::path temp_folder() { return tmpdir::system_dir() / "vellora-tmp"; }

void sweep_temp(const fs::path& folder, std::chrono::system_clock::time_point now) {
  const std::int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const std::int64_t max_age_ns = std::chrono::nanoseconds(kTempMaxAge).count();
  tmpdir::remove_files(folder, [&](std::int64_t mtime_ns) {
    // From the future: not ours to judge.
    return mtime_ns <= now_ns && now_ns - mtime_ns > max_age_ns;
  });
}

void clear_temp_files() { tmpdir::clear(temp_folder()); }

Result<fs::path> TempFiles::path(std::string_view prefix) {
  const fs::path folder = temp_folder();
  if (auto ok = tmpdir::prepare(folder); !ok) return std::unexpected(ok.error());
  // Only a call that found the folder in place runs the sweep; callers that
  // arrive meanwhile wait for it.
  std::call_once(swept_, [&] { sweep_temp(folder, std::chrono::system_clock::now()); });
  std::string name(prefix);
  name += '-';
  name += new_id();
  return folder / name;
}

TempFiles& temp_files() {
  static TempFiles files;
  return files;
}

Result<fs::path> temp_path(std::string_view prefix) { return temp_files().path(prefix); }

RemoveOnExit::~RemoveOnExit() { ::unlink(path.c_str()); }

}  // namespace vellora::backend
