// Shared between the GTK files of the desktop layer; includes the toolkit.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop.h"
#include "platform/single_instance.h"

namespace vellora::platform::gtk {

class GtkApp;

// GTK and WebKit objects are made, used and released on the thread that runs
// the toolkit only; elsewhere they corrupt the toolkit's state long before
// anything shows. The thread is recorded when the toolkit starts.
void record_main_thread();
bool is_main_thread();
// Debug builds end the process with a message naming `what` when this runs
// on another thread; release builds check nothing.
void expect_main_thread(const char* what);

class GtkWindowHandle final : public Window {
 public:
  GtkWindowHandle(GtkApp& app, WindowConfig config) : app_(app), config_(std::move(config)) {}

  std::string label() const override { return config_.label; }
  DesktopStatus show() override;
  DesktopStatus hide() override;
  DesktopStatus minimize() override;
  DesktopStatus unminimize() override;
  DesktopStatus set_focus() override;
  DesktopStatus begin_drag_out(std::vector<DragOutItem> items) override;
  void ask(std::string options_json, std::function<void(std::string json)> done) override;

  const WindowConfig& config() const { return config_; }
  // Main thread only.
  void create();
  GtkWidget* widget() const { return window_; }
  WebKitWebView* view() const { return view_; }
  void set_menu_bar(GtkWidget* bar);
  bool alive() const { return alive_.load(); }

 private:
  DesktopStatus on_window(void (*op)(GtkWindowHandle&));
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_active(GObject*, GParamSpec*, gpointer self);

  GtkApp& app_;
  WindowConfig config_;
  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::atomic<bool> alive_{false};
};

class GtkApp final : public App, public RunnableApp {
 public:
  GtkApp(Builder builder, WebContext context, std::unique_ptr<InstanceGuard> instance,
         bool launched_by_autostart);

  // App
  Window* window(std::string_view label) override;
  bool on_main_thread() const override { return is_main_thread(); }
  // On the main thread the job runs at once; from any other thread it is
  // queued to the main loop (never run on the caller's thread, even while no
  // loop runs).
  DesktopStatus run_on_main_thread(std::function<void()> job) override;
  DesktopStatus run_on_main_thread_after(std::chrono::milliseconds delay, std::function<void()> job) override;
  DesktopStatus set_menu(const MenuBar& bar) override;
  void on_menu_event(std::function<void(App&, std::string_view)> handler) override;
  void on_quit_request(std::function<bool(App&)> handler) override;
  void show_about_panel(const std::optional<AboutPanel>& credits) override;
  void emit(std::string_view event, std::string payload_json) override;
  void request_exit() override;
  void request_restart(std::string program) override;

  // RunnableApp
  [[noreturn]] void run(RunEventHandler on_run_event) override;

  // For the windows and the web views.
  const Builder& builder() const { return builder_; }
  const WebContext& context() const { return context_; }
  const std::string& invoke_key() const { return invoke_key_; }
  GdkPixbuf* icon() const { return icon_; }
  void window_closed();
  void second_launch(Launch launch);
  void menu_activated(std::string_view window_label, MenuItem::Kind kind, const std::string& id);

 private:
  void install_menu(GtkWindowHandle& window);
  void quit_loop();
  // After the loop: the windows go, then the run event Exit runs on a thread
  // of its own while this thread keeps serving the main loop.
  void finish_exit();
  // Replaces the process with program; returns only by ending it.
  [[noreturn]] void restart(const std::string& program);

  Builder builder_;
  WebContext context_;
  std::unique_ptr<InstanceGuard> instance_;
  bool launched_by_autostart_ = false;
  std::string invoke_key_;
  GdkPixbuf* icon_ = nullptr;
  RunEventHandler on_run_event_;
  std::function<void(App&, std::string_view)> menu_handler_;
  std::function<bool(App&)> quit_handler_;  // main thread
  std::optional<MenuBar> menu_;
  GtkWidget* about_ = nullptr;
  bool loop_running_ = false;
  bool exit_pending_ = false;
  bool quitting_ = false;  // main thread only: the loop has ended
  std::mutex restart_mu_;
  std::string restart_program_;

  mutable std::mutex windows_mu_;
  // Handles live as long as the process, so a pointer handed out stays valid.
  std::map<std::string, std::unique_ptr<GtkWindowHandle>, std::less<>> windows_;
};

// webview_gtk.cpp: the web view of one window, with the app scheme, the
// navigation rule and the page bridge.
WebKitWebView* create_web_view(GtkApp& app, GtkWindowHandle& window);
// Registers the app scheme on the default web context (once).
void register_app_scheme(GtkApp& app);
// The view's own right-click menu cut down to the editing items of a text
// field or selection; answers whether anything is left to show.
bool keep_editing_items(WebKitContextMenu* menu);

// dragdrop_gtk.cpp: file drops into the window's view and drags out of it.
void install_drag_and_drop(GtkWindowHandle& window);
DesktopStatus begin_drag_out(GtkWindowHandle& window, std::vector<DragOutItem> items);

}  // namespace vellora::platform::gtk
