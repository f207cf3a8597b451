#include "src/appgroup/folder.h"

#include "src/base/util.h"

namespace vellora::appgroup {

namespace fs = std::filesystem;

namespace {

// The shared files are a few hundred bytes; anything far larger is not theirs.
constexpr std::uintmax_t kMaxFileBytes = 4 * 1024 * 1024;

}  // namespace

fs::path group_dir() {
  // Without any home folder the group folder falls back next to the working
  // directory, as the data directory does. The application is the only writer
  // and this is where it writes, so the extension reads there too.
  fs::path home = util::home_dir().value_or(".");
  return home / "Library" / "Group Containers" / std::string(kGroupId);
}

fs::path quit_marker_path() { return group_dir() / "quit"; }

bool quit_by_user() {
  std::error_code ec;
  return fs::exists(quit_marker_path(), ec);
}

Status ensure_group_dir() {
  // The leaf is made private from the start; a folder left by an older build
  // with wider bits is narrowed.
  return util::make_private_dir(group_dir().string());
}

std::optional<std::string> read_group_file(std::string_view name) {
  const fs::path path = group_dir() / name;
  // Only a regular file of a plausible size: a pipe of that name would block
  // the reader, and a huge file is not one the application wrote.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) > kMaxFileBytes) return std::nullopt;
  auto text = util::read_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace vellora::appgroup
