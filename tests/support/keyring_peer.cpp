#include "support/keyring_peer.h"

namespace vellora::test {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kStartLimit{20};

}  // namespace

std::vector<std::string> private_session_env(const fs::path& base) {
  for (const char* sub : {"home", "data", "config", "cache", "runtime", "tmp"})
    fs::create_directories(base / sub);
  fs::permissions(base / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  return {"HOME=" + (base / "home").string(),
          "XDG_DATA_HOME=" + (base / "data").string(),
          "XDG_CONFIG_HOME=" + (base / "config").string(),
          "XDG_CACHE_HOME=" + (base / "cache").string(),
          "XDG_RUNTIME_DIR=" + (base / "runtime").string(),
          "TMPDIR=" + (base / "tmp").string(),
          "DISPLAY",
          "WAYLAND_DISPLAY",
          "DBUS_SESSION_BUS_ADDRESS",
          "GNOME_KEYRING_CONTROL",
          "SSH_AUTH_SOCK"};
}

std::expected<std::string, std::string> SessionBus::start(const fs::path& folder) {
  stop();
  auto up = process_.spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                            "--address=unix:path=" + (folder / "bus").string(), "--print-address"},
                           {.log = folder / "dbus.log"});
  if (!up) return std::unexpected(up.error());
  auto line = process_.wait_for_line("unix:", kStartLimit);
  if (!line) return std::unexpected(line.error());
  address_ = *line;
  return address_;
}

void SessionBus::stop() {
  process_.stop();
  address_.clear();
}

bool SessionBus::has_owner(const std::string& name) const {
  ChildProcess query;
  TempDir out;
  auto ran = query.spawn({"dbus-send", "--bus=" + address_, "--print-reply",
                          "--dest=org.freedesktop.DBus", "/", "org.freedesktop.DBus.NameHasOwner",
                          "string:" + name},
                         {.log = out.path() / "reply"});
  if (!ran || query.wait_exit(kStartLimit) != 0) return false;
  return read_file(out.path() / "reply").find("boolean true") != std::string::npos;
}

std::expected<void, std::string> KeyringPeer::start() {
  stop();
  base_ = std::make_unique<TempDir>();
  home_ = base_->path() / "home";
  env_ = private_session_env(base_->path());
  auto bus = bus_.start(base_->path() / "runtime");
  if (!bus) return std::unexpected(bus.error());
  std::erase(env_, "DBUS_SESSION_BUS_ADDRESS");
  env_.push_back("DBUS_SESSION_BUS_ADDRESS=" + *bus);
  auto up = daemon_.spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                          {.env = env_, .log = base_->path() / "keyring.log", .input = "pw"});
  if (up)
    up = daemon_.wait_until([this] { return bus_.has_owner("org.freedesktop.secrets"); }, kStartLimit,
                            "owning org.freedesktop.secrets");
  return up;
}

void KeyringPeer::stop() {
  daemon_.stop();
  bus_.stop();
  base_.reset();
  env_.clear();
}

}  // namespace vellora::test
