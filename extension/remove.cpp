/*
 * Deletes an item and what lies under it on the server, then drops it from the state. delete_item
 * turns the identifier into a path and reads the current entry; delete_tree checks versions, sends
 * the DELETE requests one by one and tells which error stopped them. The state is changed after
 * the server side has succeeded or the item was found to be gone, so a partly failed deletion
 * leaves the identifiers in place.
 */
#include "extension/remove.h"

#include <set>

namespace vellora::ext {

namespace fp = platform::fp;

namespace {

Error deletion_rejected() { return Error::file_provider(fp::kErrorDeletionRejected); }
Error directory_not_empty() { return Error::file_provider(fp::kErrorDirectoryNotEmpty); }

bool is(const Error& e, Error::Kind kind) { return e.kind == kind; }

}  // namespace

// Recurses before it adds the folder itself, so the result can be deleted front to back: for "/a"
// with "/a/b/c" inside, it holds "/a/b/c", then "/a/b". Errors other than not found discard the
// list, so delete_tree does not act on half a tree.
Result<std::vector<DavEntry>> tree(Context& ctx, std::string_view path, std::stop_token stop) {
  auto listed = children(ctx, path, stop);
  if (!listed) {
    if (is(listed.error(), Error::Kind::not_found)) return std::vector<DavEntry>{};
    return std::unexpected(listed.error());
  }
  std::vector<DavEntry> out;
  for (auto& child : *listed) {
    if (child.is_dir) {
      auto below = tree(ctx, child.path, stop);
      if (!below) return std::unexpected(below.error());
      for (auto& e : *below) out.push_back(std::move(e));
    }
    out.push_back(std::move(child));
  }
  return out;
}

Result<void> delete_tree(Context& ctx, const DavEntry& item, const fp::ItemVersion& base_version,
                         bool recursive, std::stop_token stop) {
  std::vector<DavEntry> order;
  if (!item.is_dir) {
    const std::string& base = base_version.content;
    // A base equal to the before-first-sync component skips the comparison; otherwise the server's
    // version must match it exactly.
    if (base != fp::before_first_sync_component() && base != item.version())
      return std::unexpected(deletion_rejected());
    order.push_back(item);
  } else {
    auto descendants = tree(ctx, item.path, stop);
    if (!descendants) return std::unexpected(descendants.error());
    if (!descendants->empty() && !recursive) return std::unexpected(directory_not_empty());
    // Compared against one snapshot, taken before any DELETE: what the host
    // was shown of these folders is what may go.
    const auto known = ctx.state.known_folders();
    for (const auto& d : *descendants) {
      // Folders are not compared; a changed one shows through the files in it.
      if (d.is_dir) continue;
      auto listing = known.find(parent_path(d.path));
      // No listing is remembered for this folder, so there is nothing to compare the file with and
      // it does not block the deletion.
      if (listing == known.end()) continue;
      auto remembered = listing->second.find(d.path);
      if (remembered == listing->second.end() || remembered->second != d.version())
        return std::unexpected(deletion_rejected());
    }
    order = std::move(*descendants);
    order.push_back(item);
  }

  // Folders that must stay because something in them could not be deleted. If "/a/b/c" fails,
  // "/a/b" goes in; when its turn comes it is passed over and adds "/a", up to the item.
  std::set<std::string> skip;
  bool failed_below = false;
  for (const auto& e : order) {
    if (stop.stop_requested()) return std::unexpected(Error::cancelled());
    const bool is_item = e.path == item.path;
    if (skip.contains(e.path)) {
      if (!is_item) skip.insert(parent_path(e.path));
      continue;
    }
    auto gone = ctx.remote.send("DELETE", e.path, stop);
    // An entry that is already gone is as good as deleted.
    if (gone || is(gone.error(), Error::Kind::not_found)) continue;
    if (is(gone.error(), Error::Kind::unreachable)) return std::unexpected(Error::unreachable());
    // The item's own failure keeps its error, which lets delete_item turn a forbidden into a
    // rejected deletion.
    if (is_item) return std::unexpected(gone.error());
    failed_below = true;
    skip.insert(parent_path(e.path));
  }
  if (failed_below) return std::unexpected(directory_not_empty());
  return {};
}

Result<void> delete_item(Context& ctx, std::string_view identifier,
                         const fp::ItemVersion& base_version, fp::DeleteItemOptions options,
                         std::stop_token stop) {
  auto path = ctx.state.path(identifier);
  if (!path) return {};
  // The root is the whole drive: no request of the host takes it away.
  if (*path == "/") return std::unexpected(deletion_rejected());
  auto e = entry(ctx, *path, stop);
  if (!e) {
    if (is(e.error(), Error::Kind::not_found)) {
      // The server no longer has it, so the identifiers and listings under this path go as well.
      ctx.state.forget(*path);
      return {};
    }
    if (is(e.error(), Error::Kind::forbidden)) return std::unexpected(deletion_rejected());
    return std::unexpected(e.error());
  }
  auto deleted = delete_tree(ctx, *e, base_version, options.recursive, stop);
  if (!deleted) {
    if (is(deleted.error(), Error::Kind::forbidden)) return std::unexpected(deletion_rejected());
    return std::unexpected(deleted.error());
  }
  ctx.state.forget(*path);
  return {};
}

}  // namespace vellora::ext
