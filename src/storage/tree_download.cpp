#include "src/storage/tree_download.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include "src/base/util.h"
#include "src/storage/free_names.h"
#include "src/storage/mega/mega.h"

namespace vellora::backend {

namespace {

// A file under name in dir, or (numbered) its first free numbered name.
std::expected<void, std::string> fetch_file(const Backend& backend, std::string_view remote,
                                            const std::string& dir, std::string_view name, bool numbered) {
  auto done = download_new_file(backend, remote, dir, name, numbered);
  if (done) return {};
  if (done.error().err != 0) return std::unexpected(util::os_error_numbered(done.error().err));
  return std::unexpected(std::move(done.error().sentence));
}

}  // namespace

std::expected<void, std::string> download_tree(const Backend& backend, std::string_view remote,
                                               const std::string& local, bool is_dir) {
  // The place's parents may be missing; they are only ever created, never
  // replaced.
  const std::filesystem::path place(local);
  if (place.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(place.parent_path(), ec);
    if (ec) return std::unexpected(util::os_error_numbered(ec.value()));
  }
  // The place itself must be new: a file or folder standing there (a link
  // too) fails the item. A file takes its name only once it is whole, so
  // the name is looked at first as well, before anything is fetched.
  if (!is_dir) {
    struct stat st {};
    if (::lstat(local.c_str(), &st) == 0) return std::unexpected(util::os_error_numbered(EEXIST));
    const std::string dir = place.has_parent_path() ? place.parent_path().string() : ".";
    return fetch_file(backend, remote, dir, place.filename().string(), false);
  }
  auto top = claim_name(local, true);
  if (!top) return std::unexpected(util::os_error_numbered(top.error().err));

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
      if (!e.is_dir) {
        if (auto got = fetch_file(backend, e.path, l, e.name, true); !got) return got;
        continue;
      }
      auto child = claim_free_name(l, e.name, true);
      if (!child) return std::unexpected(util::os_error_numbered(child.error().err));
      stack.emplace_back(e.path, std::move(child->path));
    }
  }
  return {};
}

}  // namespace vellora::backend
