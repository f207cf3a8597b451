// drag_out through the dispatcher with a window that stands in for the
// desktop: its failure texts, the items it reads, the names it promises; and
// the rule for the places a drop target names.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "src/commands/commands.h"
#include "src/commands/dragout.h"
#include "src/config/config.h"
#include "support/command_calls.h"
#include "support/temp_env.h"

namespace vellora::commands {
namespace {

using namespace calls;

// A window that does not drag (the desktop's default).
class PlainWindow : public platform::Window {
 public:
  // begin_drag_out is left out of these overrides, so a drag on this window gets the base class's
  // answer, which the "no X11" row expects.
  std::string label() const override { return "main"; }
  platform::DesktopStatus show() override { return {}; }
  platform::DesktopStatus hide() override { return {}; }
  platform::DesktopStatus minimize() override { return {}; }
  platform::DesktopStatus unminimize() override { return {}; }
  platform::DesktopStatus set_focus() override { return {}; }
};

// A window whose drag answers what the test sets; it keeps the items.
class DragWindow final : public PlainWindow {
 public:
  platform::DesktopStatus begin_drag_out(std::vector<platform::DragOutItem> items) override {
    // The items are kept before any refusal, so a test can look at them even when the drag fails.
    // A set answer wins over the check for an empty list.
    dragged = std::move(items);
    if (answer) return std::unexpected(*answer);
    if (dragged.empty()) return std::unexpected(std::string(platform::kNothingToDrag));
    return {};
  }
  std::optional<std::string> answer;
  std::vector<platform::DragOutItem> dragged;
};

// The test's thread is the main thread; jobs wait for it in a queue.
class LoopApp final : public platform::App {
 public:
  explicit LoopApp(platform::Window* w) : window_(w) {}
  platform::Window* window(std::string_view label) override {
    // An app built with a null window answers null for "main" too, which is how the "no window"
    // row is made.
    return label == "main" ? window_ : nullptr;
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }
  platform::DesktopStatus run_on_main_thread(std::function<void()> job) override {
    // Called from the task's thread while serve() waits on the test's, so the queue is shared
    // under mu_. Success here means only that the job was queued; serve() may still drop it.
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    cv_.notify_all();
    return {};
  }
  platform::DesktopStatus set_menu(const platform::MenuBar&) override { return {}; }
  void on_menu_event(std::function<void(App&, std::string_view)>) override {}
  void show_about_panel(const std::optional<platform::AboutPanel>&) override {}
  void emit(std::string_view, std::string) override {}
  void request_exit() override {}
  void request_restart(std::string) override {}

  // Waits for the next job and runs it, or drops it unrun.
  void serve(bool run) {
    // Declared outside the locked block so that the job runs with mu_ released and may queue
    // another job without deadlock. A dropped job is destroyed on return together with what it
    // captured, and the waiting command then answers "channel closed".
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      // The predicate also covers a job queued before the wait began. There is no timeout: if no
      // job ever comes, the test hangs here.
      cv_.wait(lock, [&] { return !jobs_.empty(); });
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    if (run) job();
  }

 private:
  platform::Window* window_;
  // Taken at construction, so a LoopApp must be built on the thread that later calls serve().
  std::thread::id main_ = std::this_thread::get_id();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

// None is for calls that fail before they queue a job, where serve() would wait forever; Run and
// Drop need a job to arrive.
enum class Main { None, Run, Drop };

// One drag_out call: its task on a thread of its own, the main-thread job
// served (or dropped) here.
Reply drag_out(LoopApp& app, const std::string& args, Main main = Main::Run) {
  Reply reply;
  auto call = make_call("drag_out", args, reply);
  call.app = &app;
  std::thread task;
  TaskSpawner spawn = [&](std::function<Answer()> work, std::function<void(Answer)> done) {
    // The thread must be started by the time dispatch returns, because join() below throws on a
    // thread that never began. Calls with bad arguments therefore have to pass through spawn as
    // well.
    task = std::thread([work = std::move(work), done = std::move(done)] { done(work()); });
  };
  EXPECT_TRUE(dispatch(registered(), call, spawn));
  // Served before the join: the task waits for the job's outcome, so joining first would block
  // both threads.
  if (main != Main::None) app.serve(main == Main::Run);
  // The join comes before reply is read, so the task has finished with this local when it is
  // returned.
  task.join();
  return reply;
}

struct Saved {
  // The member is built before the constructor body runs, so the connection is saved under the
  // temporary HOME and not the real one.
  test::IsolatedHome home;
  Saved() {
    Connection c;
    c.id = "c1";
    c.name = "Files";
    c.type = ConnType::Webdav;
    c.endpoint = "http://127.0.0.1:9/dav";
    EXPECT_TRUE(config::save_connections({c}).has_value());
  }
};

constexpr const char* kOneFile =
    R"({"id":"c1","items":[{"name":"report.pdf","path":"/docs/report.pdf","is_dir":false}]})";

TEST(DragOut, FailureTexts) {
  Saved saved;
  DragWindow window;
  LoopApp app(&window);
  PlainWindow plain;
  LoopApp no_drag(&plain);
  LoopApp windowless(nullptr);
  // The main column must match how far each call gets. Empty items still reach the window, which
  // refuses them, so that row uses Run; an unknown connection fails earlier and uses None.
  const struct {
    const char* what;
    LoopApp* app;
    std::optional<std::string> window_answer;
    std::string args;
    Main main;
    std::string want;
  } cases[] = {
      {"empty items", &app, {}, R"({"id":"c1","items":[]})", Main::Run, "nothing to drag"},
      {"button released", &app, std::string(platform::kNoMouseEvent), kOneFile, Main::Run,
       "no current mouse event"},
      {"unknown connection", &app, {},
       R"({"id":"nope","items":[{"name":"a","path":"/a","is_dir":false}]})", Main::None,
       "connection not found"},
      {"no X11", &no_drag, {}, kOneFile, Main::Run, "dragging out needs an X11 display"},
      {"job dropped", &app, {}, kOneFile, Main::Drop, "channel closed"},
      {"no window", &windowless, {}, kOneFile, Main::None, "the calling page has no window"},
      {"items missing", &app, {}, R"({"id":"c1"})", Main::None,
       "invalid args `items` for command `drag_out`: command drag_out missing required key items"},
      {"is_dir missing", &app, {}, R"({"id":"c1","items":[{"name":"a","path":"/a"}]})", Main::None,
       "invalid args `items` for command `drag_out`: missing field `is_dir`"},
      {"name twice", &app, {},
       R"({"id":"c1","items":[{"name":"a","name":"b","path":"/a","is_dir":false}]})", Main::None,
       "invalid args `items` for command `drag_out`: duplicate field `name`"},
  };
  for (const auto& c : cases) {
    // The window is shared by the rows, so its answer is set anew each time; otherwise the "button
    // released" refusal would leak into later rows.
    window.answer = c.window_answer;
    auto reply = drag_out(*c.app, c.args, c.main);
    EXPECT_FALSE(reply.ok) << c.what;
    EXPECT_EQ(reply.json, "\"" + c.want + "\"") << c.what;
  }
}

TEST(DragOut, PromisesSafeNamesOnly) {
  Saved saved;
  DragWindow window;
  LoopApp app(&window);
  // name_json is raw JSON, quotes included: "a\\b" there decodes to a\b with one backslash. Names
  // that are empty, a dot entry or hold a separator become "download", while a leading dot alone
  // is kept.
  const struct {
    std::string name_json;
    std::string promised;
  } cases[] = {
      {R"("report.pdf")", "report.pdf"}, {R"(".bashrc")", ".bashrc"}, {R"("..")", "download"},
      {R"("a/b")", "download"},          {R"("a\\b")", "download"},   {R"("")", "download"},
      {R"(".")", "download"},
  };
  for (const auto& c : cases) {
    auto reply = drag_out(app, R"({"id":"c1","items":[{"name":)" + c.name_json +
                                   R"(,"path":"/x","is_dir":true}]})");
    ASSERT_TRUE(reply.ok) << reply.json;
    EXPECT_EQ(reply.json, "null");
    // Each drag replaces the window's list, so the count is one per call and does not grow over
    // the loop.
    ASSERT_EQ(window.dragged.size(), 1u);
    EXPECT_EQ(window.dragged[0].name, c.promised) << c.name_json;
    EXPECT_TRUE(window.dragged[0].is_dir);
  }
  // The array form of an item; extra keys of the object form are ignored.
  ASSERT_TRUE(drag_out(app, R"({"id":"c1","items":[["a.txt","/a.txt",false]]})").ok);
  // The array form gives its values by position: name, path, is_dir.
  EXPECT_EQ(window.dragged[0].name, "a.txt");
  ASSERT_TRUE(
      drag_out(app, R"({"id":"c1","items":[{"name":"b","path":"/b","is_dir":false,"size":3}]})").ok);
  EXPECT_FALSE(window.dragged[0].is_dir);
}

TEST(DragOut, StartSessionOffTheMainThreadRefuses) {
  DragWindow window;
  LoopApp app(&window);
  auto slot = std::make_shared<dragout::OneShot>();
  std::thread other([&] {
    // The item list is empty, which this window would refuse with its own text. The error expected
    // below thus shows that the thread is checked before the window is asked.
    dragout::start_session(app, window, {}, webdav::make_client("http://127.0.0.1:9/", "", ""),
                           dragout::OneShot::Sender(slot));
  });
  other.join();
  EXPECT_EQ(slot->receive(), std::unexpected(std::string("not on the main thread")));
}

TEST(DragOut, PlacesTheDropTargetNames) {
  // Empty and relative places get the first refusal. An absolute place whose last part is empty,
  // "." or ".." gets the second, so "/" counts as unsafe rather than as not local.
  const struct {
    const char* place;
    std::optional<std::string> refusal;
  } cases[] = {
      {"/home/u/Desktop/report.pdf", std::nullopt},
      {"/home/u/Desktop/report 2.pdf", std::nullopt},
      {"", "the drop target named no local place"},
      {"report.pdf", "the drop target named no local place"},
      {"/home/u/Desktop/..", "the drop target named an unsafe place"},
      {"/home/u/Desktop/", "the drop target named an unsafe place"},
      {"/home/u/Desktop/.", "the drop target named an unsafe place"},
      {"/", "the drop target named an unsafe place"},
  };
  for (const auto& c : cases) EXPECT_EQ(dragout::place_refusal(c.place), c.refusal) << c.place;

  // No place: the promise fails at once, without a download.
  std::optional<bool> result;
  // result starts unset, so a callback that never ran would not compare equal to false. It is read
  // right after the call, so the callback has to run before write_promise returns.
  dragout::write_promise(std::make_shared<const Backend>(webdav::make_client("http://127.0.0.1:9/", "", "")),
                         {"a", "/a", false}, "", [&](bool ok) { result = ok; });
  EXPECT_EQ(result, false);
}

}  // namespace
}  // namespace vellora::commands
