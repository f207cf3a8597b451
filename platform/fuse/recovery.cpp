#include "platform/fuse/recovery.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "src/base/text.h"
#include "src/base/util.h"
#include "platform/fuse/drive_util.h"

namespace vellora::platform::fp::fuse {

namespace {

// One piece of a path under the root: a display name may hold "/", and an
// origin path piece of "." or ".." must not climb out.
std::string piece(std::string s) {
  for (char& c : s)
    if (c == '/' || c == '\0') c = '-';
  if (s.empty() || s == "." || s == "..") s = "_" + s;
  return s;
}

// A drive's folder: its display name, cut between characters to what one
// folder name may hold (a name of 300 characters is a valid display name).
std::string drive_piece(const std::string& drive) {
  constexpr std::size_t kMaxName = 255;
  return std::string(text::cut_utf8(piece(drive), kMaxName));
}

std::filesystem::path relative_place(const std::string& path) {
  std::filesystem::path out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) out /= piece(path.substr(start, end - start));
    start = end + 1;
  }
  if (out.empty()) out = "_";
  return out;
}

// "name.ext", then "name (2).ext", ...
std::filesystem::path candidate(const std::filesystem::path& want, int n) {
  if (n < 2) return want;
  return want.parent_path() /
         (want.stem().string() + " (" + std::to_string(n) + ")" + want.extension().string());
}

// Moves `from` to the first free candidate of `want`, never over a file
// that is there (a copy across file systems takes the first name that is
// free when it is made).
std::expected<std::filesystem::path, int> move_to_free_name(const std::filesystem::path& from,
                                                            const std::filesystem::path& want) {
  for (int n = 1; n < 100000; ++n) {
    auto to = candidate(want, n);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    if (errno == EEXIST) continue;
    if (errno != EXDEV) return std::unexpected(errno);
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(to, ec))) continue;
    if (int err = adopt_file(from, to)) return std::unexpected(err);
    return to;
  }
  return std::unexpected(EEXIST);
}

struct Listener {
  std::mutex mu;
  std::function<void(const RecoveredFile&)> call;
};

Listener& listener() {
  static auto* l = new Listener;  // uploads may still end while the process exits
  return *l;
}

}  // namespace

void set_recovery_listener(std::function<void(const RecoveredFile&)> call) {
  auto& l = listener();
  std::lock_guard lock(l.mu);
  l.call = std::move(call);
}

std::filesystem::path default_recovery_root() {
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : "/") / "Vellora Recovered Files";
}

std::expected<RecoveredFile, int> keep_recovered(const std::filesystem::path& root,
                                                 const std::filesystem::path& copy,
                                                 const std::string& drive, const std::string& path,
                                                 const std::string& reason) {
  auto place = root / drive_piece(drive) / relative_place(path);
  std::error_code ec;
  std::filesystem::create_directories(place.parent_path(), ec);
  if (ec) return std::unexpected(ec.value() ? ec.value() : EIO);
  auto target = move_to_free_name(copy, place);
  if (!target) return std::unexpected(target.error());
  RecoveredFile kept{drive, path, reason, *target};
  util::log("drive: \"" + path + "\" of " + drive + " could not be sent (" + reason + "); kept at " +
            target->string());
  std::function<void(const RecoveredFile&)> tell;
  {
    auto& l = listener();
    std::lock_guard lock(l.mu);
    tell = l.call;
  }
  if (tell) tell(kept);
  return kept;
}

}  // namespace vellora::platform::fp::fuse
