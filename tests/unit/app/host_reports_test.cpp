// What the window hears of the extension host: Quit held back while uploads
// are pending (the window comes forward and the page is asked), and a file
// the drive keeps in the recovery folder reaching the page as a notice it
// then takes, as the host and the application are wired.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/fuse/recovery.h"
#include "src/app/app.h"
#include "src/app/host_reports.h"
#include "src/appgroup/notices.h"
#include "support/command_calls.h"
#include "support/fake_desktop.h"
#include "support/fake_desktop_services.h"
#include "support/temp_env.h"

namespace vellora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(QuitWithUploads, HeldBackAndAskedOnlyWhileSomethingIsPendingOrNotKnown) {
  const auto pending = [](std::size_t n) { return appgroup::DriveUploads{.pending = n}; };
  struct Case {
    std::optional<appgroup::PendingUploads> pending;
    bool held;
    std::string payload;
  } cases[] = {
      {appgroup::PendingUploads{}, false, ""},
      {appgroup::PendingUploads{{"c1", pending(1)}}, true,
       R"({"pending":1,"uploads":{"c1":{"pending":1,"open":0,"failed":0,"open_names":[]}}})"},
      {appgroup::PendingUploads{{"c1", pending(2)}, {"c2", pending(5)}}, true,
       R"({"pending":7,"uploads":{"c1":{"pending":2,"open":0,"failed":0,"open_names":[]},)"
       R"("c2":{"pending":5,"open":0,"failed":0,"open_names":[]}}})"},
      // A host runs and its report cannot be read: asked all the same.
      {std::nullopt, true, R"({"pending":null,"uploads":null})"},
  };
  for (const auto& c : cases) {
    test::RecordedServices rec;
    rec.pending = c.pending;
    auto services = rec.make();
    test::FakeApp app;
    auto* window = app.add_window("main");
    ASSERT_TRUE(app::setup(app, services).has_value());
    ASSERT_TRUE(app.quit_handler);  // setup installs it
    window->ops.clear();
    EXPECT_EQ(app.quit_handler(app), c.held) << c.payload;
    if (c.held) {
      EXPECT_EQ(window->ops, (std::vector<std::string>{"show", "unminimize", "focus"}));
      EXPECT_EQ(app.emitted, (std::vector<std::pair<std::string, std::string>>{
                                 {std::string(app::kQuitRequestedEvent), c.payload}}));
    } else {
      EXPECT_TRUE(window->ops.empty());
      EXPECT_TRUE(app.emitted.empty());
    }
    EXPECT_EQ(app.exit_requests, 0);  // the page's answer quits, not the handler
  }
}

// A page that does not say it shows the question (it hangs, or never
// loaded) leaves it to a native message box of the window, once however
// often Quit is chosen; Cancel keeps the application and Quit Now ends it.
TEST(QuitWithUploads, APageThatDoesNotAnswerLeavesTheQuestionToTheWindow) {
  struct Case {
    const char* what;
    bool page_answers;
    std::optional<std::string> answer;  // of the native question
    int exits;
  } cases[] = {
      {"the page asks", true, std::nullopt, 0},
      {"silent page, Cancel", false, "false", 0},
      {"silent page, Quit Now", false, "true", 1},
  };
  for (const auto& c : cases) {
    test::RecordedServices rec;
    rec.pending = appgroup::PendingUploads{{"c1", {.pending = 2}}, {"c2", {.pending = 1}}};
    auto services = rec.make();
    test::FakeApp app;
    auto* window = app.add_window("main");
    ASSERT_TRUE(app::setup(app, services).has_value());
    ASSERT_TRUE(app.quit_handler(app)) << c.what;
    ASSERT_EQ(app.delayed.size(), 1u) << c.what;
    EXPECT_EQ(app.delayed[0].first, app::kQuitPageWait);
    if (c.page_answers) EXPECT_TRUE(commands::calls::call_registered("quit_question_shown", "{}").ok);
    app.run_delayed();
    if (!c.answer) {
      EXPECT_TRUE(window->questions.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(window->questions.size(), 1u) << c.what;
    EXPECT_EQ(window->questions[0].first, app::native_quit_question(3));
    EXPECT_NE(window->questions[0].first.find("still uploading 3 files"), std::string::npos);
    // Quit chosen again while the box is up: no second box.
    ASSERT_TRUE(app.quit_handler(app));
    app.run_delayed();
    EXPECT_EQ(window->questions.size(), 1u) << c.what;
    EXPECT_EQ(app.exit_requests, 0) << c.what;
    window->questions[0].second(*c.answer);
    EXPECT_EQ(app.exit_requests, c.exits) << c.what;
  }
}

// The page's side of the events: each one, in order.
struct PageEvents {
  std::mutex mu;
  std::condition_variable came;
  std::vector<std::string> names;

  bool wait_for(std::string_view name) {
    std::unique_lock lock(mu);
    return came.wait_for(lock, 30s, [&] { return std::ranges::find(names, name) != names.end(); });
  }
};

TEST(HostReportsReachThePage, AKeptFileIsANoticeThePageTakesOnce) {
  test::IsolatedHome home;
  test::TempDir store;
  // The watches live for the process's life, so their listener does too.
  static auto* page = new PageEvents;
  app::follow_host_reports([](std::string_view event, std::string) {
    std::lock_guard lock(page->mu);
    page->names.emplace_back(event);
    page->came.notify_all();
  });
  // The host's wiring, then a file its drive cannot send.
  appgroup::tell_window_of_kept_files();
  const fs::path copy = store / "copy";
  test::write_file(copy, "closed bytes");
  auto kept = platform::fp::fuse::keep_recovered(platform::fp::fuse::default_recovery_root(), copy,
                                                 "Work", "docs/plan.txt", "access was refused");
  platform::fp::fuse::set_recovery_listener(nullptr);
  ASSERT_TRUE(kept);
  EXPECT_EQ(test::read_file(kept->saved), "closed bytes");

  ASSERT_TRUE(page->wait_for(app::kNoticesEvent));
  auto taken = commands::calls::call_registered("take_notices", "{}");
  EXPECT_EQ(taken.json, "[" +
                            appgroup::render_notice({"Work", "docs/plan.txt", "access was refused",
                                                     (home.dir.path() / "Vellora Recovered Files" /
                                                      "Work" / "docs" / "plan.txt")
                                                         .string()}) +
                            "]");
  EXPECT_EQ(commands::calls::call_registered("take_notices", "{}").json, "[]");

  // The host's counts come the same way.
  ASSERT_TRUE(appgroup::write_pending_uploads({{"c1", {.pending = 1}}}));
  EXPECT_TRUE(page->wait_for(app::kUploadsEvent));
}

}  // namespace
}  // namespace vellora
