/*
 * Passes the operations' requests to the WebDAV client and turns the answers into entries and
 * items. An item lookup goes from identifier to path through the state, from path to entry through
 * the server, and from entry to item; the first step that fails ends it. DavRemote holds only a
 * reference, so the client must outlive it.
 */
#include "extension/lookup.h"

#include "extension/dav.h"
#include "extension/item.h"

namespace vellora::ext {

namespace fp = platform::fp;

Result<std::vector<DavEntry>> DavRemote::list(std::string_view path, int depth,
                                              std::stop_token stop) {
  return dav_.list(path, depth, stop);
}

Result<std::filesystem::path> DavRemote::download(std::string_view path, std::stop_token stop) {
  return dav_.download(path, stop);
}

Result<void> DavRemote::upload(std::string_view path,
                               const std::optional<std::filesystem::path>& from, bool only_new,
                               std::stop_token stop) {
  return dav_.upload(path, from, stop, only_new);
}

Result<void> DavRemote::move(std::string_view from, std::string_view to, bool replace,
                             std::stop_token stop) {
  return dav_.move(from, to, stop, replace);
}

Result<void> DavRemote::send(std::string_view method, std::string_view path, std::stop_token stop) {
  // The answer's body is dropped; callers learn only whether the request succeeded.
  auto body = dav_.send(method, path, {}, std::nullopt, stop);
  if (!body) return std::unexpected(body.error());
  return {};
}

DavEntry root_entry() {
  DavEntry e;
  e.path = "/";
  e.is_dir = true;
  e.size = 0;
  e.etag = "root";
  return e;
}

Result<DavEntry> entry(Context& ctx, std::string_view path, std::stop_token stop) {
  // Answered before any request, so the root can be looked up even while the server is
  // unreachable.
  if (path == "/") return root_entry();
  auto listed = ctx.remote.list(path, 0, stop);
  if (!listed) return std::unexpected(listed.error());
  // A listing can succeed and still be empty, and front() below needs at least one entry.
  if (listed->empty()) return std::unexpected(Error::not_found());
  // The server's href may be spelled differently (a trailing "/", other
  // escapes); the item is the one asked for.
  DavEntry e = std::move(listed->front());
  e.path = std::string(path);
  return e;
}

Result<std::vector<DavEntry>> children(Context& ctx, std::string_view path, std::stop_token stop) {
  auto listed = ctx.remote.list(path, 1, stop);
  if (!listed) return std::unexpected(listed.error());
  // A depth-1 PROPFIND also answers for the folder itself, which is not one of its children.
  return direct_children(path, std::move(*listed));
}

fp::Item item_of(Context& ctx, const DavEntry& e) {
  return make_item(e, ctx.state, ctx.display_name);
}

Error no_such_item() { return Error::file_provider(fp::kErrorNoSuchItem); }

bool valid_name(std::string_view name) {
  // The explicit length 2 keeps the NUL in the search set; without it the view would end there and
  // only "/" be found.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

Result<fp::Item> item_for(Context& ctx, std::string_view identifier, std::stop_token stop) {
  auto path = ctx.state.path(identifier);
  if (!path) return std::unexpected(no_such_item());
  auto e = entry(ctx, *path, stop);
  if (!e) return std::unexpected(e.error());
  return item_of(ctx, *e);
}

}  // namespace vellora::ext
