#include "extension/modify.h"

#include "src/base/text.h"

namespace vellora::ext {

namespace fp = platform::fp;

Result<Modified> modify_item(Context& ctx, const fp::Item& item, fp::ItemFields changed,
                             const std::optional<std::filesystem::path>& contents,
                             std::stop_token stop, fp::ModifyItemOptions options) {
  auto path = ctx.state.path(item.identifier);
  if (!path) return std::unexpected(no_such_item());

  if (changed & (fp::kFieldFilename | fp::kFieldParentItemIdentifier)) {
    auto parent = ctx.state.path(item.parent_identifier);
    if (!parent) return std::unexpected(no_such_item());
    if (!valid_name(item.filename)) return std::unexpected(Error::status(400));
    std::string target = join(*parent, item.filename);
    // Canonically equivalent paths (NFC against NFD) name the same item: a
    // MOVE between them would, on a provider, copy and delete the whole item.
    if (!text::canonically_equal(target, *path)) {
      const bool replace = (options & fp::kModifyItemReplacing) != 0;
      if (auto moved = ctx.remote.move(*path, target, replace, stop); !moved)
        return std::unexpected(moved.error());
      // A replaced file keeps its identifier; the moved one's goes.
      if (replace)
        ctx.state.replace(*path, target);
      else
        ctx.state.move(*path, target);
      *path = std::move(target);
    }
  }

  if ((changed & fp::kFieldContents) && contents) {
    // A failed PUT leaves an earlier MOVE done, on the server and in the state.
    if (auto put = ctx.remote.upload(*path, contents, false, stop); !put)
      return std::unexpected(put.error());
    // Landed: a cancellation from now on no longer changes the outcome, and
    // the read-back is what the caller learns it from.
    stop = {};
  }

  auto now = entry(ctx, *path, stop);
  if (!now) return std::unexpected(now.error());
  ctx.state.note_child(*now);
  return Modified{item_of(ctx, *now), changed & kStillPendingMask};
}

}  // namespace vellora::ext
