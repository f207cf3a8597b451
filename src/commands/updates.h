// The update commands' settings: what start-up hands over from the built-in
// context, and how a successful install restarts the application.
#pragma once

#include <filesystem>
#include <functional>

#include "src/updater/updater.h"

namespace vellora::commands {

struct UpdateConfig {
  updater::Settings settings;
  // The bundle folder to replace; empty: the running program's own folder.
  std::filesystem::path bundle;
};
void set_update_config(UpdateConfig config);

// Ends the application through its usual exit handling and starts `program`
// in its place. Without one (tests, before start-up) install_update installs
// and answers null.
using RestartRequest = std::function<void(const std::filesystem::path& program)>;
void set_restart_request(RestartRequest request);

}  // namespace vellora::commands
