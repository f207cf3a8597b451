// The GIO checks behind opening links and files. Plain GIO (no display), so
// they live in vellora_platform beside the Workspace slot.
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>

#include "platform/workspace.h"

namespace vellora::platform {
namespace {

// Names that a desktop runs or installs when they are opened: launchers,
// packages, installers, self-extracting archives, shared objects and scripts.
constexpr std::array<std::string_view, 25> kRunnableExtensions{
    ".desktop", ".deb", ".rpm", ".appimage", ".run", ".flatpakref", ".flatpakrepo", ".flatpak",
    ".snap", ".msi", ".exe", ".com", ".bat", ".cmd", ".jar", ".so", ".ko",
    ".sh", ".bash", ".zsh", ".csh", ".ksh", ".py", ".pl", ".rb",
};

// The same by content type, for files whose name says nothing.
// Compared exactly: GIO makes JavaScript (and so JSON) a kind of executable.
constexpr std::array<const char*, 16> kRunnableTypes{
    "application/x-executable", "application/x-pie-executable", "application/x-sharedlib",
    "application/x-desktop", "application/vnd.microsoft.portable-executable",
    "application/vnd.debian.binary-package", "application/x-rpm", "application/x-redhat-package-manager",
    "application/vnd.appimage", "application/x-iso9660-appimage", "application/vnd.flatpak",
    "application/vnd.flatpak.ref", "application/vnd.flatpak.repo", "application/x-msi",
    "application/x-ms-dos-executable", "application/x-msdownload",
};

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

bool runnable_name(std::string_view path) {
  const std::string name = lower_ascii(path.substr(path.rfind('/') + 1));
  // Versioned shared objects: libfoo.so.1.2
  if (name.find(".so.") != std::string::npos) return true;
  return std::any_of(kRunnableExtensions.begin(), kRunnableExtensions.end(),
                     [&](std::string_view ext) { return name.size() > ext.size() && name.ends_with(ext); });
}

// ELF programs and libraries, PE programs for a compatibility layer, and
// scripts, which a file manager may offer to run whatever their mode.
bool runnable_magic(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return true;
  char head[4] = {};
  const ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  if (n < 0) return true;
  const std::string_view got(head, static_cast<std::size_t>(n));
  return got == std::string_view("\x7f" "ELF", 4) || got.starts_with("MZ") || got.starts_with("#!");
}

bool runnable_type(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE,
                                      G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
  g_object_unref(file);
  if (!info) return true;
  const char* type = g_file_info_get_content_type(info);
  // GIO counts every text type as possibly executable (a script could be);
  // scripts are known by name or first line, checked before this.
  bool runs = !type;
  for (const char* known : kRunnableTypes)
    if (!runs && g_content_type_equals(type, known)) runs = true;
  g_object_unref(info);
  return runs;
}

}  // namespace

bool is_valid_uri(std::string_view text) {
  const std::string uri(text);
  return g_uri_is_valid(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
}

bool may_run_as_program(std::string_view path) {
  const std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return true;
  if (S_ISDIR(st.st_mode)) return false;
  if (!S_ISREG(st.st_mode)) return true;
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return true;
  return runnable_name(p) || runnable_magic(p) || runnable_type(p);
}

}  // namespace vellora::platform
