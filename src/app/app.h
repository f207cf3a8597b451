// The application's handlers on the desktop framework: a second launch, the
// setup at launch, the window events and the run events (reopen, exit).
// Each takes the services it uses as function objects, so its decisions can
// be checked without a display, mounts or a File Provider layer.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.h"
#include "src/appgroup/upload_status.h"
#include "src/mount/mount.h"
#include "src/sync/sync.h"

namespace vellora::app {

inline constexpr std::string_view kLoginArg = "--login";
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kQuitMarkerText = "quit by user\n";
// The page's event when the mounted drives changed on their own; it then
// asks for the list again.
inline constexpr std::string_view kDrivesChangedEvent = "drives-changed";

struct Services {
  // setup
  // Empties the temporary folder of what an earlier run left (this is the
  // only instance now).
  std::function<void()> clear_temp_files;
  std::function<std::filesystem::path()> data_dir;
  std::function<std::uint32_t(const std::filesystem::path&)> load_settings;
  std::function<void(std::uint32_t)> apply_and_share;
  std::function<void()> start_memory_guard;
  std::function<platform::DesktopStatus(platform::App&)> install_menu;
  std::function<bool()> launched_as_login_item;
  std::function<bool()> has_login_arg;
  // Starts a detached thread; false when none could be made.
  std::function<bool(std::function<void()>)> spawn_thread;
  std::function<void()> migrate_legacy_login_item;
  std::function<void()> reconnect_domains;
  std::function<void()> start_auto_mount;
  std::function<void(platform::App&)> start_sync;
  // Tells the page when drives stop being mounted without its asking
  // (unmounted from outside); none: not told.
  std::function<void(platform::App&)> follow_drives;
  // Empties the Downloads folder of the hidden files that downloads killed
  // in an earlier run left (written before `before`); none: left alone.
  std::function<void(std::filesystem::file_time_type before)> clear_download_leftovers;
  // Tells the page of the host's notices and upload counts; none: not told.
  std::function<void(platform::App&)> follow_host_reports;
  // The uploads each drive still has to send (none inside: not known);
  // none: Quit never asks.
  std::function<std::optional<appgroup::PendingUploads>()> pending_uploads;
  // window events
  std::function<bool(sync::SyncCommand)> send_sync;
  std::function<std::vector<mount::MountedConnection>()> mounted_connections;
  // exit
  std::function<std::expected<void, std::string>()> ensure_group_dir;
  std::function<std::filesystem::path()> quit_marker_path;
  std::function<std::vector<std::string>()> list_domain_ids;
  std::function<std::expected<void, std::string>(const std::string& id, bool connect)>
      set_domain_connected;
  std::function<void()> unmount_all;
  // Ends the extension host once its domains are gone.
  std::function<void()> stop_extension_host;
  // A diagnostic line (given without the "[vellora] " prefix).
  std::function<void(std::string_view)> log;
  // A fatal launch failure: the message, then exit status 101.
  std::function<void(std::string_view)> fatal;
};

// The process's own services.
Services process_services();

// The window "main", or null.
platform::Window* main_window(platform::App& app);

// Whether any argument, the program path included, is exactly "--login".
bool has_login_arg(const std::vector<std::string>& argv);
// The same over this process's own arguments.
bool process_has_login_arg();

void on_second_instance(platform::App& app, const std::vector<std::string>& args,
                        const std::string& cwd);

platform::DesktopStatus setup(platform::App& app, const Services& services);

void on_window_event(platform::App& app, platform::Window& window,
                     const platform::WindowEvent& event, const Services& services);

void on_run_event(platform::App& app, platform::RunEvent event, const Services& services);

}  // namespace vellora::app
