// The handlers of a second launch, the window events and the run events,
// against a desktop without a display.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/app/app.h"
#include "support/fake_desktop.h"
#include "support/fake_desktop_services.h"
#include "support/temp_env.h"

namespace vellora::app {
namespace {

using Ops = std::vector<std::string>;
// The order counts, since the tests compare the whole list. A minimized window needs the middle
// step as well as being shown.
const Ops kBroughtForward = {"show", "unminimize", "focus"};

struct SecondLaunchCase {
  std::vector<std::string> args;
  // An empty list means the window must not be touched at all.
  Ops expected;
};

// The rule is the one used at launch: some argument, the program path included, must equal the
// text completely. "--login=1", " --login" and "--logins" contain it and still bring the window
// forward, as any ordinary second launch does.
TEST(SecondInstance, LoginArgumentExactlyAndAnywhereLeavesTheWindowAlone) {
  const SecondLaunchCase cases[] = {
      {{"/usr/bin/vellora"}, kBroughtForward},
      {{"/usr/bin/vellora", "--login"}, {}},
      {{"/usr/bin/vellora", "--login", "extra"}, {}},
      {{"/usr/bin/vellora", "a", "b", "--login"}, {}},
      {{"--login"}, {}},
      {{"/usr/bin/vellora", "--login=1"}, kBroughtForward},
      {{"/usr/bin/vellora", "--LOGIN"}, kBroughtForward},
      {{"/usr/bin/vellora", " --login"}, kBroughtForward},
      {{"/usr/bin/vellora", "--logins"}, kBroughtForward},
      {{"/usr/bin/vellora", "some-file"}, kBroughtForward},
  };
  for (const auto& c : cases) {
    test::FakeApp app;
    auto* window = app.add_window("main");
    on_second_instance(app, c.args, "/tmp");
    EXPECT_EQ(window->ops, c.expected) << testing::PrintToString(c.args);
  }
}

TEST(SecondInstance, EachStepIsTriedWhenAnEarlierOneFails) {
  test::FakeApp app;
  auto* window = app.add_window("main");
  window->failing = {"show", "unminimize"};
  on_second_instance(app, {"vellora"}, "");
  // The fake records failed operations too, so the full list shows that focus is still tried after
  // show and unminimize have both failed.
  EXPECT_EQ(window->ops, kBroughtForward);
}

// The window is looked up by its label, "main". Another open window is not brought forward in its
// place.
TEST(SecondInstance, WithoutTheMainWindowNothingHappens) {
  test::FakeApp app;
  auto* other = app.add_window("settings");
  on_second_instance(app, {"vellora"}, "");
  EXPECT_TRUE(other->ops.empty());
}

TEST(WindowEvents, CloseWithMountsOnlyMinimizes) {
  test::RecordedServices rec;
  rec.mounted = {{"c1", "Photos", "/home/u/Library/CloudStorage/Vellora-Photos"}};
  auto services = rec.make();
  test::FakeApp app;
  auto* window = app.add_window("main");
  bool prevent = false;
  // The handler answers through the pointer in the event: setting it to true keeps the window
  // open. The flag must therefore live until the call returns, and the middle value, the focus
  // state, plays no part in a close request.
  on_window_event(app, *window, {platform::WindowEvent::Kind::CloseRequested, false, &prevent},
                  services);
  EXPECT_TRUE(prevent);
  EXPECT_EQ(window->ops, Ops{"minimize"});
}

TEST(WindowEvents, CloseWithoutMountsLetsTheWindowClose) {
  test::RecordedServices rec;
  auto services = rec.make();
  test::FakeApp app;
  auto* window = app.add_window("main");
  bool prevent = false;
  on_window_event(app, *window, {platform::WindowEvent::Kind::CloseRequested, false, &prevent},
                  services);
  EXPECT_FALSE(prevent);
  EXPECT_TRUE(window->ops.empty());
  // The mounts are asked for when the close arrives, so the answer reflects the state at that
  // moment. With none mounted, nothing else is called and the flag keeps its false.
  EXPECT_EQ(rec.calls, Ops{"mounted_connections"});
}

TEST(WindowEvents, AFailedMinimizeStillKeepsTheWindow) {
  test::RecordedServices rec;
  rec.mounted = {{"c1", "Photos", "/mnt"}};
  auto services = rec.make();
  test::FakeApp app;
  auto* window = app.add_window("main");
  window->failing = {"minimize"};
  bool prevent = false;
  on_window_event(app, *window, {platform::WindowEvent::Kind::CloseRequested, false, &prevent},
                  services);
  // Keeping the window does not depend on the minimize: with a drive mounted the close is refused
  // even if the window then stays where it is.
  EXPECT_TRUE(prevent);
}

TEST(WindowEvents, FocusBeforeTheSyncServiceSendsNothing) {
  test::RecordedServices rec;
  auto services = rec.make();
  test::FakeApp app;
  auto* window = app.add_window("main");
  // A focus event carries no flag to set, hence the null pointer; the handler must not write
  // through it for this kind.
  on_window_event(app, *window, {platform::WindowEvent::Kind::Focused, true, nullptr}, services);
  EXPECT_TRUE(rec.calls.empty());

  // The process's own channel does not exist in this test binary either.
  auto real = process_services();
  // Sending before the service exists is an ordinary case that returns false, so callers need no
  // check of their own beforehand.
  EXPECT_FALSE(real.send_sync(sync::SyncCommand::WindowFocused));
}

TEST(WindowEvents, FocusGainedIsSentOnceTheSyncServiceRuns) {
  test::RecordedServices rec;
  rec.sync_started = true;
  auto services = rec.make();
  test::FakeApp app;
  auto* window = app.add_window("main");
  on_window_event(app, *window, {platform::WindowEvent::Kind::Focused, false, nullptr}, services);
  on_window_event(app, *window, {platform::WindowEvent::Kind::Other, false, nullptr}, services);
  EXPECT_TRUE(rec.calls.empty());
  // Of the three events only the gain of focus adds an entry; losing it and events of other kinds
  // are passed over. The window itself is not operated on.
  on_window_event(app, *window, {platform::WindowEvent::Kind::Focused, true, nullptr}, services);
  EXPECT_EQ(rec.calls, Ops{"sync_send:2"});
  EXPECT_TRUE(window->ops.empty());
}

TEST(RunEvents, ExitLeavesTheMarkerDisconnectsAllButThePlaceholderAndUnmounts) {
  test::TempDir dir;
  test::RecordedServices rec;
  // The "group" folder is not there yet in the fresh temporary folder, so it has to be made before
  // the marker can be written.
  rec.marker = dir.path() / "group" / "quit";
  rec.domains = {"A", "vellora-placeholder", "B"};
  auto services = rec.make();
  test::FakeApp app;
  app.add_window("main");
  on_run_event(app, platform::RunEvent::Exit, services);

  EXPECT_EQ(test::read_file(rec.marker), "quit by user\n");
  EXPECT_EQ(test::read_file(rec.marker).size(), 13u);
  // The entry "list_domain_ids:marker" shows that the marker was already in place when the domains
  // were listed, so it is written before any of them is disconnected. The placeholder is passed
  // over between A and B. Unmounting follows the disconnects, and stopping the extension host
  // comes last.
  EXPECT_EQ(rec.calls, (Ops{"ensure_group_dir", "list_domain_ids:marker", "disconnect:A",
                            "disconnect:B", "unmount_all", "stop_extension_host"}));
  EXPECT_TRUE(rec.logs.empty());
}

TEST(RunEvents, AFailedDisconnectIsLoggedAndTheNextDomainFollows) {
  test::TempDir dir;
  test::RecordedServices rec;
  rec.marker = dir.path() / "quit";
  rec.domains = {"A", "B"};
  rec.disconnect_errors["A"] = "timed out waiting for macOS";
  auto services = rec.make();
  test::FakeApp app;
  on_run_event(app, platform::RunEvent::Exit, services);
  // The log line gives the reason but not the domain. The failure of A changes nothing else: B is
  // disconnected and the unmount and the host's stop follow.
  EXPECT_EQ(rec.logs, Ops{"couldn't disconnect a Finder location: timed out waiting for macOS"});
  EXPECT_EQ(rec.calls, (Ops{"ensure_group_dir", "list_domain_ids:marker", "disconnect:A",
                            "disconnect:B", "unmount_all", "stop_extension_host"}));
}

TEST(RunEvents, ExitReplacesAnOlderMarkerAndSurvivesAnUnwritableOne) {
  test::TempDir dir;
  test::RecordedServices rec;
  rec.marker = dir.path() / "quit";
  // The old text is longer than the new one, so a write that did not truncate the file would leave
  // its tail behind and fail the comparison.
  test::write_file(rec.marker, "something much longer than the marker\n");
  auto services = rec.make();
  test::FakeApp app;
  on_run_event(app, platform::RunEvent::Exit, services);
  EXPECT_EQ(test::read_file(rec.marker), "quit by user\n");

  // A marker path that cannot be written: the teardown still runs.
  test::RecordedServices rec2;
  rec2.marker = dir.path() / "missing-folder" / "sub" / "quit";
  auto services2 = rec2.make();
  services2.ensure_group_dir = []() -> std::expected<void, std::string> {
    return std::unexpected("Permission denied");
  };
  on_run_event(app, platform::RunEvent::Exit, services2);
  // The replaced ensure_group_dir records nothing, so the list starts with the domain query, which
  // finds no marker. rec2 has no domains and so no disconnects, yet the unmount and the host's
  // stop still run.
  EXPECT_EQ(rec2.calls, (Ops{"list_domain_ids:no-marker", "unmount_all", "stop_extension_host"}));
}

// A reopen takes two steps where a second launch takes three, so the two paths cannot share one
// list of operations.
TEST(RunEvents, ReopenShowsAndFocusesWithoutUnminimizing) {
  test::RecordedServices rec;
  auto services = rec.make();
  test::FakeApp app;
  auto* window = app.add_window("main");
  on_run_event(app, platform::RunEvent::Reopen, services);
  EXPECT_EQ(window->ops, (Ops{"show", "focus"}));
}

// A reopen event can also come with a login launch, where setup has hidden the window. Showing it
// here would undo that.
TEST(RunEvents, ReopenByALoginItemLaunchLeavesAHiddenWindowHidden) {
  test::RecordedServices rec;
  rec.login_item_launch = true;
  auto services = rec.make();
  test::FakeApp app;
  auto* window = app.add_window("main");
  on_run_event(app, platform::RunEvent::Reopen, services);
  EXPECT_TRUE(window->ops.empty());

  test::FakeApp no_window;
  // With the flag cleared, the missing window is the only reason left for nothing to be shown.
  rec.login_item_launch = false;
  on_run_event(no_window, platform::RunEvent::Reopen, services);  // nothing to show, no fault
}

}  // namespace
}  // namespace vellora::app
