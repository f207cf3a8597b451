/*
 * Turns start at login on and off through one desktop entry in the user's autostart folder. The
 * entry's presence is the whole state: the status check looks for the path, registering writes
 * text built from the running executable's own path, and unregistering unlinks the file. Callers
 * get the service from an accessor that prefers a test's replacement. The login-launch flag and
 * the session's autostart mark are separate process-wide values that leave the entry alone.
 */
#include "platform/login_item.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "src/base/atomic_file.h"
#include "src/base/util.h"

namespace vellora::platform {

namespace fs = std::filesystem;

namespace {

std::string home_folder() {
  const char* home = std::getenv("HOME");
  return home && *home ? home : ".";
}

std::optional<std::string> own_program() {
  char buf[PATH_MAX];
  // readlink writes no terminator, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

class AutostartEntry final : public LoginItemService {
 public:
  LoginItemStatus status() override {
    struct stat st {};
    // Presence alone decides; the entry's content is not read, and a failing stat counts as not
    // registered.
    return ::stat(autostart_entry_path().c_str(), &st) == 0 ? LoginItemStatus::Enabled
                                                             : LoginItemStatus::NotRegistered;
  }

  std::expected<void, std::string> register_item() override {
    auto program = own_program();
    if (!program) return std::unexpected("the program's own path is unknown");
    // The path and the text are settled before the disk is touched, so a refusal here leaves no
    // folder or file behind.
    auto text = autostart_entry_text(*program);
    if (!text) return std::unexpected(text.error());
    const fs::path path = autostart_entry_path();
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    // Private like the rest of the user's settings: only the user's own
    // session reads it. The temporary name does not end in .desktop, so the
    // session never takes it for an entry.
    auto written = atomic_file::write(path, *text, 0600, path.string() + ".tmp");
    if (!written) return std::unexpected(written.error().reason);
    return {};
  }

  std::expected<void, std::string> unregister_item() override {
    // An entry that is already gone counts as success, so unregistering twice is harmless.
    if (::unlink(autostart_entry_path().c_str()) != 0 && errno != ENOENT)
      return std::unexpected(util::last_os_error());
    return {};
  }
};

std::atomic<LoginItemService*>& replacement_slot() {
  static std::atomic<LoginItemService*> slot{nullptr};
  return slot;
}

std::atomic<bool>& current_login_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

// Quoting of one Exec argument (inside double quotes: ", `, $ and \ take a
// backslash), then the escaping of the string value itself (\ doubled) and
// "%" doubled so no field code is seen.
std::string exec_argument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The second pass runs over the quoted text so that the backslashes added above are doubled too:
  // /a$b becomes "/a\$b" and then "/a\\$b", and one backslash in the path ends up as four.
  std::string out;
  for (char c : quoted) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '%')
      out += "%%";
    else
      out += c;
  }
  return out;
}

}  // namespace

LoginItemService& login_item_service() {
  // Pairs with the release store in the setter: a thread that sees the replacement also sees it
  // fully built.
  if (auto* r = replacement_slot().load(std::memory_order_acquire)) return *r;
  static AutostartEntry entry;
  return entry;
}

void set_login_item_service_for_test(LoginItemService* replacement) {
  replacement_slot().store(replacement, std::memory_order_release);
}

fs::path autostart_entry_path() {
  // An empty or relative XDG_CONFIG_HOME is treated as unset, as the base directory specification
  // asks.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  fs::path base = config && *config && fs::path(config).is_absolute()
                      ? fs::path(config)
                      : fs::path(home_folder()) / ".config";
  return base / "autostart" / "vellora.desktop";
}

std::expected<std::string, std::string> autostart_entry_text(std::string_view exec_path) {
  // A line break would end the Exec value early and turn the rest of the path into a line of its
  // own.
  if (exec_path.find_first_of("\n\r") != std::string_view::npos)
    return std::unexpected("the program's path cannot stand in an autostart entry");
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Vellora\n"
         "Comment=Mount cloud storage as local drives\n"
         "Exec=" +
         exec_argument(exec_path) +
         " --login\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool current_launch_is_login() { return current_login_flag().load(); }
void set_current_launch_is_login(bool login) { current_login_flag().store(login); }

bool autostart_marked() {
  // The first call fixes the answer for the process; later changes to the environment go
  // unnoticed.
  static const bool marked = [] {
    const char* id = std::getenv("DESKTOP_AUTOSTART_ID");
    return id != nullptr && *id != '\0';
  }();
  return marked;
}

}  // namespace vellora::platform
