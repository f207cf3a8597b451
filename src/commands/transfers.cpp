// Moving whole files between the Mac and a saved connection: a download into
// the Downloads folder under a free name, one uploaded file, and dropped
// files and folders.
#include <sys/stat.h>

#include <cerrno>

#include "platform/memory.h"
#include "src/commands/bodies.h"
#include "src/storage/tree_upload.h"

namespace vellora::commands {

std::string download_name(std::string_view cloud_path) {
  const auto slash = cloud_path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? cloud_path : cloud_path.substr(slash + 1);
  return dragout::promised_name(last);
}

Answer cmd_download(const Args& args, const Call&) {
  auto target = id_and_path(args, "cloudPath");
  if (!target) return fail(target.error());
  auto resolved = resolve_backend(target->id);
  if (!resolved) return fail(resolved.error());

  const std::string name = download_name(target->path);
  auto folder = downloads_dir();
  if (!folder) return fail("no downloads folder");
  // A Linux home need not have one yet; a user's own folder, so 0755.
  if (::mkdir(folder->c_str(), 0755) != 0 && errno != EEXIST) return fail(Error::os(*folder, errno).fmt());
  // The name is taken when the file is whole: a name taken meanwhile goes
  // to the next number, and nothing half-written ever bears it.
  auto saved = backend::download_new_file(*resolved, target->path, *folder, name, true);
  if (!saved) {
    const auto& f = saved.error();
    return fail(f.err != 0 ? Error::os(f.path, f.err).fmt() : f.sentence);
  }
  struct stat st {};
  if (::stat(saved->c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= platform::kLargeTransfer)
    platform::trim_after_large_work();
  return json::quote(*saved);
}

Answer cmd_upload(const Args& args, const Call&) {
  auto target = id_and_path(args, "cloudPath");
  if (!target) return fail(target.error());
  auto local_path = args.text("localPath");
  if (!local_path) return fail(local_path.error());
  return change(target->id, [&](const Backend& b) { return backend::upload(b, target->path, *local_path); });
}

Answer cmd_upload_paths(const Args& args, const Call&) {
  auto target = id_and_path(args, "destDir");
  if (!target) return fail(target.error());
  auto paths = args.text_list("paths");
  if (!paths) return fail(paths.error());
  auto resolved = resolve_backend(target->id);
  if (!resolved) return fail(resolved.error());
  auto count = backend::upload_tree(*resolved, target->path, *paths);
  if (!count) return fail(count.error());
  mount::signal_changed(target->id);
  return std::to_string(*count);
}

}  // namespace vellora::commands
