#include "src/appgroup/folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "src/base/unique_fd.h"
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

std::expected<std::optional<std::string>, std::string> read_group_file_within(std::string_view name,
                                                                           std::size_t max_bytes) {
  const fs::path path = group_dir() / name;
  // Non-blocking, so a pipe planted at the name cannot hold the reader, and
  // the size is what was read, not what a stat said before the file grew.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(std::string(std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > max_bytes)
      return std::unexpected("larger than " + std::to_string(max_bytes) + " bytes");
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

std::optional<std::string> read_group_file(std::string_view name) {
  auto text = read_group_file_within(name, kMaxFileBytes);
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

}  // namespace vellora::appgroup
