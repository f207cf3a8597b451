/*
 * Turns dropped local paths into a remote copy by a depth-first walk over a stack of pending
 * items. Each item pairs a local path with its remote path and the chain of folders above it. A
 * folder is created remotely before its children are pushed, so a child's parent exists by the
 * time it is uploaded.
 */
#include "src/storage/tree_upload.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "src/base/util.h"
#include "src/storage/http_helpers.h"

namespace vellora::backend {

namespace {

// The folders above an item in this walk, innermost first: a folder reached
// again through a link must not be walked inside itself.
struct Ancestor {
  dev_t dev;
  ino_t ino;
  // Shared, because the items pushed from one folder point to the same chain, which lives until
  // the last of them is gone.
  std::shared_ptr<const Ancestor> parent;
};

// Compares device and inode together, since an inode number is unique only within its device. A
// dropped path starts with a null chain, so it never matches.
bool among(const std::shared_ptr<const Ancestor>& chain, const struct stat& st) {
  for (const Ancestor* a = chain.get(); a; a = a->parent.get())
    if (a->dev == st.st_dev && a->ino == st.st_ino) return true;
  return false;
}

struct Item {
  std::string local;
  std::string remote;
  std::shared_ptr<const Ancestor> ancestors;
};

struct DirCloser {
  DIR* dir;
  ~DirCloser() { if (dir) ::closedir(dir); }
};

}  // namespace

std::string remote_join(std::string_view folder, std::string_view name) {
  if (folder.empty() || folder == "/") return "/" + std::string(name);
  return std::string(folder) + "/" + std::string(name);
}

std::optional<std::string> dropped_name(std::string_view local_path) {
  std::string_view last;
  std::size_t at = 0;
  // For "/a/./" the parts are "", "a", "." and "", which leaves "a"; ".." does replace last, so
  // "a/.." gives none.
  while (at <= local_path.size()) {
    std::size_t end = local_path.find('/', at);
    if (end == std::string_view::npos) end = local_path.size();
    std::string_view part = local_path.substr(at, end - at);
    if (!part.empty() && part != ".") last = part;
    at = end + 1;
  }
  if (last.empty() || last == "..") return std::nullopt;
  return utf8_lossy(last);
}

std::expected<std::uint32_t, std::string> upload_tree(const Backend& backend, std::string_view dest_dir,
                                                      const std::vector<std::string>& paths) {
  std::vector<Item> stack;
  // A path without a usable name is left out silently, not reported as a failure.
  for (const auto& path : paths)
    if (auto name = dropped_name(path)) stack.push_back({path, remote_join(dest_dir, *name), nullptr});

  std::uint32_t count = 0;
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();

    struct stat st {};
    const bool known = ::stat(item.local.c_str(), &st) == 0;
    if (known && S_ISDIR(st.st_mode)) {
      // Tested before mkdir, so a looping link leaves no remote folder behind.
      if (among(item.ancestors, st)) continue;
      if (auto made = mkdir(backend, item.remote); !made) return std::unexpected(item.remote + ": " + made.error().fmt());
      DirCloser dir{::opendir(item.local.c_str())};
      if (!dir.dir) return std::unexpected(util::os_error_numbered(errno));
      auto self = std::make_shared<const Ancestor>(Ancestor{st.st_dev, st.st_ino, item.ancestors});
      for (;;) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(dir.dir);
        if (!entry) {
          if (errno != 0) return std::unexpected(util::os_error_numbered(errno));
          break;
        }
        const std::string_view raw = entry->d_name;
        if (raw == "." || raw == ".." || raw == ".DS_Store") continue;
        std::string local = item.local;
        if (!local.ends_with('/')) local += '/';
        local += raw;
        // The local path keeps the raw bytes so that the file can be opened; only the remote name
        // is made valid UTF-8.
        stack.push_back({std::move(local), remote_join(item.remote, utf8_lossy(raw)), self});
      }
      continue;
    }
    // Pipes would block the walk for ever and devices never end: only
    // regular files go up. A path whose status cannot be read is tried, so
    // that a dangling link fails with the upload's own sentence.
    if (known && !S_ISREG(st.st_mode)) continue;
    if (auto sent = upload(backend, item.remote, item.local); !sent)
      return std::unexpected(item.remote + ": " + sent.error().fmt());
    ++count;
  }
  return count;
}

}  // namespace vellora::backend
