#include "src/app/host_reports.h"

#include <memory>
#include <mutex>
#include <utility>

#include "platform/registry_watch.h"
#include "src/app/app.h"
#include "src/appgroup/folder.h"
#include "src/appgroup/notices.h"

namespace vellora::app {

namespace {

// Calls `changed` at every change of the group folder's file after the
// first look, on the watch's thread, for the process's life.
void watch_group_file(std::string name, std::function<void()> changed) {
  auto* watch = new platform::RegistryWatch;  // runs for the process's life
  platform::RegistryWatchOptions options;
  options.group_dir = [] { return appgroup::group_dir(); };
  options.file_name = std::move(name);
  // The page asks for both at its start, so the first look tells nothing new.
  auto first = std::make_shared<bool>(true);
  watch->start(std::move(options), [first, changed = std::move(changed)] {
    if (std::exchange(*first, false)) return;
    changed();
  });
}

}  // namespace

void follow_host_reports(EmitFn emit) {
  static std::once_flag once;
  std::call_once(once, [&emit] {
    auto shared = std::make_shared<EmitFn>(std::move(emit));
    watch_group_file(appgroup::notices_path().filename().string(),
                     [shared] { (*shared)(kNoticesEvent, "null"); });
    watch_group_file(appgroup::upload_status_path().filename().string(), [shared] {
      (*shared)(kUploadsEvent, appgroup::render_pending_uploads(appgroup::read_pending_uploads()));
    });
  });
}

bool hold_quit_for_uploads(platform::App& app, const std::optional<appgroup::PendingUploads>& pending) {
  const std::size_t total = pending ? appgroup::total_pending(*pending) : 0;
  if (pending && total == 0) return false;
  if (platform::Window* window = main_window(app)) {
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
  }
  app.emit(kQuitRequestedEvent, "{\"pending\":" + (pending ? std::to_string(total) : "null") +
                                    ",\"uploads\":" + appgroup::render_pending_uploads(pending) + "}");
  return true;
}

}  // namespace vellora::app
