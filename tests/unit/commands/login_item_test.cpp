// The login item: switching it on and off over the service's states, the
// migration of the older launch-agent file, and the autostart entry.
#include <gtest/gtest.h>

#include "platform/login_item.h"
#include "src/commands/login_item.h"
#include "support/fake_desktop.h"
#include "support/temp_env.h"

namespace vellora::login_item {
namespace {

using platform::LoginItemStatus;
namespace fs = std::filesystem;

// Each row gives a starting state and says whether the switch succeeds and how often the service
// is asked. The counts matter because switching on what is already on must not register again.
TEST(LoginItem, SwitchingOnAndOffFollowsTheStatus) {
  struct Case {
    const char* name;
    bool enable;
    LoginItemStatus before;
    // An empty value lets registering succeed. Otherwise it is the text the service fails with,
    // and the next field is the state that the failed attempt leaves behind.
    std::optional<std::string> register_error;
    std::optional<LoginItemStatus> after_failed_register;
    bool ok;
    int registers;
    int unregisters;
  };
  // A failed registration is judged by the state that follows. From NotRegistered, "Operation not
  // permitted" with RequiresApproval afterwards counts as done, since the user can still approve
  // it. From NotFound, "Read-only file system" with no such change is an error. Both rows register
  // once.
  const Case cases[] = {
      {"on when off", true, LoginItemStatus::NotRegistered, {}, {}, true, 1, 0},
      {"on when already on", true, LoginItemStatus::Enabled, {}, {}, true, 0, 0},
      {"on when waiting for approval registers again", true, LoginItemStatus::RequiresApproval, {},
       {}, true, 1, 0},
      {"on that fails but then waits for approval", true, LoginItemStatus::NotRegistered,
       "Operation not permitted", LoginItemStatus::RequiresApproval, true, 1, 0},
      {"on that fails", true, LoginItemStatus::NotFound, "Read-only file system", {}, false, 1, 0},
      {"off when never registered", false, LoginItemStatus::NotRegistered, {}, {}, true, 0, 0},
      {"off when not found", false, LoginItemStatus::NotFound, {}, {}, true, 0, 0},
      {"off when on", false, LoginItemStatus::Enabled, {}, {}, true, 0, 1},
      {"off when waiting for approval", false, LoginItemStatus::RequiresApproval, {}, {}, true, 0, 1},
  };
  for (const auto& c : cases) {
    // The fake is not passed to set_login_item, so it has to exist before the call to stand in for
    // the service. A new one for each row starts the counters from zero.
    test::FakeLoginItem fake;
    fake.state = c.before;
    fake.register_error = c.register_error;
    fake.status_after_failed_register = c.after_failed_register;
    auto done = set_login_item(c.enable);
    EXPECT_EQ(done.has_value(), c.ok) << c.name;
    // Testing done as well keeps error() from being read on a success, which would be undefined,
    // when the check above has already failed.
    if (!c.ok && !done) {
      EXPECT_EQ(done.error(), *c.register_error) << c.name;
    }
    EXPECT_EQ(fake.registers, c.registers) << c.name;
    EXPECT_EQ(fake.unregisters, c.unregisters) << c.name;
  }
}

// The service's own words reach the caller unchanged, so the page can show why switching off did
// not work.
TEST(LoginItem, UnregisterFailureIsTheSystemsText) {
  test::FakeLoginItem fake;
  fake.state = LoginItemStatus::Enabled;
  fake.unregister_error = "Permission denied";
  auto done = set_login_item(false);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "Permission denied");
}

// Waiting for approval reads as on, in line with the switch, which treats that state as a success.
TEST(LoginItem, ReadAsOnWhenEnabledOrWaiting) {
  test::FakeLoginItem fake;
  const std::pair<LoginItemStatus, bool> cases[] = {{LoginItemStatus::NotRegistered, false},
                                                    {LoginItemStatus::Enabled, true},
                                                    {LoginItemStatus::RequiresApproval, true},
                                                    {LoginItemStatus::NotFound, false}};
  // One fake is enough here because the state is read afresh at each call and not remembered.
  for (auto [status, on] : cases) {
    fake.state = status;
    EXPECT_EQ(launch_at_login(), on);
  }
}

// Replacing means two things at once: the old file goes and the new login item is registered. A
// file that does not qualify must stay, and nothing may be registered for it.
TEST(LegacyLoginItem, OnlyAFileNamingTheAppWithTheLoginArgumentIsReplaced) {
  struct Case {
    const char* name;
    std::string text;
    bool replaced;
  };
  // This text holds the program's name and the login argument. The next two rows each lack one of
  // them. The last row has both but ends in a byte that is not valid UTF-8, and that alone keeps
  // the file in place.
  const std::string both =
      "<plist><dict><key>ProgramArguments</key><array><string>Vellora</string>"
      "<string>--login</string></array></dict></plist>";
  const Case cases[] = {
      {"both texts", both, true},
      {"no login argument", "<plist><array><string>Vellora</string></array></plist>", false},
      {"another program", "<plist><array><string>Other</string><string>--login</string></array>",
       false},
      {"not UTF-8", both + "\xff", false},
  };
  for (const auto& c : cases) {
    test::IsolatedHome home;
    test::FakeLoginItem fake;
    const fs::path path = legacy_item_path(home.dir.path());
    // The fresh home has no such folder yet, and the file cannot be written without it.
    fs::create_directories(path.parent_path());
    test::write_file(path, c.text);
    migrate_legacy_login_item();
    EXPECT_EQ(!fs::exists(path), c.replaced) << c.name;
    // Checked together with the file, so a migration that deletes the old entry without switching
    // on the new one would fail here.
    EXPECT_EQ(fake.state == LoginItemStatus::Enabled, c.replaced) << c.name;
  }
}

// Someone who never had the older file must not find the login item switched on by the migration.
TEST(LegacyLoginItem, NoFileIsNoWork) {
  test::IsolatedHome home;
  test::FakeLoginItem fake;
  migrate_legacy_login_item();
  EXPECT_EQ(fake.registers, 0);
}

TEST(AutostartEntry, LivesInTheConfigFolderAndStartsTheProgramWithLogin) {
  test::TempDir dir;
  {
    // Each block limits its override, so the variable set here does not reach the fallback case
    // below.
    test::ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "cfg").string());
    EXPECT_EQ(platform::autostart_entry_path(), dir.path() / "cfg" / "autostart" / "vellora.desktop");
  }
  {
    // Without XDG_CONFIG_HOME the folder is .config under HOME, so both variables have to be
    // controlled for the result to be predictable.
    test::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    test::ScopedEnv home("HOME", dir.path().string());
    EXPECT_EQ(platform::autostart_entry_path(),
              dir.path() / ".config" / "autostart" / "vellora.desktop");
  }
  auto text = platform::autostart_entry_text("/opt/vellora/bin/vellora");
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text->find("\nType=Application\n"), std::string::npos);
  // The newlines on both sides make this match a whole line, so nothing may come before the key or
  // follow the argument.
  EXPECT_NE(text->find("\nExec=\"/opt/vellora/bin/vellora\" --login\n"), std::string::npos);
}

// The Exec value is escaped twice: once for the quoted argument and once for the string value of
// the file. For /a$b/v the dollar sign first becomes \$, then the backslash is doubled, giving \\$
// in the file. A backslash in the path ends up as four. A percent sign is doubled because a single
// one starts a field code.
TEST(AutostartEntry, ProgramPathsAreQuotedForTheExecKey) {
  struct Case {
    const char* path;
    const char* exec;
  };
  const Case cases[] = {
      {"/a b/vellora", "Exec=\"/a b/vellora\" --login"},
      {"/a\"b/v", "Exec=\"/a\\\\\"b/v\" --login"},
      {"/a$b/v", "Exec=\"/a\\\\$b/v\" --login"},
      {"/100%/v", "Exec=\"/100%%/v\" --login"},
      {"/a\\b/v", "Exec=\"/a\\\\\\\\b/v\" --login"},
  };
  for (const auto& c : cases) {
    auto text = platform::autostart_entry_text(c.path);
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find(std::string("\n") + c.exec + "\n"), std::string::npos) << *text;
  }
  // A line break would end the Exec line early and start another key, so such a path gives no text
  // at all.
  EXPECT_FALSE(platform::autostart_entry_text("/a\nb").has_value());
}

TEST(AutostartEntry, RegisteringWritesAndRemovesTheEntry) {
  test::TempDir dir;
  // No fake is used in this test, so the real service writes to disk. This must be set first, or
  // the entry would land in the autostart folder of whoever runs the tests.
  test::ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "cfg").string());
  auto& service = platform::login_item_service();
  EXPECT_EQ(service.status(), LoginItemStatus::NotRegistered);
  ASSERT_TRUE(set_login_item(true).has_value());
  EXPECT_EQ(service.status(), LoginItemStatus::Enabled);
  const std::string text = test::read_file(platform::autostart_entry_path());
  EXPECT_NE(text.find(" --login\n"), std::string::npos);
  // Only the user's own session reads it.
  EXPECT_EQ(test::file_mode(platform::autostart_entry_path()), 0600u);
  // The switch and the reading go through the same service, so the written file alone is enough to
  // read as on.
  EXPECT_TRUE(launch_at_login());
  ASSERT_TRUE(set_login_item(false).has_value());
  EXPECT_FALSE(fs::exists(platform::autostart_entry_path()));
  EXPECT_TRUE(set_login_item(false).has_value());  // already off
}

// The flag belongs to the whole process, so it is put back to false at the end and other tests
// find it as this one did.
TEST(LoginLaunch, FollowsTheEventBeingHandled) {
  EXPECT_FALSE(launched_as_login_item());
  platform::set_current_launch_is_login(true);
  EXPECT_TRUE(launched_as_login_item());
  platform::set_current_launch_is_login(false);
  EXPECT_FALSE(launched_as_login_item());
}

}  // namespace
}  // namespace vellora::login_item
