/*
 * Adds, relabels or removes one folder's line in the GTK bookmarks file. Both public operations go
 * through change(), which reads the whole file, has with_sidebar_bookmark() compute the new text
 * and writes it back only if it differs. The read and the write happen under one mutex, so
 * concurrent calls in this process do not overwrite each other's result.
 */
#include "platform/sidebar_bookmarks.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/workspace.h"
#include "src/base/atomic_file.h"
#include "src/base/percent.h"
#include "src/base/util.h"

namespace vellora::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileScheme = "file://";
constexpr mode_t kNewFileMode = 0644;

// The local path a line's place names, when it is a file URI.
std::optional<std::string> line_path(std::string_view line) {
  // Dropped for the comparison only; a line that is kept goes back with its carriage return.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string_view uri = line.substr(0, line.find(' '));
  if (!uri.starts_with(kFileScheme)) return std::nullopt;
  return percent::decode_lenient(uri.substr(kFileScheme.size()));
}

std::string one_line(std::string_view label) {
  std::string out(label);
  // The cast matters where char is signed: bytes of UTF-8 letters would be negative there, count
  // as below 0x20 and be blanked.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return out;
}

std::mutex& file_mutex() {
  static std::mutex mu;
  return mu;
}

std::expected<void, std::string> change(std::string_view folder,
                                        std::optional<std::string_view> label) {
  std::lock_guard lock(file_mutex());
  const fs::path file = sidebar_bookmarks_path();
  std::string text;
  mode_t mode = kNewFileMode;
  if (auto read = util::read_file_errno(file.string())) {
    text = std::move(*read);
    struct stat st {};
    // Keeps the permission bits the file already has; the mask strips the file type from st_mode.
    if (::stat(file.c_str(), &st) == 0) mode = st.st_mode & 07777;
  } else if (read.error() != ENOENT) {
    // Unreadable: writing now would lose the user's places.
    return std::unexpected(file.string() + ": " + util::os_error(read.error()));
  } else if (!label) {
    // With no file there is nothing to remove, and none is created.
    return {};
  }
  std::string changed = with_sidebar_bookmark(text, folder, label);
  if (changed == text) return {};
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(file.parent_path().string() + ": " + ec.message());
  if (auto written = atomic_file::write(file, changed, mode); !written)
    return std::unexpected(written.error().text());
  return {};
}

}  // namespace

// When no home folder is known the path is relative to the working directory.
fs::path sidebar_bookmarks_path() {
  fs::path config;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/')
    config = x;
  else
    config = fs::path(util::home_dir().value_or(".")) / ".config";
  return config / "gtk-3.0" / "bookmarks";
}

std::string with_sidebar_bookmark(std::string_view text, std::string_view folder,
                                  std::optional<std::string_view> label) {
  std::string line;
  if (label) {
    line = file_uri(folder);
    if (const std::string l = one_line(*label); !l.empty()) line += " " + l;
  }
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    // The last line may lack a newline; find() then gives npos, which min() turns into the end of
    // the text.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  bool final_newline = text.empty() || text.back() == '\n';

  // Holds views into text and line, so both must stay alive and unchanged until out is built.
  std::vector<std::string_view> kept;
  bool placed = false;
  for (const auto current : lines) {
    // A line that is not a file URI gives no path, which never equals folder, so it is kept.
    if (line_path(current) != folder) {
      kept.push_back(current);
      continue;
    }
    // The first line of the folder becomes ours; repeats of it go.
    if (label && !placed) kept.push_back(line);
    placed = true;
  }
  if (label && !placed) {
    kept.push_back(line);
    final_newline = true;
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out.push_back('\n');
    out.append(kept[i]);
  }
  if (!kept.empty() && final_newline) out.push_back('\n');
  return out;
}

std::expected<void, std::string> add_sidebar_bookmark(std::string_view folder,
                                                      std::string_view label) {
  return change(folder, label);
}

std::expected<void, std::string> remove_sidebar_bookmark(std::string_view folder) {
  return change(folder, std::nullopt);
}

}  // namespace vellora::platform
