#include "platform/bookmark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "src/base/unique_fd.h"

namespace vellora::platform {

namespace {

// 0 when path is a regular file this process can open for reading, else the
// errno value of the failure (EINVAL for something that is not a file).
int check_readable_file(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  return S_ISREG(st.st_mode) ? 0 : EINVAL;
}

}  // namespace

std::optional<std::string> make_bookmark(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  if (check_readable_file(real.get()) != 0) return std::nullopt;
  return std::string(real.get());
}

std::expected<std::filesystem::path, std::string> resolve_bookmark(std::string_view data) {
  if (data.empty() || data.front() != '/' || data.find('\0') != std::string_view::npos)
    return std::unexpected("the bookmark data is not valid");
  const std::string path(data);
  if (int err = check_readable_file(path.c_str()); err != 0) {
    if (err == EINVAL) return std::unexpected(path + ": not a regular file");
    return std::unexpected(path + ": " + std::generic_category().message(err));
  }
  return std::filesystem::path(path);
}

}  // namespace vellora::platform
