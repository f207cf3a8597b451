// open_path and the desktop operations behind it: web links, places on a
// mounted drive and downloaded files; everything else is refused.
#include "src/commands/bodies.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "platform/fuse/recovery.h"
#include "platform/workspace.h"
#include "src/base/util.h"
#include "src/mount/mount.h"

namespace vellora::commands {

namespace {

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The absolute path with every link, "." and ".." resolved (it must exist),
// or the errno value.
std::expected<std::string, int> canonical(std::string_view path) {
  const std::string p(path);
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::unexpected(errno);
  return std::string(buf);
}

// base is path itself or a leading run of its whole components.
bool within(std::string_view path, std::string_view base) {
  if (!path.starts_with(base)) return false;
  return path.size() == base.size() || base.ends_with('/') || path[base.size()] == '/';
}

}  // namespace

std::optional<std::string> downloads_dir() {
  auto home = util::home_dir();
  if (!home) return std::nullopt;
  return *home + "/Downloads";
}

std::string file_url(std::string_view path) { return platform::file_uri(path); }

std::expected<void, std::string> open_url(std::string_view text) {
  if (!platform::is_valid_uri(text)) return std::unexpected("not a valid URL: " + std::string(text));
  if (!platform::workspace().open_uri(text))
    return std::unexpected("macOS could not open " + std::string(text));
  return {};
}

std::expected<void, std::string> open_file(std::string_view path) {
  if (!platform::workspace().open_uri(file_url(path)))
    return std::unexpected("no app could open " + std::string(path));
  return {};
}

std::expected<void, std::string> reveal_in_finder(std::string_view path) {
  if (platform::workspace().reveal(path)) return {};
  return std::unexpected("no app could open " + std::filesystem::path(std::string(path)).parent_path().string());
}

Answer cmd_open_path(const Args& args, const Call&) {
  auto path = args.text("path");
  if (!path) return fail(path.error());
  const std::string& text = *path;

  if ((text.size() >= 8 && starts_with_ascii_nocase(text, "https://")) ||
      (text.size() >= 7 && starts_with_ascii_nocase(text, "http://"))) {
    if (auto opened = open_url(text); !opened) return fail(opened.error());
    return "null";
  }

  auto real = canonical(text);
  if (!real)
    return fail(text + ": " + util::os_error(real.error()) + " (os error " +
                std::to_string(real.error()) + ")");

  for (const auto& drive : mount::mounted_connections()) {
    auto point = canonical(drive.mount_point);
    if (!point || !within(*real, *point)) continue;
    if (auto opened = open_file(*real); !opened) return fail(opened.error());
    return "null";
  }

  if (auto dir = downloads_dir()) {
    if (auto downloads = canonical(*dir); downloads && *real != *downloads && within(*real, *downloads)) {
      // Nothing here marks downloaded files as untrusted, so a launcher or
      // script would run in one click: those are only shown.
      if (platform::may_run_as_program(*real)) {
        if (auto shown = reveal_in_finder(*real); !shown) return fail(shown.error());
        return "null";
      }
      // A file that no app takes is shown in its folder where the desktop
      // can, and the failure is told all the same: the file manager may
      // show nothing either.
      if (auto opened = open_file(*real); !opened) {
        (void)reveal_in_finder(*real);
        return fail(opened.error());
      }
      return "null";
    }
  }
  return fail("Vellora only opens web links, its Finder locations and downloaded files, not " + text);
}

Answer cmd_reveal_recovered(const Args& args, const Call&) {
  auto path = args.optional_text("path");
  if (!path) return fail(path.error());
  const std::string root_text = platform::fp::fuse::default_recovery_root().string();
  auto root = canonical(root_text);
  if (!root) return fail(root_text + ": " + util::os_error_numbered(root.error()));
  if (*path) {
    // A kept file the user has moved or removed since: its folder is shown.
    if (auto real = canonical(**path); real && within(*real, *root)) {
      if (auto shown = reveal_in_finder(*real); !shown) return fail(shown.error());
      return "null";
    } else if (real) {
      return fail("Vellora only shows its recovered files here, not " + **path);
    }
  }
  if (auto opened = open_file(*root); !opened) return fail(opened.error());
  return "null";
}

}  // namespace vellora::commands
