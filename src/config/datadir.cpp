// Data directory, atomic writes and the permission repair of the credential files.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "src/config/config.h"
#include "src/base/atomic_file.h"
#include "src/base/text.h"
#include "src/base/util.h"

namespace vellora::config {

namespace fs = std::filesystem;

// Works out the folder and makes sure of it on each call, so a changed environment variable takes
// effect at once. A variable set to an empty string counts as unset, and without a home folder the
// path is relative to the working directory.
fs::path data_dir() {
  fs::path dir;
  if (const char* env = std::getenv("VELLORA_DATA_DIR"); env && *env) {
    dir = env;
  } else if (auto home = util::home_dir()) {
    dir = fs::path(*home) / "Library/Application Support" / "net.vellora.app";
  } else {
    dir = fs::path(".") / "net.vellora.app";
  }
  // Private like the group folder, whatever the umask. Failures surface at
  // the later reads and writes.
  (void)util::make_private_dir(dir.string());
  return dir;
}

// Mode 0600 keeps the files, which can hold credentials, readable by their owner alone.
Status write_atomic(const fs::path& path, std::string_view content) {
  auto written = atomic_file::write(path, content, 0600);
  if (!written) return std::unexpected(written.error().text());
  return {};
}

std::expected<std::string, std::string> read_text_file(const fs::path& path) {
  auto text = util::read_file(path);
  if (text && !text::is_valid_utf8(*text))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

std::expected<std::optional<std::string>, std::string> read_file_if_present(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Absence is an empty optional; a refused permission, for instance, is an error, so the two
    // cannot be confused.
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(path.string() + ": " + util::last_os_error());
  }
  auto bytes = util::read_file(path);
  // A file that disappears after the stat call ends here as an error, not as an absent file.
  if (!bytes) return std::unexpected(path.string() + ": " + bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

fs::path known_hosts_path() { return data_dir() / "known_hosts"; }

void restrict_permissions() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const char* name : {"config.json", "secrets.json"}) {
      fs::path p = data_dir() / name;
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0) continue;
      // Mode 0644 gives 0644 & 077 = 044 and is changed to 0600; mode 0600 gives 0 and is left
      // alone.
      if ((st.st_mode & 077) == 0) continue;
      if (::chmod(p.c_str(), 0600) != 0)
        util::log("could not make " + p.string() + " private: " + util::last_os_error());
    }
  });
}

// A thread that holds this must not call load_connections(), which locks it again when a client
// secret has to be moved out of the file.
std::mutex& config_lock() {
  static std::mutex m;
  return m;
}

}  // namespace vellora::config
