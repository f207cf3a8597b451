/*
 * Runs the application on GTK and WebKitGTK: it claims the single instance, opens the windows,
 * turns menu and window signals into the application's callbacks and ends the process.
 * GtkFramework::build makes a GtkApp, whose run creates the windows, starts the loop, runs setup
 * from an idle callback and tears down without returning. Widgets belong to one recorded main
 * thread; requests from other threads are queued to it, while windows_mu_ guards the window table.
 * A signal, the menu's Quit, the last window closing and a restart all end the loop through
 * quit_loop.
 */
#include <glib-unix.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "platform/desktop_gtk.h"
#include "platform/desktop_gtk_internal.h"
#include "platform/dialogs.h"
#include "platform/login_item.h"
#include "platform/main_context.h"
#include "platform/web_painting.h"
#include "platform/webview_bridge.h"

namespace vellora::platform {

namespace gtk {

namespace {

// The whole line goes out in one unbuffered write, so it is already out when an abort or _Exit
// follows, and lines from several threads are not built up piece by piece. A failed write is
// ignored.
void log_line(const std::string& text) {
  std::string line = "[vellora] " + text + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// Until record_main_thread stores an id, this holds the id of no thread, so is_main_thread answers
// false everywhere.
std::atomic<std::thread::id>& main_thread_id() {
  static std::atomic<std::thread::id> id;
  return id;
}

// What one menu item does on this desktop; standard items without an
// equivalent here are left out.
struct StandardItem {
  MenuItem::Kind kind;
  const char* title;
  // 0 stands for no shortcut; install_menu then adds no accelerator.
  guint key;
  GdkModifierType mods;
};

// Services, HideOthers and ShowAll have no row, so standard_item returns null for them, which is
// how install_menu knows to leave them out.
constexpr StandardItem kStandardItems[] = {
    {MenuItem::Kind::Hide, "Hide Vellora", GDK_KEY_h, GDK_CONTROL_MASK},
    {MenuItem::Kind::Quit, "Quit Vellora", GDK_KEY_q, GDK_CONTROL_MASK},
    {MenuItem::Kind::Undo, "Undo", GDK_KEY_z, GDK_CONTROL_MASK},
    {MenuItem::Kind::Redo, "Redo", GDK_KEY_z, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)},
    {MenuItem::Kind::Cut, "Cut", GDK_KEY_x, GDK_CONTROL_MASK},
    {MenuItem::Kind::Copy, "Copy", GDK_KEY_c, GDK_CONTROL_MASK},
    {MenuItem::Kind::Paste, "Paste", GDK_KEY_v, GDK_CONTROL_MASK},
    {MenuItem::Kind::SelectAll, "Select All", GDK_KEY_a, GDK_CONTROL_MASK},
    {MenuItem::Kind::Minimize, "Minimize", GDK_KEY_m, GDK_CONTROL_MASK},
    {MenuItem::Kind::Zoom, "Zoom", 0, GdkModifierType(0)},
    {MenuItem::Kind::CloseWindow, "Close Window", GDK_KEY_w, GDK_CONTROL_MASK},
};

// Undo and Redo go to the page first: its editor keeps an undo history of
// its own (the text area holds only a window of the text), which the web
// view's command would not reach. The page's `editCommand(name)` answers
// whether it took the command; what it leaves is the web view's.
struct PageEdit {
  // Holds a reference from page_first_edit until page_edit_done, so the view outlives a window
  // closed in between.
  WebKitWebView* view;
  // Not copied: it has to be a string constant, since it is read after page_first_edit has
  // returned.
  const char* command;
};

void page_edit_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PageEdit> edit(static_cast<PageEdit*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // A script that failed leaves value null, and that counts as not taken, so the web view's own
  // command still runs.
  const bool taken = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  if (!taken) webkit_web_view_execute_editing_command(edit->view, edit->command);
  g_object_unref(edit->view);
}

void page_first_edit(WebKitWebView* view, const char* command) {
  // For Undo the script reads typeof editCommand === "function" && editCommand("Undo") === true.
  // The typeof test makes a page without that function answer false instead of throwing.
  const std::string script =
      std::string("typeof editCommand === \"function\" && editCommand(\"") + command + "\") === true";
  g_object_ref(view);
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, page_edit_done,
                                      new PageEdit{view, command});
}

const StandardItem* standard_item(MenuItem::Kind kind) {
  for (const auto& s : kStandardItems)
    if (s.kind == kind) return &s;
  return nullptr;
}

// Names the window by label, not by pointer, so menu_activated looks it up afresh and can find it
// closed. The signal connection owns the object.
struct MenuAction {
  GtkApp* app;
  std::string window_label;
  MenuItem::Kind kind;
  std::string id;
};

// Takes exactly 32 * 32 * 4 = 4096 bytes; another size gives null, and the application then runs
// without an icon. The rows are 32 * 4 = 128 bytes apart. GBytes copies the data and the pixbuf
// keeps its own reference, so the one held here is dropped.
GdkPixbuf* pixbuf_from_rgba(const std::vector<std::uint8_t>& rgba) {
  if (rgba.size() != 32 * 32 * 4) return nullptr;
  auto* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
  g_bytes_unref(bytes);
  return pb;
}

}  // namespace

void record_main_thread() { main_thread_id().store(std::this_thread::get_id()); }

bool is_main_thread() { return std::this_thread::get_id() == main_thread_id().load(); }

// Aborts in debug builds only; with NDEBUG the check compiles to nothing, so callers must not
// depend on it to stop them.
void expect_main_thread(const char* what) {
#ifndef NDEBUG
  if (is_main_thread()) return;
  log_line(std::string(what) + " off the GTK main thread");
  std::abort();
#else
  (void)what;
#endif
}

// ---- window ----

DesktopStatus GtkWindowHandle::on_window(void (*op)(GtkWindowHandle&)) {
  // alive_ is tested again when the job runs, because the window can be destroyed while the job
  // waits in the queue. On the main thread a closed window is an error at once; from another
  // thread the caller hears success, and the job then quietly does nothing.
  auto job = [this, op] {
    if (alive_.load()) op(*this);
  };
  if (app_.on_main_thread()) {
    if (!alive_.load()) return std::unexpected("the window is closed");
    job();
    return {};
  }
  return app_.run_on_main_thread(job);
}

DesktopStatus GtkWindowHandle::show() {
  return on_window([](GtkWindowHandle& w) { gtk_widget_show(w.window_); });
}

DesktopStatus GtkWindowHandle::hide() {
  return on_window([](GtkWindowHandle& w) { gtk_widget_hide(w.window_); });
}

DesktopStatus GtkWindowHandle::minimize() {
  return on_window([](GtkWindowHandle& w) { gtk_window_iconify(GTK_WINDOW(w.window_)); });
}

DesktopStatus GtkWindowHandle::unminimize() {
  return on_window([](GtkWindowHandle& w) { gtk_window_deiconify(GTK_WINDOW(w.window_)); });
}

DesktopStatus GtkWindowHandle::set_focus() {
  return on_window([](GtkWindowHandle& w) {
    // There is no GdkWindow until the widget is realized; focusing is skipped then and still
    // reported as success.
    GdkWindow* gdk = gtk_widget_get_window(w.window_);
    if (!gdk) return;
    gdk_window_raise(gdk);
    gdk_window_focus(gdk, GDK_CURRENT_TIME);
  });
}

void GtkWindowHandle::ask(std::string options_json, std::function<void(std::string json)> done) {
  expect_main_thread("a question was asked");
  dialogs::message(alive() ? window_ : nullptr, options_json, std::move(done));
}

// Unlike the other requests, this one is refused off the main thread instead of queued: a drag
// depends on the button still being held.
DesktopStatus GtkWindowHandle::begin_drag_out(std::vector<DragOutItem> items) {
  if (!app_.on_main_thread()) return std::unexpected("not on the main thread");
  if (!alive_.load()) return std::unexpected(std::string(kNoContentView));
  // The gtk:: prefix picks the free function; without it the lookup would stop at this member of
  // the same name.
  return gtk::begin_drag_out(*this, std::move(items));
}

// Builds the window but leaves the toplevel unshown; run shows it once the whole table has been
// created. The view exists before drag and drop is installed on the window, and the signals are
// connected before alive_ lets other code use it.
void GtkWindowHandle::create() {
  expect_main_thread("a window was made");
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), config_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), config_.width, config_.height);
  gtk_window_set_role(GTK_WINDOW(window_), config_.label.c_str());
  if (app_.icon()) gtk_window_set_icon(GTK_WINDOW(window_), app_.icon());

  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);
  view_ = create_web_view(app_, *this);
  install_drag_and_drop(*this);
  // The minimum is the page's: the menu bar sits inside the window here, so
  // the window's own minimum is that much taller.
  gtk_widget_set_size_request(GTK_WIDGET(view_), config_.min_width, config_.min_height);
  // Packed at the end, so a menu bar packed at the start later lands above it.
  gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(on_active), this);
  alive_.store(true);
  gtk_widget_show_all(box_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

// Takes over a bar freshly made by install_menu. Destroying the old one also removes it from box_
// and frees the actions tied to its items.
void GtkWindowHandle::set_menu_bar(GtkWidget* bar) {
  if (menu_bar_) gtk_widget_destroy(menu_bar_);
  menu_bar_ = bar;
  gtk_box_pack_start(GTK_BOX(box_), bar, FALSE, FALSE, 0);
  gtk_widget_show_all(bar);
}

// TRUE stops GTK's default handling and keeps the window; FALSE lets GTK destroy it, which leads
// to on_destroy. The handler has to decide before it returns, as the pointer to prevent is valid
// only during the call. Without a handler the window closes.
gboolean GtkWindowHandle::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWindowHandle*>(self);
  bool prevent = false;
  if (w->app_.builder().on_window_event) {
    WindowEvent event{WindowEvent::Kind::CloseRequested, false, &prevent};
    w->app_.builder().on_window_event(w->app_, *w, event);
  }
  return prevent ? TRUE : FALSE;
}

// alive_ is cleared before window_closed looks for windows still open, or the last one would find
// itself and the loop would go on. The handle stays in windows_, so a Window pointer taken earlier
// still leads to an object, now marked closed.
void GtkWindowHandle::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkWindowHandle*>(self);
  w->alive_.store(false);
  w->window_ = nullptr;
  w->view_ = nullptr;
  w->app_.window_closed();
}

void GtkWindowHandle::on_active(GObject*, GParamSpec*, gpointer self) {
  auto* w = static_cast<GtkWindowHandle*>(self);
  if (!w->alive_.load() || !w->app_.builder().on_window_event) return;
  WindowEvent event{WindowEvent::Kind::Focused, gtk_window_is_active(GTK_WINDOW(w->window_)) != 0,
                    nullptr};
  w->app_.builder().on_window_event(w->app_, *w, event);
}

// ---- application ----

GtkApp::GtkApp(Builder builder, WebContext context, std::unique_ptr<InstanceGuard> instance,
               bool launched_by_autostart)
    : builder_(std::move(builder)),
      context_(std::move(context)),
      instance_(std::move(instance)),
      launched_by_autostart_(launched_by_autostart),
      invoke_key_(bridge::new_invoke_key()),
      icon_(pixbuf_from_rgba(context_.window_icon_rgba)) {
  if (icon_) gtk_window_set_default_icon(icon_);
  // Only the handles are made here; their widgets come from create, called in run.
  for (const auto& w : context_.windows)
    windows_.emplace(w.label, std::make_unique<GtkWindowHandle>(*this, w));
}

// A closed window and an unknown label both give null.
Window* GtkApp::window(std::string_view label) {
  std::lock_guard lock(windows_mu_);
  auto it = windows_.find(label);
  if (it == windows_.end() || !it->second->alive()) return nullptr;
  return it->second.get();
}

// On the main thread the job runs inside this call, not later, so the caller must not hold a lock
// the job takes: emit, for one, locks windows_mu_ in its job.
DesktopStatus GtkApp::run_on_main_thread(std::function<void()> job) {
  if (is_main_thread()) {
    job();
    return {};
  }
  post_to_main_context([job = std::move(job)] {
    expect_main_thread("a job queued for the main thread ran");
    job();
  });
  return {};
}

// Goes through the queue even on the main thread, unlike run_on_main_thread. A negative delay
// counts as 0.
DesktopStatus GtkApp::run_on_main_thread_after(std::chrono::milliseconds delay, std::function<void()> job) {
  // The heap copy belongs to the timeout source: returning G_SOURCE_REMOVE ends the source after
  // one run, and its destroy function then deletes the copy.
  auto* queued = new std::function<void()>(std::move(job));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::int64_t>(0, delay.count())),
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      queued, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  return {};
}

// Builds a separate widget tree for one window, as a GTK widget can have only one parent. Does
// nothing before set_menu has stored a bar or once the window is closed.
void GtkApp::install_menu(GtkWindowHandle& window) {
  expect_main_thread("the menu bar was made");
  if (!menu_ || !window.alive()) return;
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window.widget()), accel);
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& sub : menu_->menus) {
    GtkWidget* top = gtk_menu_item_new_with_label(sub.title.c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accel);
    // The flag also collapses separators left side by side by items this desktop lacks. Services,
    // Separator, Hide, Separator, HideOthers, Separator, Quit becomes Hide, Separator, Quit: the
    // first separator finds the flag true, the second is added, and the third follows it with
    // nothing added between.
    bool last_was_separator = true;  // no separator at the top
    for (const auto& item : sub.items) {
      GtkWidget* widget = nullptr;
      if (item.kind == MenuItem::Kind::Separator) {
        if (last_was_separator) continue;
        widget = gtk_separator_menu_item_new();
        last_was_separator = true;
      } else if (item.kind == MenuItem::Kind::Custom) {
        widget = gtk_menu_item_new_with_label(item.title.c_str());
      } else if (const StandardItem* s = standard_item(item.kind)) {
        widget = gtk_menu_item_new_with_label(s->title);
        if (s->key)
          gtk_widget_add_accelerator(widget, "activate", accel, s->key, s->mods, GTK_ACCEL_VISIBLE);
      } else {
        continue;  // Services, Hide Others, Show All: nothing of the kind here
      }
      if (item.kind != MenuItem::Kind::Separator) {
        last_was_separator = false;
        gtk_widget_set_sensitive(widget, item.enabled);
        // Freed by the connection's destroy function when the item is destroyed, as happens when a
        // new bar replaces this one.
        auto* action = new MenuAction{this, window.label(), item.kind, item.id};
        g_signal_connect_data(
            widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
              auto* a = static_cast<MenuAction*>(data);
              a->app->menu_activated(a->window_label, a->kind, a->id);
            }),
            action, +[](gpointer data, GClosure*) { delete static_cast<MenuAction*>(data); },
            GConnectFlags(0));
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    // A trailing separator is dropped too.
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    // A separator ends up last when only left-out items came after it, as in Copy, Separator,
    // Services. An empty menu gives a null list, which g_list_last accepts.
    if (GList* last = g_list_last(children); last && GTK_IS_SEPARATOR_MENU_ITEM(last->data))
      gtk_widget_destroy(GTK_WIDGET(last->data));
    g_list_free(children);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  window.set_menu_bar(bar);
}

DesktopStatus GtkApp::set_menu(const MenuBar& bar) {
  for (const auto& sub : bar.menus)
    if (sub.title.empty()) return std::unexpected("a menu needs a title");
  // Captures a copy of bar, because a queued job may run after the caller's object is gone. The
  // copy kept in menu_ is what install_menu reads.
  auto apply = [this, bar] {
    menu_ = bar;
    std::lock_guard lock(windows_mu_);
    for (auto& [label, w] : windows_) install_menu(*w);
  };
  if (on_main_thread()) {
    apply();
    return {};
  }
  return run_on_main_thread(apply);
}

void GtkApp::on_menu_event(std::function<void(App&, std::string_view)> handler) {
  menu_handler_ = std::move(handler);
}

// quit_handler_ is written and read on the main thread alone, so it needs no lock.
void GtkApp::on_quit_request(std::function<bool(App&)> handler) {
  if (on_main_thread()) {
    quit_handler_ = std::move(handler);
    return;
  }
  run_on_main_thread([this, handler = std::move(handler)]() mutable { quit_handler_ = std::move(handler); });
}

void GtkApp::menu_activated(std::string_view window_label, MenuItem::Kind kind,
                            const std::string& id) {
  expect_main_thread("a menu item acted");
  GtkWindowHandle* w = nullptr;
  {
    // The lock covers only the lookup. The handlers called below may use window, which takes the
    // same mutex.
    std::lock_guard lock(windows_mu_);
    if (auto it = windows_.find(window_label); it != windows_.end() && it->second->alive())
      w = it->second.get();
  }
  auto edit = [w](const char* command) {
    if (w && w->view()) webkit_web_view_execute_editing_command(w->view(), command);
  };
  switch (kind) {
    case MenuItem::Kind::Custom:
      if (menu_handler_) menu_handler_(*this, id);
      break;
    case MenuItem::Kind::Quit:
      if (quit_handler_ && quit_handler_(*this)) break;
      request_exit();
      break;
    case MenuItem::Kind::Hide:
      // No Dock icon brings a hidden window back here: the task bar entry
      // of an iconified one does.
      if (w) gtk_window_iconify(GTK_WINDOW(w->widget()));
      break;
    case MenuItem::Kind::Undo:
      if (w && w->view()) page_first_edit(w->view(), WEBKIT_EDITING_COMMAND_UNDO);
      break;
    case MenuItem::Kind::Redo:
      if (w && w->view()) page_first_edit(w->view(), WEBKIT_EDITING_COMMAND_REDO);
      break;
    case MenuItem::Kind::Cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
    case MenuItem::Kind::Copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
    case MenuItem::Kind::Paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
    case MenuItem::Kind::SelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case MenuItem::Kind::Minimize:
      if (w) gtk_window_iconify(GTK_WINDOW(w->widget()));
      break;
    case MenuItem::Kind::Zoom:
      if (w) {
        if (gtk_window_is_maximized(GTK_WINDOW(w->widget())))
          gtk_window_unmaximize(GTK_WINDOW(w->widget()));
        else
          gtk_window_maximize(GTK_WINDOW(w->widget()));
      }
      break;
    case MenuItem::Kind::CloseWindow:
      // The same close request as the window's own close button.
      if (w) gtk_window_close(GTK_WINDOW(w->widget()));
      break;
    default:
      break;
  }
}

void GtkApp::show_about_panel(const std::optional<AboutPanel>& credits) {
  if (!on_main_thread()) return;
  // The dialog is made once and reused. Both ways of dismissing it hide it, so about_ stays valid
  // until finish_exit destroys it.
  if (!about_) {
    about_ = gtk_about_dialog_new();
    auto* about = GTK_ABOUT_DIALOG(about_);
    gtk_about_dialog_set_program_name(about, context_.product_name.c_str());
    gtk_about_dialog_set_version(about, context_.version.c_str());
    if (icon_) gtk_about_dialog_set_logo(about, icon_);
    g_signal_connect(about_, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer) {
                       gtk_widget_hide(GTK_WIDGET(d));
                     }),
                     nullptr);
    g_signal_connect(about_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  }
  auto* about = GTK_ABOUT_DIALOG(about_);
  // The three credit fields are set on each call, with null clearing what an earlier call had put
  // there.
  gtk_about_dialog_set_comments(about, credits ? credits->credits_text.c_str() : nullptr);
  gtk_about_dialog_set_website(about, credits ? credits->link_url.c_str() : nullptr);
  gtk_about_dialog_set_website_label(about, credits ? credits->link_label.c_str() : nullptr);
  GtkWindow* parent = nullptr;
  // The cast holds because windows_ is filled with GtkWindowHandle objects only. A hidden main
  // window is not used as the parent, so the panel can appear alone.
  if (auto* w = static_cast<GtkWindowHandle*>(window("main")); w && gtk_widget_get_visible(w->widget()))
    parent = GTK_WINDOW(w->widget());
  gtk_window_set_transient_for(GTK_WINDOW(about_), parent);
  gtk_window_present(GTK_WINDOW(about_));
}

void GtkApp::emit(std::string_view event, std::string payload_json) {
  // Built once on the calling thread and copied into the job, so event need not outlive the call;
  // the same script then goes to each open window.
  std::string script = bridge::emit_script(event, payload_json);
  auto deliver = [this, script] {
    expect_main_thread("an event was sent to the page");
    std::lock_guard lock(windows_mu_);
    for (auto& [label, w] : windows_)
      if (w->alive() && w->view())
        webkit_web_view_evaluate_javascript(w->view(), script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
  };
  run_on_main_thread(deliver);
}

// Clearing the flag first sends a second request into the other branch, so gtk_main_quit is called
// once for the loop. A request made before the loop runs is only noted in exit_pending_, and run
// then skips gtk_main.
void GtkApp::quit_loop() {
  if (loop_running_) {
    loop_running_ = false;
    gtk_main_quit();
  } else {
    exit_pending_ = true;
  }
}

void GtkApp::request_exit() {
  if (on_main_thread())
    quit_loop();
  else
    run_on_main_thread([this] { quit_loop(); });
}

void GtkApp::request_restart(std::string program) {
  {
    // Stored before request_exit, because run reads it once the loop has ended; a second call
    // before that replaces the first.
    std::lock_guard lock(restart_mu_);
    restart_program_ = std::move(program);
  }
  request_exit();
}

void GtkApp::window_closed() {
  // on_destroy calls this on the main thread, so quit_loop runs at once with windows_mu_ still
  // held; it must not take that mutex.
  std::lock_guard lock(windows_mu_);
  for (auto& [label, w] : windows_)
    if (w->alive()) return;
  // The last window is gone: the loop ends and Exit follows.
  run_on_main_thread([this] { quit_loop(); });
}

void GtkApp::second_launch(Launch launch) {
  // Handed to the main thread, where every window request is carried out.
  run_on_main_thread([this, launch = std::move(launch)] {
    // A program on its way out shows no window again.
    if (quitting_) return;
    // The flag describes this launch only while the two callbacks run. args includes the program
    // name, so a single entry means no arguments: such a launch reaches both callbacks, while one
    // with a further argument reaches only the first.
    set_current_launch_is_login(launch.login_item);
    if (builder_.on_second_instance) builder_.on_second_instance(*this, launch.args, launch.cwd);
    // A plain launch of the running program stands in for reopening it.
    if (launch.args.size() <= 1 && on_run_event_) on_run_event_(*this, RunEvent::Reopen);
    set_current_launch_is_login(false);
  });
}

// Does not return: it ends in _Exit or in the program that restart puts in its place.
void GtkApp::run(RunEventHandler on_run_event) {
  expect_main_thread("the event loop was started");
  on_run_event_ = std::move(on_run_event);
  // g_unix_signal_add calls this from the main loop, not inside the signal handler, so it may use
  // locks and GTK. Keeping the source means a repeated signal comes here as well instead of taking
  // its default action.
  auto on_signal = +[](gpointer data) -> gboolean {
    static_cast<GtkApp*>(data)->request_exit();
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, on_signal, this);
  g_unix_signal_add(SIGINT, on_signal, this);
  g_unix_signal_add(SIGHUP, on_signal, this);

  // Registered before create makes the web views, which show pages served under it.
  register_app_scheme(*this);
  {
    std::lock_guard lock(windows_mu_);
    for (auto& [label, w] : windows_) w->create();
  }
  {
    std::lock_guard lock(windows_mu_);
    for (auto& [label, w] : windows_)
      if (w->alive()) gtk_widget_show(w->widget());
  }

  // Setup runs once the loop is ready.
  g_idle_add(+[](gpointer data) -> gboolean {
               auto* app = static_cast<GtkApp*>(data);
               if (app->quitting_) return G_SOURCE_REMOVE;  // ended before it began
               if (app->builder_.setup) {
                 // Lets setup see whether autostart began this process; the flag is reset right
                 // after, as in second_launch.
                 set_current_launch_is_login(app->launched_by_autostart_);
                 auto done = app->builder_.setup(*app);
                 set_current_launch_is_login(false);
                 if (!done) {
                   log_line("setup failed: " + done.error());
                   // _Exit skips the flush of the standard streams as well as the teardown and the
                   // Exit event, hence the flush by hand.
                   std::fflush(nullptr);
                   std::_Exit(101);
                 }
               }
               if (app->exit_pending_) app->quit_loop();
               return G_SOURCE_REMOVE;
             },
             this);

  // An exit asked for while the windows were being made skips the loop. finish_exit still serves
  // the main context, so the setup callback can run there, where quitting_ turns it away.
  loop_running_ = !exit_pending_;
  if (loop_running_) gtk_main();
  loop_running_ = false;
  finish_exit();
  std::fflush(nullptr);
  std::string program;
  {
    std::lock_guard lock(restart_mu_);
    program = restart_program_;
  }
  // Comes after the Exit handler has returned, so the new program does not meet a teardown still
  // under way. Without a restart, _Exit ends the process and runs no static destructors, whose
  // objects other threads might still be using.
  if (!program.empty()) restart(program);
  std::_Exit(0);
}

void GtkApp::finish_exit() {
  quitting_ = true;
  // The windows go at once, before the teardown, which may take a while
  // (the extension host is given its grace to stop): destroyed, and the
  // display server has carried that out before the teardown begins.
  if (about_) gtk_widget_destroy(std::exchange(about_, nullptr));
  std::vector<GtkWidget*> toplevels;
  {
    std::lock_guard lock(windows_mu_);
    for (auto& [label, w] : windows_)
      if (w->alive()) toplevels.push_back(w->widget());
  }
  // Destroying the last window leads to quit_loop, which now only notes exit_pending_, as
  // loop_running_ is already false.
  for (GtkWidget* w : toplevels) gtk_widget_destroy(w);  // outside the lock: destroy reports back
  gdk_display_sync(gdk_display_get_default());
  // The main loop is served meanwhile, so the program never stops answering.
  if (on_run_event_) run_beside_main_context([this] { on_run_event_(*this, RunEvent::Exit); });
}

void GtkApp::restart(const std::string& program) {
  // Every descriptor beyond the standard three is closed on exec, whatever
  // the library that opened it asked for: the instance lock and socket go, so
  // the new program claims the instance itself (and removes the socket file
  // left behind), and no listening socket of a mount outlives this program.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  // The signal mask survives exec, so a signal blocked in this thread would stay blocked in the
  // new program.
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
  ::execv(program.c_str(), argv);
  // execv returns only when it fails. The windows are gone and the Exit handler has run by now, so
  // there is nothing to go back to.
  log_line("could not start the new version " + program + ": " + std::strerror(errno));
  std::fflush(nullptr);
  std::_Exit(1);
}

// ---- framework ----

class GtkFramework final : public Framework {
 public:
  GtkFramework(int argc, char** argv) : argc_(argc), argv_(argv) {
    // Made before any thread starts: it sets the web process's environment.
    choose_web_painting();
  }

  std::expected<std::unique_ptr<RunnableApp>, std::string> build(Builder builder,
                                                                 WebContext context) override {
    if (context.windows.empty()) return std::unexpected("no window is configured");
    if (!context.serve) return std::unexpected("no asset table");
    // Read before the toolkit takes the variable out of the environment.
    const bool autostart = autostart_marked();

    // Stays null when no handler wants second launches or there is no runtime directory; the
    // program then runs without the check.
    std::unique_ptr<InstanceGuard> instance;
    if (builder.on_second_instance) {
      auto dir = runtime_dir();
      if (!dir) {
        log_line("running without the single-instance check: " + dir.error());
      } else {
        // Takes the arguments before gtk_init_check, which removes the options it recognises from
        // argv.
        Launch self{std::vector<std::string>(argv_, argv_ + argc_), current_dir(), autostart};
        // The listener starts before the app object exists; it hands launches
        // over through a slot filled once the object is made.
        auto slot = std::make_shared<std::atomic<GtkApp*>>(nullptr);
        // There are three outcomes: an error, a null guard when a running instance took the
        // launch, or a guard that GtkApp keeps. The callback shares ownership of slot, so it can
        // outlive this function.
        auto claimed = claim_instance(*dir, self, [slot](Launch launch) {
          if (GtkApp* app = slot->load()) app->second_launch(std::move(launch));
        });
        if (!claimed) return std::unexpected("single instance: " + claimed.error());
        if (!*claimed) {
          // The running instance has the launch; this process ends here.
          std::fflush(nullptr);
          std::_Exit(0);
        }
        instance = std::move(*claimed);
        slot_ = slot;
      }
    }

    // Comes after the claim, so a second launch ends above without opening the display.
    if (!gtk_init_check(&argc_, &argv_)) {
      const char* display = std::getenv("DISPLAY");
      return std::unexpected(std::string("cannot open the display") +
                             (display ? std::string(" ") + display : std::string()));
    }
    // The toolkit belongs to this thread from here on.
    record_main_thread();
    auto app = std::make_unique<GtkApp>(std::move(builder), std::move(context), std::move(instance),
                                        autostart);
    // Published only once the constructor has finished, as the listener can call second_launch
    // from here on.
    if (slot_) slot_->store(app.get());
    return app;
  }

 private:
  static std::string current_dir() {
    // The error_code form keeps a deleted working directory from throwing; the launch then carries
    // an empty cwd.
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    return ec ? std::string() : p.string();
  }

  int argc_;
  char** argv_;
  std::shared_ptr<std::atomic<GtkApp*>> slot_;
};

}  // namespace gtk

std::unique_ptr<Framework> make_gtk_framework(int argc, char** argv) {
  return std::make_unique<gtk::GtkFramework>(argc, argv);
}

}  // namespace vellora::platform
