#include "src/appgroup/folder.h"
#include "src/app/app.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "src/mount/automount.h"
#include "src/config/config.h"
#include "src/commands/account_sync.h"
#include "src/commands/login_item.h"
#include "src/sync/account.h"
#include "src/app/host_reports.h"
#include "src/app/memory_guard.h"
#include "src/app/menu.h"
#include "src/mount/domains.h"
#include "src/mount/extension_host.h"
#include "src/mount/lost_drives.h"
#include "src/config/settings.h"
#include "src/storage/oauth/refresh.h"
#include "src/storage/backend.h"
#include "src/storage/temp_files.h"
#include "src/commands/commands.h"
#include "src/base/atomic_file.h"
#include "src/base/util.h"

namespace vellora::app {

namespace fs = std::filesystem;

Services process_services() {
  Services s;
  s.clear_temp_files = [] { backend::clear_temp_files(); };
  s.data_dir = [] { return config::data_dir(); };
  s.load_settings = [](const fs::path& dir) { return settings::load(dir); };
  s.apply_and_share = [](std::uint32_t limit) { settings::apply_and_share(limit); };
  s.start_memory_guard = [] { memory::watchdog(); };
  s.install_menu = [](platform::App& a) { return menu::install(a); };
  s.launched_as_login_item = [] { return login_item::launched_as_login_item(); };
  s.has_login_arg = [] { return process_has_login_arg(); };
  s.spawn_thread = [](std::function<void()> body) {
    try {
      std::thread(std::move(body)).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  };
  s.migrate_legacy_login_item = [] { login_item::migrate_legacy_login_item(); };
  s.reconnect_domains = [] { finder::reconnect_domains(); };
  s.start_auto_mount = [] { automount::auto_mount_on_start(); };
  s.start_sync = [](platform::App& a) {
    sync::start(&a, commands::sync_drives());
    // Refreshed tokens reach the vault through the running sync service; a
    // refused refresh first runs one exchange, which may bring a newer token.
    oauth::SyncSeam seam;
    seam.has_account = [] { return sync::load_account().has_value(); };
    seam.sync_pass = []() -> std::expected<void, std::string> {
      auto done = sync::sync_vault();
      if (!done) return std::unexpected(done.error().message);
      return {};
    };
    seam.connections_changed = [] { (void)sync::notify(sync::SyncCommand::ConnectionsChanged); };
    oauth::set_sync_seam(std::move(seam));
  };
  s.follow_drives = [](platform::App& a) {
    mount::set_drives_changed_listener([&a] {
      try {
        a.emit(kDrivesChangedEvent, "null");
      } catch (...) {
        // An event that cannot be delivered is dropped; the page asks again on focus.
      }
    });
  };
  s.clear_download_leftovers = [](fs::file_time_type before) {
    if (auto dir = commands::downloads_dir()) {
      if (std::size_t n = backend::clear_download_leftovers(*dir, before))
        util::log("removed " + std::to_string(n) + " unfinished download(s) from " + *dir);
    }
  };
  s.follow_host_reports = [](platform::App& a) {
    follow_host_reports([&a](std::string_view event, std::string payload) {
      try {
        a.emit(event, std::move(payload));
      } catch (...) {
        // Dropped: the page asks again at its start.
      }
    });
  };
  s.pending_uploads = [] { return appgroup::read_pending_uploads(); };
  s.send_sync = [](sync::SyncCommand c) { return sync::notify(c); };
  s.mounted_connections = [] { return mount::mounted_connections(); };
  s.ensure_group_dir = [] { return appgroup::ensure_group_dir(); };
  s.quit_marker_path = [] { return appgroup::quit_marker_path(); };
  s.list_domain_ids = [] { return finder::list_domain_ids(); };
  s.set_domain_connected = [](const std::string& id, bool connect) {
    return finder::set_domain_connected(id, connect);
  };
  s.unmount_all = [] { mount::unmount_all(); };
  s.stop_extension_host = [] { mount::stop_extension_host(); };
  s.log = [](std::string_view line) { util::log(line); };
  s.fatal = [](std::string_view message) {
    util::log_raw(message);
    std::fflush(nullptr);
    std::_Exit(101);
  };
  return s;
}

platform::Window* main_window(platform::App& app) { return app.window(kMainWindow); }

bool has_login_arg(const std::vector<std::string>& argv) {
  return std::any_of(argv.begin(), argv.end(), [](const std::string& a) { return a == kLoginArg; });
}

bool process_has_login_arg() {
  const std::string all = util::read_file("/proc/self/cmdline").value_or(std::string());
  std::vector<std::string> argv;
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i] == '\0') {
      argv.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  return has_login_arg(argv);
}

void on_second_instance(platform::App& app, const std::vector<std::string>& args,
                        const std::string& /*cwd*/) {
  // The extension (and the older login item) launch with "--login": the
  // running instance keeps its window as it is.
  if (has_login_arg(args)) return;
  platform::Window* window = main_window(app);
  if (!window) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

platform::DesktopStatus setup(platform::App& app, const Services& s) {
  s.clear_temp_files();
  if (s.clear_download_leftovers) {
    // Whatever a download of this run writes is newer than this, also by a
    // file system clock that runs a tick behind.
    const auto before = fs::file_time_type::clock::now() - std::chrono::seconds(2);
    if (!s.spawn_thread([clear = s.clear_download_leftovers, before] { clear(before); }))
      s.fatal("failed to spawn thread");
  }
  {
    const fs::path dir = s.data_dir();
    s.apply_and_share(s.load_settings(dir));
  }
  s.start_memory_guard();
  if (auto menu = s.install_menu(app); !menu) return menu;
  if (s.launched_as_login_item() || s.has_login_arg()) {
    if (platform::Window* window = main_window(app)) (void)window->hide();
  }
  if (!s.spawn_thread(s.migrate_legacy_login_item)) s.fatal("failed to spawn thread");
  if (!s.spawn_thread(s.reconnect_domains)) s.fatal("failed to spawn thread");
  if (s.follow_drives) s.follow_drives(app);
  if (s.follow_host_reports) s.follow_host_reports(app);
  if (s.pending_uploads)
    app.on_quit_request([pending = s.pending_uploads](platform::App& a) {
      return hold_quit_for_uploads(a, pending());
    });
  s.start_auto_mount();
  s.start_sync(app);
  return {};
}

void on_window_event(platform::App& /*app*/, platform::Window& window,
                     const platform::WindowEvent& event, const Services& s) {
  switch (event.kind) {
    case platform::WindowEvent::Kind::Focused:
      // Before the sync service has started there is no channel: dropped.
      if (event.focused) (void)s.send_sync(sync::SyncCommand::WindowFocused);
      break;
    case platform::WindowEvent::Kind::CloseRequested:
      // The drives are served by this process: with any of them mounted the
      // window only goes out of sight. It is iconified rather than hidden:
      // the task bar entry is the way back that a Dock icon would be.
      if (!s.mounted_connections().empty()) {
        if (event.prevent_close) *event.prevent_close = true;
        (void)window.minimize();
      }
      break;
    case platform::WindowEvent::Kind::Other:
      break;
  }
}

void on_run_event(platform::App& app, platform::RunEvent event, const Services& s) {
  switch (event) {
    case platform::RunEvent::Exit: {
      // The marker tells the extension not to start the application again
      // for a Finder request until the next launch removes it.
      (void)s.ensure_group_dir();
      // A failure is ignored: at worst the extension starts the app once more.
      (void)atomic_file::write(s.quit_marker_path(), kQuitMarkerText, 0600);
      for (const auto& id : s.list_domain_ids()) {
        if (id == appgroup::kPlaceholderDomain) continue;
        if (auto done = s.set_domain_connected(id, false); !done)
          s.log("couldn't disconnect a Finder location: " + done.error());
      }
      s.unmount_all();
      s.stop_extension_host();
      break;
    }
    case platform::RunEvent::Reopen: {
      if (s.launched_as_login_item()) return;
      if (platform::Window* window = main_window(app)) {
        (void)window->show();
        (void)window->set_focus();
      }
      break;
    }
  }
}

}  // namespace vellora::app
