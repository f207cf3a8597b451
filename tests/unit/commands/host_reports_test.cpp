// The commands behind the window's notices and its question about pending
// uploads: the notices taken once, the counts, the recovery folder shown
// (and nothing outside it), and the quit the page lets go ahead.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fuse/recovery.h"
#include "src/appgroup/notices.h"
#include "src/commands/commands.h"
#include "support/command_calls.h"
#include "support/fake_desktop.h"
#include "support/recording_workspace.h"
#include "support/temp_env.h"

namespace vellora::commands {
namespace {

using namespace calls;
namespace fs = std::filesystem;

// Taking the notices also empties them, so this test asks three times: before any are kept, with
// two waiting, and right after that.
TEST(HostReports, NoticesAreTakenOnceAsThePageReadsThem) {
  test::IsolatedHome home;
  // With nothing waiting the page gets an empty array, so it can loop over the reply without a
  // null check.
  EXPECT_EQ(call_registered("take_notices", "{}").json, "[]");
  ASSERT_TRUE(appgroup::append_notice({"Work", "a/b.txt", "access was refused", "/r/Work/a/b.txt"}));
  // The quotes in this path must come back escaped in the JSON. The place where the file was saved
  // travels as its own member and need not match the path.
  ASSERT_TRUE(appgroup::append_notice({"Home", "c \"d\".txt", "the name was refused", "/r/Home/c.txt"}));
  auto reply = call_registered("take_notices", "{}");
  EXPECT_TRUE(reply.ok);
  // The whole text is compared, so the oldest notice must come first and the members must keep
  // this order.
  EXPECT_EQ(reply.json,
            R"([{"drive":"Work","path":"a/b.txt","reason":"access was refused","saved":"/r/Work/a/b.txt"},)"
            R"({"drive":"Home","path":"c \"d\".txt","reason":"the name was refused","saved":"/r/Home/c.txt"}])");
  EXPECT_EQ(call_registered("take_notices", "{}").json, "[]");
}

// A fresh home with no host reporting is answered with an empty object, which the page can read as
// no drive having anything to upload.
TEST(HostReports, NoHostMeansNothingPending) {
  test::IsolatedHome home;
  EXPECT_EQ(call_registered("pending_uploads", "{}").json, "{}");
}

TEST(HostReports, OnlyTheRecoveryFolderIsShown) {
  test::IsolatedHome home;
  test::RecordingWorkspace desktop;
  // The desktop is expected to be given resolved paths. A temporary folder may itself lie behind a
  // symlink, so the expected paths are built from the resolved home. The missing-folder message
  // below uses the home as it was given.
  const fs::path real_home = fs::canonical(home.dir.path());
  const fs::path root = real_home / "Vellora Recovered Files";
  // Before anything was kept there is no folder to show.
  const std::string missing_root = (home.dir.path() / "Vellora Recovered Files").string();
  EXPECT_EQ(call_registered("reveal_recovered", "{}").json,
            json::quote(missing_root + ": No such file or directory (os error 2)"));

  fs::create_directories(root / "Work" / "a");
  test::write_file(root / "Work" / "a" / "b.txt", "x");
  test::write_file(real_home / "secret.txt", "x");
  // By name this link lies inside the recovery folder, but it resolves to a file outside, and
  // where it resolves is what counts.
  fs::create_symlink(real_home / "secret.txt", root / "Work" / "link.txt");
  const std::string refusal = "Vellora only shows its recovered files here, not ";
  // A case without a path sends empty arguments, which asks for the folder itself. An empty ops
  // list means a refusal must come before the desktop is asked for anything.
  struct Case {
    std::optional<std::string> path;
    std::string answer;
    std::vector<std::string> ops;
  } cases[] = {
      {(root / "Work" / "a" / "b.txt").string(), "null", {"reveal " + (root / "Work" / "a" / "b.txt").string()}},
      {(root / "Work" / "a" / ".." / "a" / "b.txt").string(), "null",
       {"reveal " + (root / "Work" / "a" / "b.txt").string()}},
      // Moved away since: the folder opens instead.
      {(root / "Work" / "gone.txt").string(), "null", {"open " + platform::file_uri(root.string())}},
      {std::nullopt, "null", {"open " + platform::file_uri(root.string())}},
      {(real_home / "secret.txt").string(), json::quote(refusal + (real_home / "secret.txt").string()), {}},
      {(root / "Work" / "link.txt").string(), json::quote(refusal + (root / "Work" / "link.txt").string()), {}},
      {(root / ".." / "secret.txt").string(), json::quote(refusal + (root / ".." / "secret.txt").string()), {}},
  };
  for (const auto& c : cases) {
    // One recorder serves the whole table, so what an earlier case did must be cleared before the
    // exact comparison below.
    desktop.ops.clear();
    const std::string args = c.path ? R"({"path":)" + json::quote(*c.path) + "}" : "{}";
    auto reply = call_registered("reveal_recovered", args);
    EXPECT_EQ(reply.json, c.answer) << args;
    EXPECT_EQ(desktop.ops, c.ops) << args;
  }

  // No app can show the folder: the page hears so, with the folder's path.
  desktop.reveals = false;
  // Both ways out are now closed: showing a file in its folder and opening the root. With a file
  // the message names the folder that holds it, here Work/a, and without one it names the root.
  desktop.refuse.insert(platform::file_uri(root.string()));
  const std::pair<std::optional<std::string>, std::string> unshown[] = {
      {(root / "Work" / "a" / "b.txt").string(), "no app could open " + (root / "Work" / "a").string()},
      {std::nullopt, "no app could open " + root.string()},
  };
  for (const auto& [path, answer] : unshown) {
    auto reply = call_registered("reveal_recovered", path ? R"({"path":)" + json::quote(*path) + "}" : "{}");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.json, json::quote(answer));
  }
}

TEST(HostReports, QuitAppEndsTheApplicationWithoutAskingAgain) {
  test::FakeApp app;
  Reply reply;
  auto call = make_call("quit_app", "{}", reply);
  // The call is built by hand because this command needs the application attached, which
  // call_registered does not do, as the last check shows.
  call.app = &app;
  ManualSpawner spawn;
  ASSERT_TRUE(dispatch(registered(), call, spawn.spawner()));
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(app.exit_requests, 1);
  // A call that carries no application cannot quit one.
  auto none = call_registered("quit_app", "{}");
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.json, json::quote("no application to quit"));
}

}  // namespace
}  // namespace vellora::commands
