/*
 * Resolves the identifier to a path, reads that entry's metadata and then downloads its contents,
 * stopping with the error of the first step that fails.
 */
#include "extension/fetch.h"

namespace vellora::ext {

Result<Fetched> fetch_contents(Context& ctx, std::string_view identifier, std::stop_token stop) {
  auto path = ctx.state.path(identifier);
  if (!path) return std::unexpected(no_such_item());
  auto e = entry(ctx, *path, stop);
  if (!e) return std::unexpected(e.error());
  auto file = ctx.remote.download(*path, stop);
  if (!file) return std::unexpected(file.error());
  return Fetched{std::move(*file), item_of(ctx, *e)};
}

}  // namespace vellora::ext
