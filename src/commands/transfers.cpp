// Moving whole files between the Mac and a saved connection: a download into
// the Downloads folder under a free name, one uploaded file, and dropped
// files and folders.
#include "src/commands/bodies.h"
#include "src/storage/free_names.h"
#include "src/storage/mega/valid_name.h"
#include "src/storage/tree_upload.h"

namespace vellora::commands {

std::string download_name(std::string_view cloud_path) {
  const auto slash = cloud_path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? cloud_path : cloud_path.substr(slash + 1);
  if (!mega::valid_name(last)) return "download";
  return std::string(last);
}

Answer cmd_download(const Args& args, const Call&) {
  auto id = args.text("id");
  if (!id) return fail(id.error());
  auto cloud_path = args.text("cloudPath");
  if (!cloud_path) return fail(cloud_path.error());
  auto resolved = resolve_backend(*id);
  if (!resolved) return fail(resolved.error());

  const std::string name = download_name(*cloud_path);
  auto folder = downloads_dir();
  if (!folder) return fail("no downloads folder");
  auto target = backend::claim_free_name(*folder, name, false);
  if (!target) return fail(Error::os(target.error().path, target.error().err).fmt());
  if (auto done = backend::download_quarantined(resolved->backend, *cloud_path, target->path); !done) {
    target->release();
    return fail(done.error());
  }
  return json::quote(target->path);
}

Answer cmd_upload(const Args& args, const Call&) {
  auto id = args.text("id");
  if (!id) return fail(id.error());
  auto cloud_path = args.text("cloudPath");
  if (!cloud_path) return fail(cloud_path.error());
  auto local_path = args.text("localPath");
  if (!local_path) return fail(local_path.error());
  auto resolved = resolve_backend(*id);
  if (!resolved) return fail(resolved.error());
  if (auto sent = backend::upload(resolved->backend, *cloud_path, *local_path); !sent)
    return fail(sent.error().fmt());
  mount::signal_changed(*id);
  return "null";
}

Answer cmd_upload_paths(const Args& args, const Call&) {
  auto id = args.text("id");
  if (!id) return fail(id.error());
  auto dest_dir = args.text("destDir");
  if (!dest_dir) return fail(dest_dir.error());
  auto paths = args.text_list("paths");
  if (!paths) return fail(paths.error());
  auto resolved = resolve_backend(*id);
  if (!resolved) return fail(resolved.error());
  auto count = backend::upload_tree(resolved->backend, *dest_dir, *paths);
  if (!count) return fail(count.error());
  mount::signal_changed(*id);
  return std::to_string(*count);
}

}  // namespace vellora::commands
