#include "extension/create.h"

namespace vellora::ext {

namespace fp = platform::fp;

Result<fp::Item> create_item(Context& ctx, const fp::ItemTemplate& item,
                             const std::optional<std::filesystem::path>& contents,
                             std::stop_token stop) {
  auto parent = ctx.state.path(item.parent_identifier);
  if (!parent) return std::unexpected(no_such_item());
  // A name with "/" or ".." would create something elsewhere than in the parent.
  if (!valid_name(item.filename)) return std::unexpected(Error::status(400));
  const std::string path = join(*parent, item.filename);

  // Equality, not conformance: a package type that conforms to the folder
  // type is created as a file.
  if (item.content_type && *item.content_type == fp::kTypeFolder) {
    auto made = ctx.remote.send("MKCOL", path, stop);
    if (!made) {
      // 405: the path is taken. A folder there is the folder asked for (an
      // earlier MKCOL whose answer went missing, or a second request).
      if (made.error().kind != Error::Kind::status || made.error().code != 405)
        return std::unexpected(made.error());
      auto existing = entry(ctx, path, stop);
      if (!existing) return std::unexpected(existing.error());
      if (!existing->is_dir) return std::unexpected(Error::status(405));
    }
  } else if (item.content_type && *item.content_type == fp::kTypeSymbolicLink) {
    return std::unexpected(Error::cocoa(fp::kCocoaFeatureUnsupported));
  } else if (auto put = ctx.remote.upload(path, contents, true, stop); !put) {
    // Another client made a file of that name since the host found it
    // free: theirs stays whole, and the host keeps ours as it sees fit.
    if (put.error().kind == Error::Kind::status && put.error().code == 412)
      return std::unexpected(Error::file_provider(fp::kErrorFilenameCollision));
    return std::unexpected(put.error());
  } else {
    // Landed: a cancellation from now on no longer changes the outcome, and
    // the read-back is what the caller learns it from.
    stop = {};
  }

  // The server's answer, not the template, is what the item shows.
  auto created = entry(ctx, path, stop);
  if (!created) return std::unexpected(created.error());
  ctx.state.note_child(*created);
  return item_of(ctx, *created);
}

}  // namespace vellora::ext
