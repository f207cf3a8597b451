// Setup at launch, the login argument, the context thread and the
// single-instance hand-over.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/single_instance.h"
#include "src/app/app.h"
#include "src/app/lib.h"
#include "support/fake_desktop.h"
#include "support/fake_desktop_services.h"
#include "support/temp_env.h"

namespace vellora {
namespace {

using Ops = std::vector<std::string>;

// The temporary files of an earlier run go first, before a mount can stage.
const Ops kFullSetup = {"clear_temp_files",
                        "thread",
                        "clear_download_leftovers",
                        "data_dir",
                        "load_settings:/data",
                        "apply_and_share:700",
                        "memory_guard",
                        "menu",
                        "launched_as_login_item",
                        "has_login_arg",
                        "thread",
                        "migrate_legacy_login_item",
                        "thread",
                        "reconnect_domains",
                        "follow_host_reports",
                        "auto_mount",
                        "sync_start"};

// The recorder adds one entry per service call, so comparing with kFullSetup checks in one go that
// each step ran and that the order held. A step added to setup, or moved within it, has to change
// in that list at the same position. A plain launch also leaves the window alone: not even a show
// is asked of it.
TEST(Setup, RunsEveryStepInOrderAndKeepsTheWindow) {
  test::RecordedServices rec;
  auto services = rec.make();
  test::FakeApp app;
  auto* window = app.add_window("main");
  ASSERT_TRUE(app::setup(app, services).has_value());
  EXPECT_EQ(rec.calls, kFullSetup);
  EXPECT_TRUE(window->ops.empty());
  EXPECT_TRUE(rec.fatals.empty());
}

// Either sign of a login launch is enough to hide the window: the launch event, the argument, or
// both. The mounts, the sync service and the remaining steps must run just as in a plain launch,
// so the expected list differs by one question at most.
TEST(Setup, ALoginLaunchHidesTheWindowAndStartsEverythingElse) {
  struct Case {
    bool login_item;
    bool login_arg;
  };
  for (Case c : {Case{true, false}, Case{false, true}, Case{true, true}}) {
    test::RecordedServices rec;
    rec.login_item_launch = c.login_item;
    rec.login_arg = c.login_arg;
    auto services = rec.make();
    test::FakeApp app;
    auto* window = app.add_window("main");
    window->failing = {"hide"};  // a failure to hide is ignored
    ASSERT_TRUE(app::setup(app, services).has_value());
    // The hide was set to fail and still appears here, since the fake window records an operation
    // when it is tried. Setup returning a value above shows that the failure does not end the
    // launch.
    EXPECT_EQ(window->ops, Ops{"hide"});
    // The argument is only asked for when the launch event says no.
    Ops expected = kFullSetup;
    // For {true, false} and {true, true} the entry is taken out; for {false, true} the full list
    // stays. The erase relies on kFullSetup holding has_login_arg, because erasing at end() is
    // undefined behaviour.
    if (c.login_item) expected.erase(std::find(expected.begin(), expected.end(), "has_login_arg"));
    EXPECT_EQ(rec.calls, expected);
  }
}

// The menu's error comes back from setup word for word, and the recorded list stops at the failing
// step. So no login check, domain reconnect, automatic mount or sync start happens without a menu.
TEST(Setup, AMenuFailureEndsSetupBeforeTheLaterSteps) {
  test::RecordedServices rec;
  rec.menu_error = "cannot create the menu";
  auto services = rec.make();
  test::FakeApp app;
  app.add_window("main");
  auto done = app::setup(app, services);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "cannot create the menu");
  EXPECT_EQ(rec.calls, (Ops{"clear_temp_files", "thread", "clear_download_leftovers", "data_dir",
                            "load_settings:/data", "apply_and_share:700", "memory_guard", "menu"}));
}

// Setup's result is dropped and only the first fatal message is compared, so this test says
// nothing about what happens after the first thread fails to start.
TEST(Setup, AThreadThatCannotStartIsFatal) {
  test::RecordedServices rec;
  rec.threads_fail = true;
  auto services = rec.make();
  test::FakeApp app;
  (void)app::setup(app, services);
  ASSERT_FALSE(rec.fatals.empty());
  EXPECT_EQ(rec.fatals.front(), "failed to spawn thread");
}

// Only install_menu is swapped for the one the process uses; the other services stay recorded. No
// window is added here, so this also shows that setup succeeds without a main window.
TEST(Setup, TheRealMenuIsInstalledWithItsHandler) {
  test::RecordedServices rec;
  auto services = rec.make();
  services.install_menu = app::process_services().install_menu;
  test::FakeApp app;
  ASSERT_TRUE(app::setup(app, services).has_value());
  ASSERT_TRUE(app.menu.has_value());
  EXPECT_EQ(app.menu->menus.size(), 3u);
  EXPECT_TRUE(static_cast<bool>(app.menu_handler));
}

TEST(LoginArgument, OnlyTheExactTextCountsAnywhereInTheList) {
  struct Case {
    std::vector<std::string> argv;
    bool login;
  };
  // Each argument is compared as a whole, so case, a trailing space or a missing dash makes it a
  // different text. The entry with an embedded NUL is built with length 8, seven characters and
  // the NUL; from the bare literal the string would end at the NUL and equal the real argument. An
  // empty list is allowed and gives false.
  const Case cases[] = {
      {{"/usr/bin/vellora"}, false},
      {{"/usr/bin/vellora", "--login"}, true},
      {{"/usr/bin/vellora", "a", "b", "--login"}, true},
      {{"--login"}, true},  // the program path counts too
      {{"/usr/bin/vellora", "--Login"}, false},
      {{"/usr/bin/vellora", "--login "}, false},
      {{"/usr/bin/vellora", "-login"}, false},
      {{"/usr/bin/vellora", std::string("--login\0", 8)}, false},
      {{"/usr/bin/vellora", "\xff--login"}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(app::has_login_arg(c.argv), c.login) << testing::PrintToString(c.argv);
  // This test binary was started without it.
  EXPECT_FALSE(app::process_has_login_arg());
}

TEST(ContextThread, RunsOnAnEightMebibyteStackAndIsJoined) {
  std::size_t stack = 0;
  bool ran = false;
  // The attributes are read inside the callback because pthread_getattr_np describes a running
  // thread, here the one that run_on_big_stack started. They must be destroyed after use.
  auto done = lib::run_on_big_stack([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    ran = true;
  });
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(ran);
  // 8388608 is 8 * 1024 * 1024. The check is for at least that much, as the system may give a
  // thread more than was asked for. Reading stack and ran without a lock is sound only because the
  // thread has been joined by now.
  EXPECT_GE(stack, 8388608u);
}

TEST(Builder, CarriesThePlugInsAndHandlers) {
  auto b = lib::application_builder();
  EXPECT_TRUE(static_cast<bool>(b.on_second_instance));
  EXPECT_TRUE(b.native_dialogs);
  EXPECT_EQ(b.updater_public_key, app_context::kUpdatePublicKey);
  // The comparison above holds for whatever the constant contains, so the length is pinned as
  // well; a shortened key would pass the first check and fail here.
  EXPECT_EQ(b.updater_public_key.size(), 152u);
  EXPECT_TRUE(static_cast<bool>(b.invoke));
  EXPECT_TRUE(static_cast<bool>(b.setup));
  EXPECT_TRUE(static_cast<bool>(b.on_window_event));
}

// ---- single instance ----

TEST(SingleInstance, LaunchMessagesRoundTrip) {
  // The cases cover what a joined message loses easily: an empty last argument, an empty working
  // folder, and an argument list with no entries, which must not come back as one empty argument.
  const platform::Launch cases[] = {
      {{"/usr/bin/vellora"}, "/home/u", false},
      {{"/usr/bin/vellora", "--login", "x y", ""}, "", true},
      {{}, "/", false},
  };
  for (const auto& launch : cases) {
    auto back = platform::decode_launch(platform::encode_launch(launch));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, launch);
  }
  // The lengths are given by hand because these texts contain NUL bytes and would otherwise be cut
  // at the first one. The last is seven bytes long and ends in "arg" with no NUL after it.
  for (std::string_view bad : {std::string_view(""), std::string_view("1"),
                               std::string_view("2\0/\0", 4), std::string_view("0\0/\0arg", 7)})
    EXPECT_FALSE(platform::decode_launch(bad).has_value());
}

TEST(SingleInstance, ASecondLaunchIsHandedToTheFirstAndEnds) {
  test::TempDir dir;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<platform::Launch> received;
  platform::Launch first{{"/usr/bin/vellora"}, "/", false};
  // The list is guarded by mu here and in the check below, so the test does not depend on which
  // thread runs the handler.
  auto guard = platform::claim_instance(dir.path(), first, [&](platform::Launch l) {
    std::lock_guard lock(mu);
    received.push_back(std::move(l));
    cv.notify_all();
  });
  ASSERT_TRUE(guard.has_value()) << guard.error();
  ASSERT_NE(*guard, nullptr);
  EXPECT_EQ(test::file_mode(dir.path() / "vellora.lock"), 0600u);

  platform::Launch second{{"/usr/bin/vellora", "--login"}, "/work", true};
  // Success has two forms: a non-null guard means this launch is the first, a null one that its
  // message was delivered. Callers must test the pointer as well as the expected. No handler is
  // needed for a launch that is handed over.
  auto forwarded = platform::claim_instance(dir.path(), second, nullptr);
  ASSERT_TRUE(forwarded.has_value()) << forwarded.error();
  EXPECT_EQ(*forwarded, nullptr);  // handed over: this launch ends
  {
    std::unique_lock lock(mu);
    // The handler has run before the second launch got its answer.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], second);
  }

  // Once the first instance is gone, the next launch is the first again.
  guard->reset();
  // The reset above acts on the pointer inside the expected and so destroys the first instance,
  // which frees the folder for this claim.
  auto next = platform::claim_instance(dir.path(), first, nullptr);
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_NE(*next, nullptr);
}

// The runtime folder is a subfolder of XDG_RUNTIME_DIR that does not exist yet in the fresh
// temporary folder, so the mode checked is the one it was created with.
TEST(SingleInstance, RuntimeFolderIsPrivate) {
  test::TempDir dir;
  test::ScopedEnv env("XDG_RUNTIME_DIR", dir.path().string());
  auto folder = platform::runtime_dir();
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_EQ(*folder, dir.path() / "vellora");
  EXPECT_EQ(test::file_mode(*folder), 0700u);
}

}  // namespace
}  // namespace vellora
