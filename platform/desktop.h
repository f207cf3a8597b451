// The desktop web-view application framework: one window per label showing a
// web view of the embedded page, the menu bar, the About panel, the events of
// the window and of the run loop, and the page's calls of native commands.
// The GTK/WebKit implementation lives in the vellora_desktop library
// (desktop_gtk.cpp); everything here is plain C++ so that the application's
// handlers can be driven by a fake in tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellora::platform {

using DesktopStatus = std::expected<void, std::string>;

// One item dragged out of a window to the file manager. It is promised by
// name; the drop target then names the place and write puts the item there.
struct DragOutItem {
  std::string name;  // the promised name, one safe path segment
  bool is_dir = false;
  // Called on the main thread with the local path the drop target chose
  // (empty when it named no local file); calls done exactly once, from any
  // thread, when the item is written (true) or failed (false).
  std::function<void(std::string path, std::function<void(bool ok)> done)> write;
};

// The texts of drags that cannot start.
inline constexpr std::string_view kNoContentView = "no content view";
inline constexpr std::string_view kNoMouseEvent = "no current mouse event";
inline constexpr std::string_view kNothingToDrag = "nothing to drag";
inline constexpr std::string_view kDragNeedsX11 = "dragging out needs an X11 display";

// A window of the running application. Requests made on another thread are
// queued to the main thread and answer success.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual DesktopStatus show() = 0;
  virtual DesktopStatus hide() = 0;
  // Iconifies the window: it stays in the task bar and the window switcher.
  virtual DesktopStatus minimize() = 0;
  virtual DesktopStatus unminimize() = 0;
  virtual DesktopStatus set_focus() = 0;
  // Main thread only. Starts a copy-only drag of the items out of the
  // window's page while the primary button is held; checked in this order:
  // kNoContentView, kDragNeedsX11, kNoMouseEvent, kNothingToDrag. The drop
  // target takes one item per drag: the first.
  virtual DesktopStatus begin_drag_out(std::vector<DragOutItem> items) {
    (void)items;
    return std::unexpected(std::string(kDragNeedsX11));
  }
  // Main thread only. A native message box of the window, as the page's
  // dialog service shows one (dialogs::message's options); `done` hears
  // "true" or "false" once. Without a display the answer is "false".
  virtual void ask(std::string options_json, std::function<void(std::string json)> done) {
    (void)options_json;
    done("false");
  }
};

// The menu bar as the application describes it. Standard items act by
// themselves (on the page's text fields or on the window); only Custom items
// reach the menu-event handler, with their id.
struct MenuItem {
  enum class Kind : std::uint8_t {
    Custom,
    Separator,
    Services,
    Hide,
    HideOthers,
    ShowAll,
    Quit,
    Undo,
    Redo,
    Cut,
    Copy,
    Paste,
    SelectAll,
    Minimize,
    Zoom,
    CloseWindow,
  };
  Kind kind = Kind::Separator;
  std::string id;     // Custom only
  std::string title;  // Custom only; standard items carry the platform's titles
  bool enabled = true;

  bool operator==(const MenuItem&) const = default;
};

struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
  bool operator==(const Submenu&) const = default;
};

struct MenuBar {
  std::vector<Submenu> menus;
  bool operator==(const MenuBar&) const = default;
};

// The standard About panel: name, version and icon come from the application;
// the credits are one short line with one link.
struct AboutPanel {
  std::string credits_text;
  std::string link_label;
  std::string link_url;
};

class App {
 public:
  virtual ~App() = default;
  // The window of that label, or null.
  virtual Window* window(std::string_view label) = 0;
  virtual bool on_main_thread() const = 0;
  // Queues job to run on the main thread.
  virtual DesktopStatus run_on_main_thread(std::function<void()> job) = 0;
  // Queues job to run on the main thread once delay has passed (at once
  // where the framework keeps no time).
  virtual DesktopStatus run_on_main_thread_after(std::chrono::milliseconds delay, std::function<void()> job) {
    (void)delay;
    return run_on_main_thread(std::move(job));
  }
  virtual DesktopStatus set_menu(const MenuBar& bar) = 0;
  virtual void on_menu_event(std::function<void(App&, std::string_view id)> handler) = 0;
  // Main thread only; brings the panel to the front even while the window is hidden.
  virtual void show_about_panel(const std::optional<AboutPanel>& credits) = 0;
  // Sends an event to every page; payload is JSON text. Any thread.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // Asked on the main thread when the user chooses Quit in the menu: true
  // keeps the application running (the handler asks the user first and
  // calls request_exit itself). Signals and request_exit are never asked.
  virtual void on_quit_request(std::function<bool(App&)> handler) { (void)handler; }
  // Ends the event loop; the run event Exit follows. Any thread.
  virtual void request_exit() = 0;
  // Ends the event loop like request_exit; once the run event Exit has been
  // handled, the process is replaced by `program` started with no arguments
  // (so never as a login launch). Any thread.
  virtual void request_restart(std::string program) = 0;
};

struct WindowEvent {
  enum class Kind : std::uint8_t { CloseRequested, Focused, Other };
  Kind kind = Kind::Other;
  bool focused = false;  // Focused: gained (true) or lost (false)
  // CloseRequested: set by the handler to keep the window.
  bool* prevent_close = nullptr;
};

// Reopen comes on the main thread. Exit comes once the windows are gone, on
// a thread of its own while the main thread keeps serving the loop, so a
// teardown that waits on other processes freezes nothing; the process ends
// when its handler returns.
enum class RunEvent : std::uint8_t { Exit, Reopen };

// One call of a native command by the page.
struct InvokeCall {
  std::string name;
  // The argument object as JSON text; none when the page sent raw bytes.
  std::optional<std::string> args_json;
  std::string window_label;
  // The application that carries the call; null when none (tests).
  App* app = nullptr;
  // Answers the call exactly once: ok with the result's JSON, or not ok with
  // the error's JSON value. May be moved to and called from any thread.
  std::function<void(bool ok, std::string json)> respond;
};

using InvokeHandler = std::function<bool(InvokeCall& call)>;  // false: not handled
using SetupHandler = std::function<DesktopStatus(App& app)>;
using WindowEventHandler = std::function<void(App& app, Window& window, const WindowEvent& event)>;
using RunEventHandler = std::function<void(App& app, RunEvent event)>;
using SecondInstanceHandler =
    std::function<void(App& app, const std::vector<std::string>& args, const std::string& cwd)>;

// One asset as the page's origin serves it.
struct AssetResponse {
  std::string content_type;
  std::string body;
  std::string content_security_policy;  // empty: no header
};

struct WindowConfig {
  std::string label;
  std::string page;  // path of the asset the window opens, e.g. "index.html"
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

// What the framework needs of the application before it can open a window.
struct WebContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  // 32x32 RGBA, rows top to bottom.
  std::vector<std::uint8_t> window_icon_rgba;
  // The asset at a request path ("/index.html"); none: not found.
  std::function<std::optional<AssetResponse>(std::string_view path)> serve;
  // Whether a window of that label may call the framework's own service
  // "service|command" (e.g. "window|set_title").
  std::function<bool(std::string_view window_label, std::string_view service_command)> allowed;
};

struct Builder {
  SecondInstanceHandler on_second_instance;  // the single-instance plug-in
  bool native_dialogs = false;               // the native-dialog plug-in
  std::string updater_public_key;            // the updater plug-in
  InvokeHandler invoke;
  SetupHandler setup;
  WindowEventHandler on_window_event;
};

class RunnableApp {
 public:
  virtual ~RunnableApp() = default;
  // Creates the windows, runs setup once the loop is ready, delivers events
  // and ends the process after the run event Exit.
  [[noreturn]] virtual void run(RunEventHandler on_run_event) = 0;
};

class Framework {
 public:
  virtual ~Framework() = default;
  // The application object, or the framework's error text.
  virtual std::expected<std::unique_ptr<RunnableApp>, std::string> build(Builder builder,
                                                                         WebContext context) = 0;
};

}  // namespace vellora::platform
