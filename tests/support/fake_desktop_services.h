// The application's services as recorders: each call is noted in `calls`
// ("name" or "name:argument"), and the answers can be set per test.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "src/app/app.h"

namespace vellora::test {

// The lambdas that make() returns keep a pointer to this object, so it must stay at one address
// and outlive the Services built from it. Answers are read when a service is called, so a test may
// still change a field after make(). Nothing here is locked.
struct RecordedServices {
  std::vector<std::string> calls;
  std::vector<std::string> logs;
  std::vector<std::string> fatals;

  bool login_item_launch = false;
  bool login_arg = false;
  bool threads_fail = false;
  std::optional<std::string> menu_error;
  std::vector<mount::MountedConnection> mounted;
  std::vector<std::string> domains;
  std::map<std::string, std::string> disconnect_errors;  // id -> error text
  // Set by start_sync and looked at by send_sync, so commands are accepted only once sync has been
  // started.
  bool sync_started = false;
  // To be set by the test: quit_marker_path hands it out, ensure_group_dir creates its parent
  // folder, and list_domain_ids looks whether it exists.
  std::filesystem::path marker;
  std::optional<appgroup::PendingUploads> pending = appgroup::PendingUploads{};

  app::Services make() {
    app::Services s;
    s.clear_temp_files = [this] { calls.push_back("clear_temp_files"); };
    s.data_dir = [this] {
      calls.push_back("data_dir");
      return std::filesystem::path("/data");
    };
    s.load_settings = [this](const std::filesystem::path& dir) {
      calls.push_back("load_settings:" + dir.string());
      // A fixed limit: a caller that passes it on unchanged leaves "apply_and_share:700" in
      // `calls`.
      return 700u;
    };
    s.apply_and_share = [this](std::uint32_t limit) {
      calls.push_back("apply_and_share:" + std::to_string(limit));
    };
    s.start_memory_guard = [this] { calls.push_back("memory_guard"); };
    s.install_menu = [this](platform::App&) -> platform::DesktopStatus {
      calls.push_back("menu");
      if (menu_error) return std::unexpected(*menu_error);
      return {};
    };
    s.launched_as_login_item = [this] {
      calls.push_back("launched_as_login_item");
      return login_item_launch;
    };
    s.has_login_arg = [this] {
      calls.push_back("has_login_arg");
      return login_arg;
    };
    s.spawn_thread = [this](std::function<void()> body) {
      calls.push_back("thread");
      // The attempt is noted even when refused, but `body` is then dropped unrun, so none of its
      // effects show up in `calls`.
      if (threads_fail) return false;
      body();  // run at once: the order of effects is what is checked
      return true;
    };
    s.migrate_legacy_login_item = [this] { calls.push_back("migrate_legacy_login_item"); };
    s.reconnect_domains = [this] { calls.push_back("reconnect_domains"); };
    s.start_auto_mount = [this] { calls.push_back("auto_mount"); };
    s.start_sync = [this](platform::App&) {
      calls.push_back("sync_start");
      sync_started = true;
    };
    s.clear_download_leftovers = [this](std::filesystem::file_time_type) {
      calls.push_back("clear_download_leftovers");
    };
    s.follow_host_reports = [this](platform::App&) { calls.push_back("follow_host_reports"); };
    s.pending_uploads = [this] {
      calls.push_back("pending_uploads");
      return pending;
    };
    s.send_sync = [this](sync::SyncCommand c) {
      // A command sent before start_sync is refused and leaves no note, so every "sync_send:"
      // entry is one that was accepted.
      if (!sync_started) return false;
      calls.push_back("sync_send:" + std::to_string(static_cast<int>(c)));
      return true;
    };
    s.mounted_connections = [this] {
      calls.push_back("mounted_connections");
      return mounted;
    };
    s.ensure_group_dir = [this]() -> std::expected<void, std::string> {
      calls.push_back("ensure_group_dir");
      // The error_code overload keeps a failed creation from throwing a filesystem error into the
      // test.
      std::error_code ec;
      std::filesystem::create_directories(marker.parent_path(), ec);
      return {};
    };
    s.quit_marker_path = [this] { return marker; };
    s.list_domain_ids = [this] {
      // The suffix fixes whether the marker existed at the moment of listing, so the order of
      // writing the marker and asking for the domains can be checked from `calls` alone.
      calls.push_back(std::string("list_domain_ids") +
                      (std::filesystem::exists(marker) ? ":marker" : ":no-marker"));
      return domains;
    };
    s.set_domain_connected = [this](const std::string& id,
                                    bool connect) -> std::expected<void, std::string> {
      calls.push_back((connect ? "connect:" : "disconnect:") + id);
      // The lookup does not depend on `connect`, so an entry makes both connecting and
      // disconnecting that id fail. The call has been noted by then.
      if (auto it = disconnect_errors.find(id); it != disconnect_errors.end())
        return std::unexpected(it->second);
      return {};
    };
    s.unmount_all = [this] { calls.push_back("unmount_all"); };
    s.stop_extension_host = [this] { calls.push_back("stop_extension_host"); };
    s.log = [this](std::string_view line) { logs.emplace_back(line); };
    s.fatal = [this](std::string_view line) { fatals.emplace_back(line); };
    return s;
  }
};

}  // namespace vellora::test
