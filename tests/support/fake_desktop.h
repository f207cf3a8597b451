// A desktop framework without a display: windows and the application record
// every request, so the handlers' decisions can be checked.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/login_item.h"

namespace vellora::test {

// Each request is noted in ops before its outcome is decided, so a test can check both what was
// asked and how the caller copes with a refusal.
class FakeWindow final : public platform::Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  std::string label() const override { return label_; }
  platform::DesktopStatus show() override { return record("show"); }
  platform::DesktopStatus hide() override { return record("hide"); }
  platform::DesktopStatus minimize() override { return record("minimize"); }
  platform::DesktopStatus unminimize() override { return record("unminimize"); }
  platform::DesktopStatus set_focus() override { return record("focus"); }
  // Nothing is answered here: the test picks the entry from questions and calls its function with
  // the answer, when it likes or not at all.
  void ask(std::string options_json, std::function<void(std::string)> done) override {
    ops.push_back("ask");
    questions.emplace_back(std::move(options_json), std::move(done));
  }

  // The native questions asked, each with the call that answers it.
  std::vector<std::pair<std::string, std::function<void(std::string)>>> questions;
  // Every request, in order.
  std::vector<std::string> ops;
  // Requests of these names fail (and are still recorded).
  std::vector<std::string> failing;

 private:
  // Compares op with the names in failing, so "focus" there makes set_focus fail with "cannot
  // focus". The entry stays, and later requests of that name fail too.
  platform::DesktopStatus record(const std::string& op) {
    ops.push_back(op);
    for (const auto& f : failing)
      if (f == op) return std::unexpected("cannot " + op);
    return {};
  }
  std::string label_;
};

// Work meant for the main thread is only queued, and runs when the test calls drain or
// run_delayed. That lets a test look at the state before and after, all on one thread.
class FakeApp final : public platform::App {
 public:
  // The app owns the window, and the pointer lasts until the label is removed or added again;
  // adding it again destroys the earlier window with its records.
  FakeWindow* add_window(const std::string& label) {
    auto& slot = windows_[label];
    slot = std::make_unique<FakeWindow>(label);
    return slot.get();
  }
  void remove_window(const std::string& label) { windows_.erase(label); }

  platform::Window* window(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }
  bool on_main_thread() const override { return main_thread; }
  // Queues the job even when already on the main thread, so nothing happens until drain.
  platform::DesktopStatus run_on_main_thread(std::function<void()> job) override {
    queued.push_back(std::move(job));
    return {};
  }
  platform::DesktopStatus run_on_main_thread_after(std::chrono::milliseconds delay,
                                                   std::function<void()> job) override {
    delayed.emplace_back(delay, std::move(job));
    return {};
  }
  // Runs the jobs queued for later, as their time came.
  void run_delayed() {
    // The list is taken out first, because a job may schedule another one, which would otherwise
    // change the vector during the loop. Such a job waits for the next call. The delays are not
    // waited for, nor do they affect the order.
    auto due = std::move(delayed);
    delayed.clear();
    for (auto& [delay, job] : due) job();
  }
  // Runs the queued jobs as the main loop would.
  void drain() {
    bool was = main_thread;
    main_thread = true;
    // Each job leaves the queue before it runs, so it can queue more; those run in this same call.
    // A job that always queues itself again would never let it end.
    while (!queued.empty()) {
      auto job = std::move(queued.front());
      queued.erase(queued.begin());
      job();
    }
    // Puts back the earlier value, so a test that plays a background thread continues as one.
    main_thread = was;
  }
  // With menu_error set, the menu from the last successful call stays in place.
  platform::DesktopStatus set_menu(const platform::MenuBar& bar) override {
    if (menu_error) return std::unexpected(*menu_error);
    menu = bar;
    return {};
  }
  void on_menu_event(std::function<void(platform::App&, std::string_view)> handler) override {
    menu_handler = std::move(handler);
  }
  void show_about_panel(const std::optional<platform::AboutPanel>& credits) override {
    about_shown.push_back(credits);
  }
  void emit(std::string_view event, std::string payload_json) override {
    emitted.emplace_back(std::string(event), std::move(payload_json));
  }
  void on_quit_request(std::function<bool(platform::App&)> handler) override {
    quit_handler = std::move(handler);
  }
  void request_exit() override { ++exit_requests; }
  // Counts as an exit request too; a test tells a restart from a plain exit by restart_program.
  void request_restart(std::string program) override {
    ++exit_requests;
    restart_program = std::move(program);
  }

  bool main_thread = true;
  std::vector<std::function<void()>> queued;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> delayed;
  std::optional<platform::MenuBar> menu;
  std::optional<std::string> menu_error;
  std::function<void(platform::App&, std::string_view)> menu_handler;
  std::function<bool(platform::App&)> quit_handler;
  std::vector<std::optional<platform::AboutPanel>> about_shown;
  std::vector<std::pair<std::string, std::string>> emitted;
  int exit_requests = 0;
  std::string restart_program;

 private:
  std::map<std::string, std::unique_ptr<FakeWindow>> windows_;
};

// A login item held in memory, installed for the life of the object.
class FakeLoginItem final : public platform::LoginItemService {
 public:
  // The installed service is a single global one, so only one of these should exist at a time:
  // destroying any of them uninstalls whichever is set.
  FakeLoginItem() { platform::set_login_item_service_for_test(this); }
  ~FakeLoginItem() override { platform::set_login_item_service_for_test(nullptr); }
  FakeLoginItem(const FakeLoginItem&) = delete;
  FakeLoginItem& operator=(const FakeLoginItem&) = delete;

  platform::LoginItemStatus status() override { return state; }
  std::expected<void, std::string> register_item() override {
    ++registers;
    if (register_error) {
      // Lets a test have registration fail and yet change the status. Without it, a failure leaves
      // state as it was.
      if (status_after_failed_register) state = *status_after_failed_register;
      return std::unexpected(*register_error);
    }
    state = platform::LoginItemStatus::Enabled;
    return {};
  }
  std::expected<void, std::string> unregister_item() override {
    ++unregisters;
    // The attempt has been counted by now, but the state stays unchanged.
    if (unregister_error) return std::unexpected(*unregister_error);
    state = platform::LoginItemStatus::NotRegistered;
    return {};
  }

  platform::LoginItemStatus state = platform::LoginItemStatus::NotRegistered;
  std::optional<std::string> register_error;
  std::optional<platform::LoginItemStatus> status_after_failed_register;
  std::optional<std::string> unregister_error;
  int registers = 0;
  int unregisters = 0;
};

}  // namespace vellora::test
