/*
 * Launches the process in a fixed order: run creates the context on a big-stack thread, keeps it
 * in a static, passes its update settings to the commands, and only then has the framework build
 * the app from application_builder's handlers. Those handlers are merely stored at first and
 * forward to app and commands when the framework calls them. A failed thread, context or build
 * ends in die, so no later step sees a missing value.
 */
#include "src/app/lib.h"

#include "src/base/util.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "src/app/app.h"
#include "src/commands/commands.h"
#include "src/commands/updates.h"

namespace vellora::lib {

namespace {

// The failure message in run names this size in words, so change both together.
constexpr std::size_t kContextStack = 8388608;

[[noreturn]] void die(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  // _Exit skips the flushing of streams, so buffered output would be lost without this.
  std::fflush(nullptr);
  std::_Exit(101);
}

}  // namespace

platform::Builder application_builder() {
  platform::Builder b;
  b.on_second_instance = [](platform::App& app, const std::vector<std::string>& args,
                            const std::string& cwd) { app::on_second_instance(app, args, cwd); };
  b.native_dialogs = true;
  b.updater_public_key = std::string(app_context::kUpdatePublicKey);
  b.invoke = commands::invoke_handler;
  b.setup = [](platform::App& app) {
    // The app object lives as long as the process.
    commands::set_restart_request(
        [&app](const std::filesystem::path& program) { app.request_restart(program.string()); });
    return app::setup(app, app::process_services());
  };
  b.on_window_event = [](platform::App& app, platform::Window& window,
                         const platform::WindowEvent& event) {
    static const app::Services services = app::process_services();
    app::on_window_event(app, window, event, services);
  };
  return b;
}

std::expected<void, std::string> run_on_big_stack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  // The unary plus turns the captureless lambda into the plain function pointer pthread_create
  // takes. Passing fn's address is enough because the join below keeps the caller waiting until
  // the thread has finished with it.
  auto trampoline = +[](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  int err = pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  if (err != 0) return std::unexpected(std::string(std::strerror(err)));
  pthread_join(thread, nullptr);
  return {};
}

void run(platform::Framework& framework, const ContextFactory& make_context) {
  util::raise_open_file_limit();
  platform::Builder builder = application_builder();

  std::optional<std::expected<app_context::Context, std::string>> made;
  auto started = run_on_big_stack([&] {
    // An exception leaving the thread's function would terminate the process, so it becomes an
    // error that run can report.
    try {
      made = make_context();
    } catch (const std::exception& e) {
      made = std::unexpected(std::string(e.what()));
    }
  });
  if (!started) die("unable to create thread with 8MiB stack: " + started.error());
  if (!made || !*made)
    die("[vellora] the built-in application context failed while being created: " +
        (made ? made->error() : std::string("no context")));
  static const app_context::Context context = std::move(**made);
  commands::set_update_config(
      {{context.update_endpoints, context.update_public_key, context.version, {}}, {}});

  auto app = framework.build(std::move(builder), app_context::web_context(context));
  if (!app) die("error building app: " + app.error());
  static const app::Services services = app::process_services();
  (*app)->run([](platform::App& a, platform::RunEvent event) {
    app::on_run_event(a, event, services);
  });
  std::abort();  // the event loop ends the process itself
}

}  // namespace vellora::lib
