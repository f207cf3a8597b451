#include "src/storage/tree_download.h"

#include <filesystem>
#include <utility>
#include <vector>

#include "src/base/util.h"
#include "src/storage/free_names.h"
#include "src/storage/mega/mega.h"

namespace vellora::backend {

namespace {

// A file into its claim: the download renames over the claim only; a failed
// download takes the (still empty) claim away again.
std::expected<void, std::string> fetch_file(const Backend& backend, std::string_view remote,
                                            const Claim& claim) {
  auto done = download_quarantined(backend, remote, claim.path);
  if (!done) claim.release();
  return done;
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
  // The place itself must be new: claimed without numbering, so a file or
  // folder standing there (a link too) fails the item.
  auto top = claim_name(local, is_dir);
  if (!top) return std::unexpected(util::os_error_numbered(top.error().err));
  if (!is_dir) return fetch_file(backend, remote, *top);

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
      auto child = claim_free_name(l, e.name, e.is_dir);
      if (!child) return std::unexpected(util::os_error_numbered(child.error().err));
      if (e.is_dir) {
        stack.emplace_back(e.path, std::move(child->path));
      } else if (auto got = fetch_file(backend, e.path, *child); !got) {
        return got;
      }
    }
  }
  return {};
}

}  // namespace vellora::backend
