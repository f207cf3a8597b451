#include "src/storage/tree_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include "src/base/util.h"
#include "src/storage/mega/mega.h"
#include "src/storage/paths.h"

namespace vellora::backend {

namespace {

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// 0 when path was made here; otherwise errno (EEXIST: something stands there).
int create_exclusive(const std::string& path, bool folder) {
  if (folder) return ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno;
  // O_NOFOLLOW: a planted link is never written through.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// A file into its placeholder: the download renames over the placeholder
// only; a failed download takes the (still empty) placeholder away again.
std::expected<void, std::string> fetch_file(const Backend& backend, std::string_view remote,
                                            const std::string& local) {
  auto done = download_quarantined(backend, remote, local);
  if (!done) ::unlink(local.c_str());
  return done;
}

}  // namespace

std::expected<std::string, std::string> create_free(const std::string& dir, std::string_view name,
                                                    bool folder) {
  std::string path = join(dir, name);
  for (std::uint64_t n = 2;; ++n) {
    const int err = create_exclusive(path, folder);
    if (err == 0) return path;
    if (err != EEXIST) return std::unexpected(util::os_error_numbered(err));
    path = join(dir, numbered_name(name, n));
  }
}

std::expected<void, std::string> download_tree(const Backend& backend, std::string_view remote,
                                               const std::string& local, bool is_dir) {
  // The place's parents may be missing; they are only ever created, never
  // replaced.
  const std::filesystem::path parent = std::filesystem::path(local).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(util::os_error_numbered(ec.value()));
  }
  if (int err = create_exclusive(local, is_dir); err != 0)
    return std::unexpected(util::os_error_numbered(err));
  if (!is_dir) return fetch_file(backend, remote, local);

  // Pending folders: (remote path, local path); the last pushed is listed next.
  std::vector<std::pair<std::string, std::string>> stack;
  stack.emplace_back(std::string(remote), local);
  while (!stack.empty()) {
    auto [r, l] = std::move(stack.back());
    stack.pop_back();
    auto entries = list(backend, r);
    if (!entries) return std::unexpected(entries.error().fmt());
    for (const Entry& e : *entries) {
      if (!mega::valid_name(e.name)) continue;
      auto child = create_free(l, e.name, e.is_dir);
      if (!child) return std::unexpected(child.error());
      if (e.is_dir) {
        stack.emplace_back(e.path, std::move(*child));
      } else if (auto got = fetch_file(backend, e.path, *child); !got) {
        return got;
      }
    }
  }
  return {};
}

}  // namespace vellora::backend
