// The application's side of the extension host, through the page's mount
// commands against apache2 mod_dav and the real vellora-files program: the
// host is started at the first mount, never twice, started again by the
// application when it was killed, and ended at quit once the domains are
// gone; each mounted drive is listed in the file manager's sidebar while it
// is mounted. Where FUSE is usable, the drives' folders: shown again after a
// kill, shown as not mounted after an unmount from outside, gone after
// unmount and quit, and emptied of local files before a mount.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/background_process.h"
#include "platform/fileprovider_domains.h"
#include "platform/mount_watch.h"
#include "platform/sidebar_bookmarks.h"
#include "platform/workspace.h"
#include "src/app/app.h"
#include "src/appgroup/folder.h"
#include "src/appgroup/host_lock.h"
#include "src/base/json.h"
#include "src/base/unique_fd.h"
#include "src/base/util.h"
#include "src/config/config.h"
#include "src/config/secrets.h"
#include "src/mount/extension_host.h"
#include "src/mount/finder.h"
#include "src/mount/lost_drives.h"
#include "src/mount/mount.h"
#include "support/apache_peer.h"
#include "support/child_process.h"
#include "support/command_calls.h"
#include "support/fake_desktop.h"
#include "support/fuse_check.h"
#include "support/temp_env.h"

namespace vellora::commands {
namespace {

using namespace calls;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "s3cret";

// Polls a condition until it holds; the limit only ends a test that failed.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 120s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string exe_of(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

std::vector<platform::DomainRecord> domains() {
  return platform::read_domain_registry(platform::domain_registry_path(appgroup::group_dir()))
      .value_or(std::vector<platform::DomainRecord>{});
}

class AppHost : public ::testing::Test {
 protected:
  void SetUp() override {
    finder::clear_mount_point_cache();
    mount::set_extension_host_program_for_test(fs::path(VELLORA_FILES_BIN));
    served_ = home_.dir.path() / "served";
    fs::create_directories(served_);
    test::write_file(served_ / "hello.txt", "hello");
    auto url = apache_.start(served_, kUser, kPassword);
    ASSERT_TRUE(url) << url.error();
    apache_.hand_over(served_);
    std::vector<Connection> list;
    for (const auto& [id, name] : {std::pair{"c1", "Team Files"}, std::pair{"c2", "Café ✓ Notes"}}) {
      Connection c;
      c.id = id;
      c.name = name;
      c.type = ConnType::Webdav;
      c.endpoint = *url;
      c.access_key = kUser;
      list.push_back(c);
      ASSERT_TRUE(config::secret_set(id, kPassword).has_value());
    }
    ASSERT_TRUE(config::save_connections(list).has_value());
  }
  void TearDown() override {
    mount::unmount_all();
    // Whatever a failed test left running goes before the HOME it uses.
    mount::stop_extension_host();
    mount::set_extension_host_program_for_test(std::nullopt);
    finder::clear_mount_point_cache();
  }

  Reply mount(const std::string& id) {
    return call_registered("mount_connection", R"({"id":)" + json::quote(id) + "}");
  }
  std::string host_log() const { return test::read_file(mount::extension_host_log()); }
  // The host once it holds its lock and serves the domain.
  std::optional<pid_t> host_serving(const std::string& id) {
    std::optional<pid_t> holder;
    eventually([&] {
      holder = appgroup::host_lock_holder();
      return holder && host_log().find("(" + id + ")") != std::string::npos;
    });
    return holder;
  }
  std::string bookmarks() const { return test::read_file(platform::sidebar_bookmarks_path()); }
  static std::string line_of(const mount::MountedConnection& m) {
    return platform::file_uri(m.mount_point) + " " + m.name + "\n";
  }

  // The drive's folder as the registry names it.
  static fs::path folder_of(const std::string& id) {
    for (const auto& d : domains())
      if (d.identifier == id) return d.path;
    return {};
  }
  // A folder is a mount of its own when it sits on another device than its parent.
  static bool is_mounted(const fs::path& folder) {
    struct stat in {}, out {};
    return ::stat(folder.c_str(), &in) == 0 && ::stat(folder.parent_path().c_str(), &out) == 0 &&
           in.st_dev != out.st_dev;
  }
  static bool lists_hello(const fs::path& folder) {
    std::error_code ec;
    return is_mounted(folder) && fs::exists(folder / "hello.txt", ec);
  }
  static bool is_mounted_id(const std::string& id) {
    const auto ids = mount::mounted_ids();
    return std::ranges::find(ids, id) != ids.end();
  }

  test::IsolatedHome home_;
  test::ApachePeer apache_;
  fs::path served_;
};

// The cases that need the drive shown in its folder.
class AppHostFuse : public AppHost {
 protected:
  void SetUp() override {
    std::string why;
    if (!test::fuse_usable(&why)) GTEST_SKIP() << "FUSE is missing on this machine: " << why;
    AppHost::SetUp();
  }
};

TEST_F(AppHost, StartedAtTheFirstMountOnceAgainAfterAKillAndEndedAtQuit) {
  EXPECT_EQ(appgroup::host_lock_holder(), std::nullopt);
  ASSERT_TRUE(mount(("c1")).ok);
  const auto first = host_serving("c1");
  ASSERT_TRUE(first.has_value()) << host_log();
  EXPECT_EQ(exe_of(*first), fs::canonical(VELLORA_FILES_BIN).string());

  // A second drive is served by the same host; no other one is started.
  ASSERT_TRUE(mount("c2").ok);
  ASSERT_TRUE(eventually([&] { return host_log().find("(c2)") != std::string::npos; })) << host_log();
  EXPECT_EQ(appgroup::host_lock_holder(), first);
  EXPECT_EQ(host_log().find("already running"), std::string::npos) << host_log();

  // Killed: the application notices and starts a new host on its own,
  // which serves both drives again.
  const std::size_t before = host_log().size();
  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  std::optional<pid_t> second;
  ASSERT_TRUE(eventually([&] {
    second = appgroup::host_lock_holder();
    return second && *second != *first && host_log().find("(c1)", before) != std::string::npos &&
           host_log().find("(c2)", before) != std::string::npos;
  })) << host_log();
  // A mount meanwhile uses that host; no other one is started.
  ASSERT_TRUE(mount("c2").ok);
  EXPECT_EQ(appgroup::host_lock_holder(), second);
  EXPECT_EQ(host_log().find("already running"), std::string::npos) << host_log();

  // Quitting: the domains are disconnected and the drives taken down, then
  // the host is ended (by SIGTERM: it says so as it stops).
  test::FakeApp app;
  app::on_run_event(app, platform::RunEvent::Exit, app::process_services());
  EXPECT_EQ(appgroup::host_lock_holder(), std::nullopt);
  EXPECT_TRUE(eventually([&] { return !platform::background_running(*second); }));
  EXPECT_NE(host_log().find("stopping on signal 15", before), std::string::npos) << host_log();
  for (const auto& d : domains()) EXPECT_FALSE(d.connected && !d.hidden) << d.identifier;
  EXPECT_TRUE(mount::mounted_connections().empty());
}

TEST_F(AppHost, AMountWhoseHostCannotStartIsStillADrive) {
  const fs::path missing = home_.dir.path() / "missing" / "vellora-files";
  mount::set_extension_host_program_for_test(missing);
  ::testing::internal::CaptureStderr();
  auto mounted = mount("c1");
  // Mounted again, and the other drive: still no host, and no new message.
  const bool again = mount("c1").ok, other = mount("c2").ok;
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(mounted.ok) << mounted.json;
  EXPECT_TRUE(again);
  EXPECT_TRUE(other);
  EXPECT_EQ(appgroup::host_lock_holder(), std::nullopt);
  EXPECT_TRUE(appgroup::read_group_file("drives.json").value_or("").find("c1") != std::string::npos);
  EXPECT_EQ(mount::mounted_connections().size(), 2u);
  const std::string line = "[vellora] couldn't start vellora-files: " + missing.string() +
                           ": No such file or directory\n";
  EXPECT_EQ(said, line);
}

TEST_F(AppHost, MountedDrivesAreInTheSidebarUntilUnmountedOrQuit) {
  mount::set_extension_host_program_for_test(home_.dir.path() / "no-host");
  // The user's own places, one of them without a final newline.
  const std::string own = "file:///home/u/Documents Documents\nsftp://example.org/srv Remote";
  fs::create_directories(platform::sidebar_bookmarks_path().parent_path());
  test::write_file(platform::sidebar_bookmarks_path(), own);

  ASSERT_TRUE(mount("c1").ok);
  ASSERT_TRUE(mount("c2").ok);
  auto drive = [](const std::string& id) {
    for (const auto& m : mount::mounted_connections())
      if (m.id == id) return m;
    return mount::MountedConnection{};
  };
  const auto c1 = drive("c1"), c2 = drive("c2");
  ASSERT_FALSE(c1.mount_point.empty());
  EXPECT_EQ(bookmarks(), own + "\n" + line_of(c1) + line_of(c2));
  // The name with spaces and non-ASCII letters is kept as the label; the
  // folder is a percent-encoded file URI.
  EXPECT_NE(bookmarks().find("%20Notes Café ✓ Notes\n"), std::string::npos) << bookmarks();

  EXPECT_EQ(call_registered("unmount_connection", R"({"id":"c2"})").json, "null");
  EXPECT_EQ(bookmarks(), own + "\n" + line_of(c1));

  test::FakeApp app;
  app::on_run_event(app, platform::RunEvent::Exit, app::process_services());
  EXPECT_EQ(bookmarks(), own + "\n");
}

TEST_F(AppHost, AHostThatKeepsEndingIsLeftAndTheDrivesLeaveTheSidebar) {
  // A stand-in host that ends as soon as it starts, as one that crashes at once.
  const fs::path program = home_.dir.path() / "crashing-host";
  test::write_file(program, "#!/bin/sh\necho started >> \"$0.starts\"\nexit 1\n");
  fs::permissions(program, fs::perms::owner_all);
  mount::set_extension_host_program_for_test(program);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(mount("c1").ok);
  const auto c1 = mount::mounted_connections().at(0);
  const bool left = eventually([&] { return bookmarks().find(line_of(c1)) == std::string::npos; });
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(left) << bookmarks();
  // The first start and three more.
  EXPECT_EQ(test::read_file(fs::path(program).concat(".starts")), "started\nstarted\nstarted\nstarted\n");
  EXPECT_NE(said.find("[vellora] vellora-files keeps ending; it is started again at the next mount\n"),
            std::string::npos) << said;
  // Still a drive, served over WebDAV.
  EXPECT_EQ(mount::mounted_ids(), std::vector<std::string>{"c1"});
}

TEST_F(AppHost, TheSidebarFileAndItsFolderAreMadeWhenMissing) {
  mount::set_extension_host_program_for_test(home_.dir.path() / "no-host");
  const fs::path config = home_.dir.path() / "xdg config";
  test::ScopedEnv xdg("XDG_CONFIG_HOME", config.string());
  ASSERT_EQ(platform::sidebar_bookmarks_path(), config / "gtk-3.0" / "bookmarks");
  ASSERT_TRUE(mount("c1").ok);
  const auto m = mount::mounted_connections().at(0);
  EXPECT_EQ(bookmarks(), line_of(m));
  EXPECT_EQ(call_registered("unmount_connection", R"({"id":"c1"})").json, "null");
  EXPECT_EQ(bookmarks(), "");
  EXPECT_TRUE(fs::exists(config / "gtk-3.0" / "bookmarks"));
}

TEST_F(AppHostFuse, AKilledHostIsStartedAgainAndTheFolderListsAgain) {
  ASSERT_TRUE(mount("c1").ok);
  const fs::path folder = folder_of("c1");
  ASSERT_TRUE(eventually([&] { return lists_hello(folder); })) << host_log();
  const auto first = appgroup::host_lock_holder();
  ASSERT_TRUE(first);
  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  // The new host takes the killed one's mount down before it serves (the
  // folder may list meanwhile from what the kernel kept), so the mount is
  // looked at once the new host serves the drive: it replaces the killed
  // one instead of covering it, which would come back dead once the new
  // one goes.
  auto mounts = [&] {
    return std::ranges::count(platform::mount_points_of(test::read_file("/proc/self/mountinfo")), folder.string());
  };
  auto servings = [&] {
    const std::string log = host_log(), line = "serving \"Team Files\" (c1)";
    std::size_t n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(eventually([&] {
    const auto now = appgroup::host_lock_holder();
    return now && *now != *first && servings() >= 2 && mounts() == 1 && lists_hello(folder);
  })) << host_log() << test::read_file("/proc/self/mountinfo");
  EXPECT_EQ(mounts(), 1);
  EXPECT_TRUE(is_mounted_id("c1"));
  EXPECT_NE(bookmarks().find(platform::file_uri(folder.string())), std::string::npos) << bookmarks();
}

TEST_F(AppHostFuse, ADriveUnmountedFromOutsideShowsAsNotMounted) {
  std::atomic<int> told{0};
  mount::set_drives_changed_listener([&] { ++told; });
  ASSERT_TRUE(mount("c1").ok);
  ASSERT_TRUE(mount("c2").ok);
  const fs::path one = folder_of("c1"), two = folder_of("c2");
  ASSERT_TRUE(eventually([&] { return lists_hello(one) && lists_hello(two); })) << host_log();
  const auto host = appgroup::host_lock_holder();

  // As the file manager's eject does.
  test::ChildProcess eject;
  ASSERT_TRUE(eject.spawn({"fusermount3", "-u", one.string()}, {}));
  ASSERT_EQ(eject.wait_exit(60s), 0);
  ASSERT_TRUE(eventually([&] { return !is_mounted_id("c1"); })) << host_log();
  EXPECT_TRUE(eventually([&] { return told.load() == 1; }));
  const std::string places = bookmarks();
  EXPECT_EQ(places.find(platform::file_uri(one.string())), std::string::npos) << places;
  EXPECT_NE(places.find(platform::file_uri(two.string())), std::string::npos) << places;
  EXPECT_EQ(appgroup::read_group_file("drives.json").value_or("").find("\"c1\""), std::string::npos);
  EXPECT_TRUE(eventually([&] { return !fs::exists(one); }));
  // The other drive and its host go on; the first can be mounted again.
  EXPECT_EQ(appgroup::host_lock_holder(), host);
  EXPECT_TRUE(lists_hello(two));
  ASSERT_TRUE(mount("c1").ok);
  EXPECT_TRUE(eventually([&] { return lists_hello(folder_of("c1")); })) << host_log();
  mount::set_drives_changed_listener(nullptr);
}

TEST_F(AppHostFuse, UnmountAndQuitLeaveNoFolderBehind) {
  ASSERT_TRUE(mount("c1").ok);
  ASSERT_TRUE(mount("c2").ok);
  const fs::path one = folder_of("c1"), two = folder_of("c2");
  ASSERT_TRUE(eventually([&] { return lists_hello(one) && lists_hello(two); })) << host_log();
  EXPECT_EQ(call_registered("unmount_connection", R"({"id":"c2"})").json, "null");
  EXPECT_TRUE(eventually([&] { return !fs::exists(two); })) << host_log();

  test::FakeApp app;
  app::on_run_event(app, platform::RunEvent::Exit, app::process_services());
  EXPECT_FALSE(fs::exists(one));
  EXPECT_FALSE(fs::exists(two));
  EXPECT_EQ(bookmarks(), "");
}

// What the window asks about at quit and unmount: a file written on the
// drive counts for it from the real host until its bytes are at the origin,
// named as waiting for its program while that keeps it open.
TEST_F(AppHostFuse, AFileStillBeingSentCountsUntilItLands) {
  ASSERT_TRUE(mount("c1").ok);
  const fs::path one = folder_of("c1");
  ASSERT_TRUE(eventually([&] { return lists_hello(one); })) << host_log();
  auto pending = [] { return call_registered("pending_uploads", "{}").json; };
  EXPECT_EQ(pending(), "{}");
  {
    // Written and still open: nothing of it is at the origin yet.
    UniqueFd fd(::open((one / "draft.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd) << util::last_os_error();
    ASSERT_EQ(util::write_all(fd.get(), "draft"), 0);
    EXPECT_TRUE(eventually([&] {
      return pending() == R"({"c1":{"pending":1,"open":1,"failed":0,"open_names":["draft.txt"]}})";
    })) << pending() << host_log();
  }
  EXPECT_TRUE(eventually([&] { return pending() == "{}"; })) << pending() << host_log();
  EXPECT_EQ(test::read_file(served_ / "draft.txt"), "draft");
}

TEST_F(AppHostFuse, LocalFilesInTheFolderMoveAsideAndTheDriveMounts) {
  // Saved while the drive was not mounted (or by a program of an earlier run).
  const fs::path storage = home_.dir.path() / "Library" / "CloudStorage";
  const fs::path folder = storage / "Vellora-Team Files";
  fs::create_directories(folder);
  test::write_file(folder / "notes.txt", "written while unmounted");
  ASSERT_TRUE(mount("c1").ok);
  ASSERT_EQ(folder_of("c1"), folder);
  ASSERT_TRUE(eventually([&] { return lists_hello(folder); })) << host_log();
  const fs::path aside = storage / "Vellora-Team Files (local files)";
  EXPECT_EQ(test::read_file(aside / "notes.txt"), "written while unmounted");
  EXPECT_FALSE(fs::exists(folder / "notes.txt"));
  EXPECT_NE(host_log().find(aside.string()), std::string::npos) << host_log();
}

}  // namespace
}  // namespace vellora::commands
