/*
 * Answers the update commands from settings and a restart callback that start-up leaves in
 * process-wide slots. One mutex guards both slots; each command works on copies, so the lock is
 * not held during the check, the install or the restart. Checking answers with a version or null,
 * while installing also calls the restart callback when one is set.
 */
#include "src/commands/updates.h"

#include <mutex>

#include "src/base/json.h"
#include "src/commands/bodies.h"
#include "src/http/http.h"
#include "src/updater/bundle.h"

namespace vellora::commands {

namespace {

std::mutex& update_mu() {
  static std::mutex mu;
  return mu;
}
UpdateConfig& config_slot() {
  static UpdateConfig config;
  return config;
}
RestartRequest& restart_slot() {
  static RestartRequest request;
  return request;
}

UpdateConfig current_config() {
  std::lock_guard lock(update_mu());
  return config_slot();
}

}  // namespace

void set_update_config(UpdateConfig config) {
  std::lock_guard lock(update_mu());
  config_slot() = std::move(config);
}

void set_restart_request(RestartRequest request) {
  std::lock_guard lock(update_mu());
  restart_slot() = std::move(request);
}

Answer cmd_check_for_updates(const Args&, const Call&) {
  const UpdateConfig config = current_config();
  auto found = updater::check(config.settings, http::Client());
  if (!found) return fail(found.error().fmt());
  if (!*found) return "null";
  return json::quote((*found)->version);
}

Answer cmd_install_update(const Args&, const Call&) {
  const UpdateConfig config = current_config();
  std::filesystem::path bundle = config.bundle;
  // An empty configured path means the bundle is looked up at install time, and a failed lookup
  // ends the command before anything is replaced.
  if (bundle.empty()) {
    auto running = updater::running_bundle();
    if (!running) return fail(running.error().fmt());
    bundle = *running;
  }
  auto program = updater::install(config.settings, bundle, http::Client(), updater::install_lock());
  if (!program) return fail(program.error().fmt());
  RestartRequest restart;
  {
    // The callback is copied here and called after unlocking, so it may itself use the setters
    // without deadlocking.
    std::lock_guard lock(update_mu());
    restart = restart_slot();
  }
  // The page may see this answer before the process ends; it then tells the
  // user that the application restarts.
  if (restart) restart(*program);
  return "null";
}

}  // namespace vellora::commands
