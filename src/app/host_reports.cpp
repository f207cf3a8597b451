/*
 * Passes the extension host's file changes on to the page and decides whether a Quit must wait for
 * uploads. Two watches on the group folder feed one shared emit function. At Quit, the page is
 * asked first; a timer on the main thread then checks whether it showed its question and, if not,
 * puts up a native one.
 */
#include "src/app/host_reports.h"

#include <memory>
#include <mutex>
#include <utility>

#include "platform/registry_watch.h"
#include "src/app/app.h"
#include "src/appgroup/folder.h"
#include "src/appgroup/notices.h"
#include "src/base/json.h"
#include "src/base/util.h"
#include "src/commands/commands.h"

namespace vellora::app {

namespace {

// Calls `changed` at every change of the group folder's file after the
// first look, on the watch's thread, for the process's life.
void watch_group_file(std::string name, std::function<void()> changed) {
  // Never deleted on purpose, as its callback may run until the process ends.
  auto* watch = new platform::RegistryWatch;  // runs for the process's life
  platform::RegistryWatchOptions options;
  options.group_dir = [] { return appgroup::group_dir(); };
  options.file_name = std::move(name);
  // The page asks for both at its start, so the first look tells nothing new.
  auto first = std::make_shared<bool>(true);
  watch->start(std::move(options), [first, changed = std::move(changed)] {
    // The flag belongs to this one watch, so each file's first look is swallowed separately.
    if (std::exchange(*first, false)) return;
    changed();
  });
}

}  // namespace

void follow_host_reports(EmitFn emit) {
  static std::once_flag once;
  std::call_once(once, [&emit] {
    // Both callbacks share ownership of the function, which keeps it alive after this call
    // returns. It runs on a watch's thread, so emit must be usable away from the main thread.
    auto shared = std::make_shared<EmitFn>(std::move(emit));
    watch_group_file(appgroup::notices_path().filename().string(),
                     [shared] { (*shared)(kNoticesEvent, "null"); });
    watch_group_file(appgroup::upload_status_path().filename().string(), [shared] {
      (*shared)(kUploadsEvent, appgroup::render_pending_uploads(appgroup::read_pending_uploads()));
    });
  });
}

std::string native_quit_question(std::optional<std::size_t> total) {
  const std::string said =
      !total ? "Vellora can't tell whether files are still being uploaded to your drives."
             : "Vellora is still uploading " + std::to_string(*total) + (*total == 1 ? " file" : " files") +
                   " to your drives.";
  // Only the message is passed through json::quote, because it holds a line break that JSON must
  // have escaped; the other values are plain literals.
  return "{\"title\":\"Vellora\",\"kind\":\"warning\",\"buttons\":\"okcancel\",\"okLabel\":\"Quit Now\","
         "\"cancelLabel\":\"Cancel\",\"message\":" +
         json::quote(said +
                     "\nQuit now, or cancel and wait for them: what is not uploaded yet is kept and "
                     "uploaded the next time Vellora starts.") +
         "}";
}

namespace {

// Main thread only: a native question is up, so a second Quit adds none.
bool asking_natively = false;

void ask_natively(platform::App& app, std::optional<std::size_t> total) {
  platform::Window* window = main_window(app);
  if (!window) {
    util::log("no window to ask about the pending uploads at Quit");
    return;
  }
  if (asking_natively) return;
  // Set before asking and cleared by the answer, so a later Quit can ask again after Cancel.
  asking_natively = true;
  window->ask(native_quit_question(total), [&app](std::string answer) {
    asking_natively = false;
    if (answer == "true") app.request_exit();
  });
}

}  // namespace

bool hold_quit_for_uploads(platform::App& app, const std::optional<appgroup::PendingUploads>& pending,
                           std::chrono::milliseconds page_wait) {
  // An unknown count also gives 0 here, so the next test needs pending as well: only a known 0
  // lets the quit go on.
  const std::size_t total = pending ? appgroup::total_pending(*pending) : 0;
  if (pending && total == 0) return false;
  if (platform::Window* window = main_window(app)) {
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
  }
  // Read before the event goes out, so that a quick reply from the page still changes the count.
  // If it were read afterwards, that reply could be missed and a second, native question would
  // appear.
  const std::uint64_t shown = commands::quit_questions_shown();
  app.emit(kQuitRequestedEvent, "{\"pending\":" + (pending ? std::to_string(total) : "null") +
                                    ",\"uploads\":" + appgroup::render_pending_uploads(pending) + "}");
  // Keeps "not known" apart from a number for the native text, and is captured by value because
  // pending may be gone when the timer fires.
  const std::optional<std::size_t> known = pending ? std::optional<std::size_t>(total) : std::nullopt;
  (void)app.run_on_main_thread_after(page_wait, [&app, shown, known] {
    // An unchanged count means no question was shown during the wait.
    if (commands::quit_questions_shown() == shown) ask_natively(app, known);
  });
  return true;
}

}  // namespace vellora::app
