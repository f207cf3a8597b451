// The real program on a private X server and session bus: its window, a second launch, a login launch, start-up
// auto-mount against a real WebDAV server, iconify on close and on Hide, quitting, the file
// browser driven from the keyboard, and a launch that fails. Each test runs
// the program under its own HOME.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/app/app_context.h"
#include "src/appgroup/host_lock.h"
#include "src/appgroup/notices.h"
#include "src/config/config.h"
#include "src/config/secrets.h"
#include "src/updater/updater.h"
#include "support/apache_peer.h"
#include "support/child_process.h"
#include "support/http_fake_server.h"
#include "support/keyring_peer.h"
#include "support/lock_holder.h"
#include "support/pattern.h"
#include "support/ports.h"
#include "support/tar_builder.h"
#include "support/temp_env.h"
#include "support/update_peer.h"
#include "support/xvfb_peer.h"
#include "ui/assets.h"
#include "x11_probe.h"

extern char** environ;

namespace vellora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kTitle = "Connections";

// Waits for cond, checking every 100 ms; false when the time runs out.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

// A private home for one run of the program.
struct Home {
  TempDir dir;
  fs::path home() const { return dir.path() / "home"; }
  fs::path run() const { return dir.path() / "run"; }
  fs::path group() const {
    return home() / "Library" / "Group Containers" / "K3M9QX7T2R.net.vellora";
  }
  Home() {
    fs::create_directories(home());
    fs::create_directories(run());
    fs::permissions(run(), fs::perms::owner_all, fs::perm_options::replace);
  }
  std::vector<std::string> env() const {
    std::vector<std::string> out;
    const std::vector<std::string> replaced = {"HOME=", "XDG_RUNTIME_DIR=", "XDG_CONFIG_HOME=",
                                               "XDG_DATA_HOME=", "XDG_CACHE_HOME=", "TMPDIR=",
                                               "VELLORA_", "NO_AT_BRIDGE=", "DESKTOP_AUTOSTART_ID=",
                                               "http_proxy=", "https_proxy=", "all_proxy=",
                                               "no_proxy=", "HTTP_PROXY=", "HTTPS_PROXY=",
                                               "ALL_PROXY=", "NO_PROXY="};
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      bool drop = false;
      for (const auto& r : replaced) drop = drop || entry.rfind(r, 0) == 0;
      if (!drop) out.push_back(entry);
    }
    out.push_back("HOME=" + home().string());
    out.push_back("XDG_RUNTIME_DIR=" + run().string());
    out.push_back("TMPDIR=" + dir.path().string());
    out.push_back("VELLORA_NO_KEYCHAIN=");
    out.push_back("NO_AT_BRIDGE=1");
    // The page checks the built-in update endpoint at start-up: that request
    // goes to a closed loopback port instead of leaving the machine.
    out.push_back("https_proxy=http://127.0.0.1:9");
    out.push_back("no_proxy=127.0.0.1,localhost");
    return out;
  }
};

// One run of a program with exactly the environment `env`; its helper
// processes go with it (ChildProcess runs it in a group of its own).
std::unique_ptr<ChildProcess> run(const std::string& path, std::vector<std::string> args,
                                  const std::vector<std::string>& env, const fs::path& log) {
  args.insert(args.begin(), path);
  auto p = std::make_unique<ChildProcess>();
  auto spawned = p->spawn(args, {.env = env, .inherit_env = false, .log = log});
  EXPECT_TRUE(spawned) << spawned.error();
  return p;
}

// A private X server and session bus for the whole program, named in its
// own environment so that every launch inherits them.
class DesktopSession : public ::testing::Environment {
 public:
  void SetUp() override {
    auto display = x_.start();
    ASSERT_TRUE(display) << display.error();
    auto bus = bus_.start(dir_.path());
    ASSERT_TRUE(bus) << bus.error();
    set_own_env({"DISPLAY=" + *display, "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS=" + *bus});
  }
  void TearDown() override {
    bus_.stop();
    x_.stop();
  }

 private:
  TempDir dir_;
  XvfbPeer x_;
  SessionBus bus_;
};

::testing::Environment* const desktop_session =
    ::testing::AddGlobalTestEnvironment(new DesktopSession);

// Whether the page is drawn: the sidebar's logo, a cloud shaded from blue to
// violet, is on every view of the page and nowhere else in the window.
bool page_ready(X11Probe& x, const WindowInfo& w) {
  auto pixels = x.capture(w.id, w.width, w.height);
  int logo = 0;
  for (const auto& p : pixels)
    if (p.b > 200 && p.r > 50 && p.r < 150 && p.g > 70 && p.g < 120) ++logo;
  return logo > 200;
}

void screenshot(unsigned long id, const std::string& name) {
  const std::string file = std::string(DESKTOP_SHOT_DIR) + "/" + name + ".png";
  const std::string cmd = "import -window " + std::to_string(id) + " '" + file + "' 2>/dev/null";
  (void)std::system(cmd.c_str());
}

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.connected()) << "no X server";
  }
  void TearDown() override {
    // An extension host that a failed test left running goes before its HOME.
    if (auto pid = host()) {
      ::kill(*pid, SIGTERM);
      eventually([&] { return !host(); });
    }
  }
  // The extension host running for the test's HOME, by its lock.
  std::optional<pid_t> host() const {
    ScopedEnv env_home("HOME", home_.home().string());
    return appgroup::host_lock_holder();
  }
  std::string sidebar() const {
    return read_file(home_.home() / ".config" / "gtk-3.0" / "bookmarks");
  }
  std::unique_ptr<ChildProcess> launch(std::vector<std::string> args = {}) {
    return run(VELLORA_PROGRAM, std::move(args), home_.env(), home_.dir.path() / "vellora.log");
  }
  std::optional<WindowInfo> window_of(ChildProcess& p) { return x_.find(p.pid(), kTitle); }
  WindowInfo wait_window(ChildProcess& p) {
    std::optional<WindowInfo> w;
    EXPECT_TRUE(eventually([&] { return (w = window_of(p)).has_value(); })) << log();
    return w.value_or(WindowInfo{});
  }
  std::string log() const { return read_file(home_.dir.path() / "vellora.log"); }
  // The window once it is shown, its page has answered and setup has run; a
  // window of id 0 when that does not happen in time.
  WindowInfo wait_page_shown(ChildProcess& p) {
    WindowInfo w = wait_window(p);
    if (!eventually([&] {
          auto now = window_of(p);
          if (!now || !now->viewable) return false;
          w = *now;
          return page_ready(x_, w) && setup_done();
        }))
      return WindowInfo{};
    return w;
  }
  // Saves the WebDAV connection "dav1" marked to mount at start-up, the way
  // the application saves it.
  void save_auto_mounted_connection(const std::string& url) { save_connection(url, true); }
  void save_connection(const std::string& url, bool auto_mount) {
    ScopedEnv env_home("HOME", home_.home().string());
    ScopedEnv no_keychain("VELLORA_NO_KEYCHAIN", std::string());
    ScopedEnv data("VELLORA_DATA_DIR", std::nullopt);
    Connection c;
    c.id = "dav1";
    c.name = "Team Files";
    c.type = ConnType::Webdav;
    c.endpoint = url + "/";
    c.access_key = "alice";
    if (auto_mount) c.fields["auto_mount"] = "1";
    ASSERT_TRUE(config::save_connections({c}).has_value());
    ASSERT_TRUE(config::secret_set("dav1", "s3cret-pw").has_value());
  }
  std::string marker() const { return read_file(home_.group() / "quit"); }
  // One pixel of the window, black when it cannot be read. The window sits
  // at the screen's origin (no window manager), so window and screen points
  // are the same.
  Rgb pixel_at(const WindowInfo& w, int x, int y) {
    auto pixels = x_.capture(w.id, w.width, w.height);
    if (pixels.size() != static_cast<std::size_t>(w.width) * w.height) return Rgb{};
    return pixels[static_cast<std::size_t>(y) * w.width + x];
  }
  bool white_pixel(const WindowInfo& w, int x, int y) {
    const Rgb p = pixel_at(w, x, y);
    return p.r > 250 && p.g > 250 && p.b > 250;
  }
  // Whether any pixel of the box [x0, x1) x [y0, y1) is dark (text).
  bool dark_in_window(const WindowInfo& w, int x0, int y0, int x1, int y1) {
    auto all = x_.capture(w.id, w.width, w.height);
    if (all.size() != static_cast<std::size_t>(w.width) * w.height) return false;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        const Rgb& p = all[static_cast<std::size_t>(y) * w.width + x];
        if (p.r < 100 && p.g < 100 && p.b < 100) return true;
      }
    return false;
  }
  // A selected row is painted in the accent colour, as is a primary button.
  bool accent_pixel(const WindowInfo& w, int x, int y) {
    const Rgb p = pixel_at(w, x, y);
    return p.r < 30 && p.g > 85 && p.g < 115 && p.b > 225;
  }
  // The red of a destructive answer's button.
  bool danger_pixel(const WindowInfo& w, int x, int y) {
    const Rgb p = pixel_at(w, x, y);
    return p.r > 200 && p.g < 90 && p.b < 90;
  }
  // How many pixels of the window are in the accent colour.
  int accent_pixels(const WindowInfo& w) {
    int n = 0;
    for (const Rgb& p : x_.capture(w.id, w.width, w.height))
      if (p.r < 30 && p.g > 85 && p.g < 115 && p.b > 225) ++n;
    return n;
  }
  // The light grey of the add grid's tiles.
  bool tile_pixel(const WindowInfo& w, int x, int y) {
    const Rgb p = pixel_at(w, x, y);
    return std::abs(p.r - 0xe9) < 4 && std::abs(p.g - 0xe9) < 4 && std::abs(p.b - 0xeb) < 4;
  }
  // The first row of the page below the menu bar: where the sidebar's grey
  // begins at the window's left edge; -1 when it is not found.
  int page_top(const WindowInfo& w) {
    auto pixels = x_.capture(w.id, w.width, w.height);
    if (pixels.size() != static_cast<std::size_t>(w.width) * w.height) return -1;
    for (int y = 0; y < 100; ++y) {
      const Rgb p = pixels[static_cast<std::size_t>(y) * w.width + 5];
      if (std::abs(p.r - 0xe4) < 3 && std::abs(p.g - 0xe4) < 3 && std::abs(p.b - 0xe6) < 3) return y;
    }
    return -1;
  }
  // Setup has run once the settings copy is in the group folder.
  bool setup_done() const { return fs::exists(home_.group() / "settings.json"); }

  Home home_;
  X11Probe x_;
};

TEST_F(Desktop, WindowOpensAtItsSizeShowsThePageAndCannotShrink) {
  auto app = launch();
  WindowInfo w = wait_window(*app);
  ASSERT_TRUE(eventually([&] {
    auto now = window_of(*app);
    return now && now->viewable;
  }));
  w = *window_of(*app);
  EXPECT_EQ(w.title, "Connections");
  EXPECT_EQ(w.width, 960);
  EXPECT_EQ(w.height, 640);
  EXPECT_TRUE(eventually([&] { return page_ready(x_, w); })) << log();
  // The smallest window leaves the page 760 x 500 below the menu bar, the
  // room its views are laid out for (the tallest form's buttons clear of the
  // footer line).
  // (The menu bar comes with setup, after the window shows.)
  int bar = -1;
  EXPECT_TRUE(eventually([&] {
    w = window_of(*app).value_or(w);
    bar = page_top(w);
    return setup_done() && bar > 10 && w.min_height == 500 + bar;
  })) << "menu bar " << bar << ", smallest window " << w.min_width << "x" << w.min_height;
  EXPECT_EQ(w.min_width, 760);
  screenshot(w.id, "window");

  // Vellora > About Vellora opens the About panel.
  ASSERT_TRUE(x_.click(30, 12));
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(x_.click(60, 36));
  std::optional<WindowInfo> about;
  EXPECT_TRUE(eventually([&] {
    about = x_.find(app->pid(), "About Vellora");
    return about && about->viewable;
  }));
  if (about) screenshot(about->id, "about");

  // Nothing is mounted: the close button ends the application.
  ASSERT_TRUE(x_.request_close(w.id));
  auto status = app->wait_exit(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << log();
  EXPECT_EQ(marker(), "quit by user\n");
}

TEST_F(Desktop, LoginLaunchStartsHiddenAndASecondLaunchBringsTheWindowForward) {
  auto app = launch({"--login"});
  WindowInfo w = wait_window(*app);
  // Setup shares the settings before it hides the window: both must be seen,
  // and the window must stay hidden.
  ASSERT_TRUE(eventually([&] {
    auto now = window_of(*app);
    return setup_done() && now && !now->viewable;
  }))
      << log();
  std::this_thread::sleep_for(1s);
  ASSERT_FALSE(window_of(*app)->viewable);

  // The extension's kind of launch leaves the window alone; the second
  // process hands over and ends.
  auto login_again = launch({"--login"});
  EXPECT_EQ(login_again->wait_exit(30s), std::optional<int>(0));
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(window_of(*app)->viewable);
  EXPECT_EQ(x_.find(login_again->pid(), kTitle), std::nullopt);

  auto plain = launch();
  EXPECT_EQ(plain->wait_exit(30s), std::optional<int>(0));
  EXPECT_TRUE(eventually([&] {
    auto now = window_of(*app);
    return now && now->viewable;
  }));
  EXPECT_EQ(x_.find(plain->pid(), kTitle), std::nullopt);
  EXPECT_TRUE(app->running());

  // Ctrl+Q quits through the same exit. The window's geometry is read again
  // on every try: just after it is shown it may not have its size yet.
  const bool drawn = eventually(
      [&] {
        auto now = window_of(*app);
        if (!now) return false;
        w = *now;
        return page_ready(x_, w);
      },
      60s);
  if (!drawn) screenshot(w.id, "login-launch-not-drawn");
  ASSERT_TRUE(drawn) << "window " << w.width << "x" << w.height << " viewable " << w.viewable
                     << "; screenshot login-launch-not-drawn.png\n"
                     << log();
  ASSERT_TRUE(x_.press_ctrl(w.id, "q"));
  auto status = app->wait_exit(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(marker(), "quit by user\n");
}

TEST_F(Desktop, StartUpMountsAMarkedConnectionAndClosingOrHidingOnlyIconifies) {
  TempDir served;
  ApachePeer dav;
  auto url = dav.start(served.path(), "alice", "s3cret-pw");
  ASSERT_TRUE(url.has_value()) << url.error();
  save_auto_mounted_connection(*url);

  auto app = launch();
  const fs::path drives = home_.group() / "drives.json";
  std::string server;
  ASSERT_TRUE(eventually(
      [&] {
        auto j = nlohmann::json::parse(read_file(drives), nullptr, false);
        if (!j.is_object() || !j.contains("dav1")) return false;
        server = j["dav1"].value("url", "");
        return j["dav1"].value("name", "") == "Team Files" && server.rfind("http://127.0.0.1:", 0) == 0;
      },
      60s))
      << read_file(drives) << log();
  const std::string port = server.substr(17, server.find('/', 17) - 17);
  EXPECT_TRUE(port_accepts(static_cast<std::uint16_t>(std::stoi(port))));

  // The extension host beside the program was started for the drive, and the
  // drive is a place in the file manager's sidebar.
  std::optional<pid_t> files;
  ASSERT_TRUE(eventually([&] { return (files = host()).has_value(); })) << log();
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*files) + "/exe", ec),
            fs::canonical(fs::path(VELLORA_PROGRAM).parent_path() / "vellora-files"));
  EXPECT_NE(sidebar().find("/Vellora-Team%20Files Team Files\n"), std::string::npos) << sidebar();

  WindowInfo w = wait_window(*app);
  ASSERT_TRUE(eventually([&] { return page_ready(x_, w); })) << log();
  std::this_thread::sleep_for(3s);  // the page's second look at the mounts
  screenshot(w.id, "mounted");

  // With a drive mounted, closing the window only iconifies it (here no
  // Dock icon would bring a hidden one back), and so does Hide (Ctrl+H); a
  // second start brings it back each time.
  x_.watch_window_manager_requests();
  const std::function<bool()> close_button = [&] { return x_.request_close(w.id); };
  const std::function<bool()> ctrl_h = [&] { return x_.press_ctrl(w.id, "h"); };
  for (const auto& [how, act] : {std::pair{"close", close_button}, std::pair{"Ctrl+H", ctrl_h}}) {
    SCOPED_TRACE(how);
    ASSERT_TRUE(act());
    ASSERT_TRUE(x_.take_iconify_request(w.id, 30s)) << log();
    EXPECT_TRUE(eventually([&] { return !window_of(*app)->viewable; }));
    EXPECT_TRUE(app->running());
    auto again = launch();
    EXPECT_EQ(again->wait_exit(30s), std::optional<int>(0));
    EXPECT_TRUE(eventually([&] {
      auto now = window_of(*app);
      return now && now->viewable;
    })) << log();
  }

  // Quitting takes every drive down and leaves the marker.
  ASSERT_TRUE(app->signal(SIGTERM));
  auto status = app->wait_exit(90s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << log();
  EXPECT_EQ(marker(), "quit by user\n");
  // ... and ends the host, and the drive leaves the sidebar.
  EXPECT_EQ(host(), std::nullopt);
  EXPECT_EQ(sidebar().find("Team Files"), std::string::npos) << sidebar();
  EXPECT_EQ(nlohmann::json::parse(read_file(drives), nullptr, false), nlohmann::json::object())
      << read_file(drives);
}

// Quitting while the extension host takes its time to stop: the window goes
// at once, before the host is even asked to stop, and the program ends only
// once the host has (here: killed after its grace, as it ignores SIGTERM).
TEST_F(Desktop, QuitTakesTheWindowAtOnceAndEndsOnceTheHostHas) {
  auto app = launch();
  const WindowInfo w = wait_page_shown(*app);
  ASSERT_NE(w.id, 0u) << log();

  ScopedEnv env_home("HOME", home_.home().string());
  const fs::path note = home_.dir.path() / "host-signals";
  ChildProcess holder;
  auto spawned = holder.spawn({"/usr/bin/python3", scripts_dir() + "/stubborn_host.py",
                               appgroup::host_lock_path().string(), note.string()},
                              {.log = home_.dir.path() / "holder.log"});
  ASSERT_TRUE(spawned) << spawned.error();
  ASSERT_TRUE(holder.wait_for_line("holding", 60s)) << read_file(home_.dir.path() / "holder.log");
  ASSERT_EQ(host(), holder.pid());

  ASSERT_TRUE(x_.press_ctrl(w.id, "q"));
  ASSERT_TRUE(eventually([&] { return read_file(note).find("SIGTERM") != std::string::npos; }, 60s))
      << log();
  EXPECT_FALSE(window_of(*app).has_value()) << "the window was still there when the host was asked to stop";
  auto status = app->wait_exit(90s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << log();
  EXPECT_EQ(host(), std::nullopt);
  EXPECT_EQ(marker(), "quit by user\n");
}

// A notice left for a window that was not running is taken at its start;
// quit while a drive still has files to send: the window asks instead of
// ending (its question darkens the page), and once the user chose to wait,
// the program ends as the host's count reaches 0. A lock holder plays the
// host, whose counts are believed only while it runs.
TEST_F(Desktop, QuitWhileFilesAreBeingSentAsksAndEndsOnceTheyAreSent) {
  ScopedEnv env_home("HOME", home_.home().string());
  // A file the host kept while no window ran: the window takes it at start.
  ASSERT_TRUE(appgroup::append_notice({"Team Files", "docs/plan.txt", "access was refused",
                                       (home_.home() / "Vellora Recovered Files" / "Team Files" /
                                        "docs" / "plan.txt").string()}));
  auto app = launch();
  const WindowInfo w = wait_page_shown(*app);
  ASSERT_NE(w.id, 0u) << log();
  EXPECT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::file_size(appgroup::notices_path(), ec) == 0 && !ec;
  })) << log();
  screenshot(w.id, "notice");
  ChildProcess holder;
  auto held = hold_host_lock(holder, home_.dir.path() / "holder.log");
  ASSERT_TRUE(held) << held.error();
  write_file(home_.group() / "uploads.json", R"({"dav1":2})");

  // A point of the page's light background, which the question's backdrop darkens.
  const int x = w.width - 30, y = w.height - 100;
  const Rgb before = pixel_at(w, x, y);
  ASSERT_GT(before.r + before.g + before.b, 600);
  ASSERT_TRUE(x_.press_ctrl(w.id, "q"));
  const bool asked = eventually([&] {
    if (!window_of(*app)) return false;  // a window that went is no question
    const Rgb now = pixel_at(w, x, y);
    return now.r + now.g + now.b < before.r + before.g + before.b - 150;
  });
  if (!asked) screenshot(w.id, "quit-not-asked");
  ASSERT_TRUE(asked) << "no question over the page (quit-not-asked.png)\n" << log();
  screenshot(w.id, "quit-asked");
  EXPECT_TRUE(app->running());
  EXPECT_FALSE(fs::exists(home_.group() / "quit"));
  // "Wait", the only blue of the darkened window, has the focus: Return
  // presses it, and it goes while the question stays and the files are
  // still on their way.
  const auto press_wait = [&](const char* shot) {
    ASSERT_TRUE(eventually([&] { return accent_pixels(w) > 300; })) << log();
    ASSERT_TRUE(x_.press_key("Return"));
    const bool waited = eventually([&] { return accent_pixels(w) == 0; });
    if (!waited) screenshot(w.id, shot);
    ASSERT_TRUE(waited) << "Wait still shows after Return (" << shot << ".png)\n" << log();
    EXPECT_TRUE(app->running());
    EXPECT_FALSE(fs::exists(home_.group() / "quit"));
  };
  press_wait("quit-not-waiting");
  screenshot(w.id, "quit-waiting");
  // The focus went to Cancel, not to Quit Now: a second Return ends the
  // question and Vellora keeps running with the files still to send.
  ASSERT_TRUE(x_.press_key("Return"));
  ASSERT_TRUE(eventually([&] {
    const Rgb now = pixel_at(w, x, y);
    return now.r + now.g + now.b > before.r + before.g + before.b - 30;
  })) << log();
  EXPECT_TRUE(app->running());
  EXPECT_FALSE(fs::exists(home_.group() / "quit"));
  // Asked again, Wait ends the question once the count reaches 0, and Vellora quits.
  ASSERT_TRUE(x_.press_ctrl(w.id, "q"));
  press_wait("quit-not-waiting-again");
  write_file(home_.group() / "uploads.json", "{}");
  auto status = app->wait_exit(90s);
  ASSERT_TRUE(status.has_value()) << log();
  EXPECT_EQ(*status, 0) << log();
  EXPECT_EQ(marker(), "quit by user\n");
}

TEST_F(Desktop, InstallsAnUpdateThenExitsAsUsualAndStartsTheNewProgram) {
  // A drive is mounted, so the exit handling has something to take down.
  TempDir served;
  ApachePeer dav;
  auto url = dav.start(served.path(), "alice", "s3cret-pw");
  ASSERT_TRUE(url.has_value()) << url.error();
  save_auto_mounted_connection(*url);

  // The program in a bundle folder of its own; the release holds the probe.
  const fs::path bundle = home_.dir.path() / "Applications" / "Vellora";
  fs::create_directories(bundle);
  fs::copy_file(VELLORA_UPDATE_PROGRAM, bundle / "vellora");
  UpdatePeer server;
  auto started = server.start();
  ASSERT_TRUE(started) << started.error();
  ReleaseKey key;
  ASSERT_EQ(key.problem(), "");
  const fs::path archive = home_.dir.path() / "release.tar.gz";
  ASSERT_TRUE(write_tar_gz(archive, {{"vellora", TarEntry::Kind::File,
                                      read_file(VELLORA_UPDATE_PROBE), 0755},
                                     {"vellora-files", TarEntry::Kind::File, "x", 0755}}));
  auto sig = key.sign(archive, "version:9.0.0");
  ASSERT_TRUE(sig) << sig.error();
  server.put_file("vellora-9.0.0.tar.gz", archive);
  server.put("tools/vellora/latest.json",
             R"({"version":"9.0.0","notes":"","pub_date":"2026-12-01T00:00:00Z","platforms":{")" +
                 updater::current_target() + R"(":{"url":")" + server.url("vellora-9.0.0.tar.gz") +
                 R"(","signature":")" + *sig + R"("}}})");

  const fs::path trigger = home_.dir.path() / "install-now";
  const fs::path probe = home_.dir.path() / "probe.txt";
  auto env = home_.env();
  env.push_back("VELLORA_TEST_UPDATE_ENDPOINT=" + server.url("tools/vellora/latest.json"));
  env.push_back("VELLORA_TEST_UPDATE_KEY=" + key.public_key());
  env.push_back("VELLORA_TEST_UPDATE_CA=" + server.ca_file());
  env.push_back("VELLORA_TEST_UPDATE_TRIGGER=" + trigger.string());
  env.push_back("VELLORA_TEST_PROBE_FILE=" + probe.string());
  // A login launch: the new program must be started without --login.
  auto app = run((bundle / "vellora").string(), {"--login"}, env, home_.dir.path() / "vellora.log");

  const fs::path drives = home_.group() / "drives.json";
  ASSERT_TRUE(eventually(
      [&] {
        auto j = nlohmann::json::parse(read_file(drives), nullptr, false);
        return j.is_object() && j.contains("dav1");
      },
      60s))
      << read_file(drives) << log();
  std::ofstream(trigger) << "go";

  ASSERT_TRUE(eventually([&] { return fs::exists(probe); }, 90s)) << log();
  auto status = app->wait_exit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << log();
  EXPECT_EQ(read_file(probe), "exe " + (bundle / "vellora").string() + "\nfds 0\n");
  EXPECT_EQ(read_file(bundle / "vellora"), read_file(VELLORA_UPDATE_PROBE));
  EXPECT_EQ(marker(), "quit by user\n");
  EXPECT_EQ(nlohmann::json::parse(read_file(drives), nullptr, false), nlohmann::json::object())
      << read_file(drives);
  // Nothing is left beside the bundle.
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(bundle.parent_path()))
    beside.push_back(e.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"Vellora"});
}

// The connection form as a person uses it: a first start shows the add grid;
// the WebDAV tile, the fields typed key by key and Enter save the connection,
// mount it and title the window after it.
TEST_F(Desktop, AConnectionAddedInTheFormIsSavedMountedAndNamesTheWindow) {
  TempDir served;
  ApachePeer dav;
  auto url = dav.start(served.path(), "alice", "pw with spaces ");
  ASSERT_TRUE(url.has_value()) << url.error();

  auto app = launch();
  WindowInfo w = wait_page_shown(*app);
  ASSERT_NE(w.id, 0u) << log();
  EXPECT_EQ(w.title, "Connections");

  // The grid has three columns at this size; WebDAV is the third tile of the
  // first row (the page sits below the 25 px menu bar).
  // The window sits at the screen's origin (no window manager), so window
  // and screen points are the same.
  auto white_at = [&](int x, int y) { return white_pixel(w, x, y); };
  // The grid's tiles (light grey) are drawn once start-up has read its data.
  ASSERT_TRUE(eventually([&] { return tile_pixel(w, 600, 123); })) << log();
  screenshot(w.id, "first-start");
  ASSERT_TRUE(x_.click(825, 141));
  // The form is shown once its first field, white, covers that point.
  ASSERT_TRUE(eventually([&] { return white_at(600, 123); })) << log();
  std::this_thread::sleep_for(300ms);
  screenshot(w.id, "form");
  // The name field, the first row of the form.
  ASSERT_TRUE(x_.click(600, 123));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(x_.press_ctrl(w.id, "a"));
  ASSERT_TRUE(x_.type_text("Team Files"));
  ASSERT_TRUE(x_.press_key("Tab"));
  ASSERT_TRUE(x_.press_ctrl(w.id, "a"));
  ASSERT_TRUE(x_.type_text(*url + "/"));
  ASSERT_TRUE(x_.press_key("Tab"));
  ASSERT_TRUE(x_.type_text("alice"));
  ASSERT_TRUE(x_.press_key("Tab"));
  ASSERT_TRUE(x_.type_text("pw with spaces "));
  std::this_thread::sleep_for(300ms);
  screenshot(w.id, "form-filled");
  ASSERT_TRUE(x_.press_key("Return"));

  const fs::path drives = home_.group() / "drives.json";
  std::string id;
  ASSERT_TRUE(eventually(
      [&] {
        auto j = nlohmann::json::parse(read_file(drives), nullptr, false);
        if (!j.is_object()) return false;
        for (auto& [key, drive] : j.items())
          if (drive.value("name", "") == "Team Files") id = key;
        return !id.empty();
      },
      60s))
      << read_file(drives) << log();

  std::optional<WindowInfo> named;
  EXPECT_TRUE(eventually([&] { return (named = x_.find(app->pid(), "Vellora - Team Files")).has_value(); }))
      << log();
  std::this_thread::sleep_for(1s);
  if (named) screenshot(named->id, "saved-and-mounted");

  {
    ScopedEnv env_home("HOME", home_.home().string());
    ScopedEnv no_keychain("VELLORA_NO_KEYCHAIN", std::string());
    ScopedEnv data("VELLORA_DATA_DIR", std::nullopt);
    auto list = config::load_connections();
    ASSERT_TRUE(list.has_value()) << list.error();
    ASSERT_EQ(list->size(), 1u);
    const Connection& c = list->front();
    EXPECT_EQ(c.id, id);
    EXPECT_EQ(c.name, "Team Files");
    EXPECT_EQ(c.type, ConnType::Webdav);
    EXPECT_EQ(c.endpoint, *url + "/");
    EXPECT_EQ(c.access_key, "alice");
    EXPECT_EQ(c.bucket, "/");
    // The password is kept exactly as typed, trailing blank included.
    auto secret = config::secret_get(id);
    ASSERT_TRUE(secret.has_value()) << secret.error();
    EXPECT_EQ(secret->value_or(""), "pw with spaces ");
    EXPECT_TRUE(fs::exists(config::data_dir() / "secrets.json"));
  }

  ASSERT_TRUE(app->signal(SIGTERM));
  auto status = app->wait_exit(90s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << log();
}

// A right click on the page leaves the window as it was: no menu shows and
// the next left clicks reach the page. (Which items the view's own menu
// keeps is context_menu_test.cpp's; an old menu shows only after a moment,
// and a left click that comes first cancels it, so this cannot tell.)
TEST_F(Desktop, ARightClickOpensNoMenuOfTheWebView) {
  auto app = launch();
  WindowInfo w = wait_page_shown(*app);
  ASSERT_NE(w.id, 0u) << log();
  ASSERT_TRUE(eventually([&] { return tile_pixel(w, 600, 123); })) << log();
  ASSERT_EQ(x_.popups(), 0);
  // On the bare page below the grid.
  ASSERT_TRUE(x_.right_click(700, 560));
  // The WebDAV tile opens the form, whose first field covers that point. The
  // view may still be busy with the right click when the first left click
  // comes, so it clicks until the form shows.
  int menus_seen = 0;
  EXPECT_TRUE(eventually([&] {
    menus_seen = std::max(menus_seen, x_.popups());
    if (white_pixel(w, 600, 123)) return true;
    x_.click(825, 141);
    return false;
  })) << log();
  EXPECT_EQ(menus_seen, 0);
  screenshot(w.id, "after-right-click");
  ASSERT_TRUE(x_.request_close(w.id));
  EXPECT_TRUE(app->wait_exit(60s).has_value());
}

// With no compositor the X server hands the area a menu or the About panel
// covered back to the window when it closes; the page must be drawn there
// again at once, not when it next changes.
TEST_F(Desktop, ThePageIsDrawnAgainWhereAMenuOrTheAboutPanelWas) {
  auto app = launch();
  WindowInfo w = wait_page_shown(*app);
  ASSERT_NE(w.id, 0u) << log();
  ASSERT_TRUE(eventually([&] { return tile_pixel(w, 600, 123); })) << log();
  // Below the menu bar; the pointer rests on the bar, so no hover changes it.
  const int top = 40;
  auto page_area = [&] {
    auto all = x_.capture(w.id, w.width, w.height);
    if (all.size() != static_cast<std::size_t>(w.width) * w.height) return std::vector<Rgb>{};
    return std::vector<Rgb>(all.begin() + static_cast<std::ptrdiff_t>(top) * w.width, all.end());
  };
  const auto drawn = page_area();
  ASSERT_FALSE(drawn.empty());
  auto changed = [&] {
    auto now = page_area();
    if (now.size() != drawn.size()) return drawn.size();
    std::size_t n = 0;
    for (std::size_t i = 0; i < now.size(); ++i)
      if (now[i].r != drawn[i].r || now[i].g != drawn[i].g || now[i].b != drawn[i].b) ++n;
    return n;
  };
  std::size_t differ = 0;
  // Each menu of the bar, opened by a click and closed with Escape.
  for (int x : {30, 90, 140}) {
    ASSERT_TRUE(x_.click(x, 12));
    ASSERT_TRUE(eventually([&] { return x_.popups() > 0; })) << "menu at " << x;
    ASSERT_TRUE(eventually([&] { return changed() > 1000; })) << "menu at " << x;
    ASSERT_TRUE(x_.press_key("Escape"));
    ASSERT_TRUE(eventually([&] { return x_.popups() == 0; })) << "menu at " << x;
    const bool repainted = eventually([&] { return (differ = changed()) < 50; }, 10s);
    if (!repainted) screenshot(w.id, "menu-closed-" + std::to_string(x));
    EXPECT_TRUE(repainted) << differ << " pixels still differ after the menu at " << x
                           << " closed";
  }
  // The About panel over the page, closed with Escape.
  ASSERT_TRUE(x_.click(30, 12));
  ASSERT_TRUE(eventually([&] { return x_.popups() > 0; }));
  ASSERT_TRUE(x_.click(60, 36));
  std::optional<WindowInfo> about;
  ASSERT_TRUE(eventually([&] {
    about = x_.find(app->pid(), "About Vellora");
    return about && about->viewable && changed() > 1000;
  }));
  ASSERT_TRUE(x_.focus(about->id));
  ASSERT_TRUE(x_.press_key("Escape"));
  ASSERT_TRUE(eventually([&] { return !x_.find(app->pid(), "About Vellora")->viewable; }));
  const bool repainted = eventually([&] { return (differ = changed()) < 50; }, 10s);
  if (!repainted) screenshot(w.id, "about-closed");
  EXPECT_TRUE(repainted) << differ << " pixels still differ after the About panel closed";

  ASSERT_TRUE(x_.request_close(w.id));
  EXPECT_TRUE(app->wait_exit(60s).has_value());
}

// The settings view as a person uses it: the gear, the field that has the
// focus, 1000 and Return save the limit here and in the app-group copy.
TEST_F(Desktop, TheSettingsViewSavesTheMemoryLimit) {
  auto app = launch();
  WindowInfo w = wait_page_shown(*app);
  ASSERT_NE(w.id, 0u) << log();
  // The gear at the foot of the sidebar (the page sits below the 25 px menu bar).
  ASSERT_TRUE(x_.click(178, 621));
  std::this_thread::sleep_for(1500ms);
  screenshot(w.id, "settings");
  std::optional<WindowInfo> titled;
  EXPECT_TRUE(eventually([&] { return (titled = x_.find(app->pid(), "Vellora Settings")).has_value(); })) << log();
  ASSERT_TRUE(x_.press_ctrl(w.id, "a"));
  ASSERT_TRUE(x_.type_text("1000"));
  ASSERT_TRUE(x_.press_key("Return"));

  const fs::path data = home_.home() / "Library" / "Application Support" / "net.vellora.app" / "settings.json";
  auto limit_in = [](const fs::path& file) {
    auto j = nlohmann::json::parse(read_file(file), nullptr, false);
    return j.is_object() && j.contains("memory_limit_mb") ? j["memory_limit_mb"].get<int>() : 0;
  };
  EXPECT_TRUE(eventually([&] { return limit_in(data) == 1000; })) << read_file(data) << log();
  EXPECT_TRUE(eventually([&] { return limit_in(home_.group() / "settings.json") == 1000; }))
      << read_file(home_.group() / "settings.json");
  std::this_thread::sleep_for(500ms);
  screenshot(w.id, "settings-saved");

  ASSERT_TRUE(app->signal(SIGTERM));
  auto status = app->wait_exit(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << log();
}

// Saving a text file of 10 MiB in the real window: the page answers at
// once after the save (its toast is drawn), undo reaches an edit made before
// the editor's window of lines moved (Ctrl+Z goes through the window's Edit
// menu), and the next file opens.
TEST_F(Desktop, ABigTextFileIsEditedUndoneAndSavedAndTheNextFileOpens) {
  TempDir served;
  std::string big;
  for (int i = 0; big.size() < 10 * 1048576 - 200; ++i)
    big += "line " + std::to_string(i) + " the quick brown fox jumps over the lazy dog\n";
  std::ofstream(served.path() / "big.txt", std::ios::binary) << big;
  std::ofstream(served.path() / "small.txt", std::ios::binary) << "small\n";
  ApachePeer dav;
  auto url = dav.start(served.path(), "alice", "s3cret-pw");
  ASSERT_TRUE(url.has_value()) << url.error();
  save_connection(*url, false);

  auto app = launch();
  WindowInfo w = wait_page_shown(*app);
  ASSERT_NE(w.id, 0u) << log();
  auto dark_in = [&](int x0, int y0, int x1, int y1) { return dark_in_window(w, x0, y0, x1, y1); };
  auto accent_at = [&](int x, int y) { return accent_pixel(w, x, y); };
  // Rows at y 132 and 156; in the preview the text's first line at y 138-152,
  // Save at (284, 553);
  // the toast's dark grey at the bottom centre.
  constexpr int kFirstRow = 132, kSecondRow = 156, kSaveX = 284, kButtonsY = 553;
  auto toast_shown = [&] { return dark_in(470, w.height - 40, 490, w.height - 30); };
  // The notice of a big file runs far to the right on the text's first line,
  // where the list behind the dialog shows nothing dark.
  auto notice_shown = [&] { return dark_in(340, 138, 560, 152); };

  ASSERT_TRUE(eventually([&] { return dark_in(42, 202, 110, 214); })) << log();
  ASSERT_TRUE(x_.focus(w.id));
  ASSERT_TRUE(x_.press_key("Tab"));
  ASSERT_TRUE(x_.press_key("Return"));
  ASSERT_TRUE(eventually([&] { return dark_in(269, kSecondRow - 6, 300, kSecondRow + 6); })) << log();
  ASSERT_TRUE(x_.click(500, kFirstRow));
  ASSERT_TRUE(eventually([&] { return accent_at(500, kFirstRow); })) << log();
  ASSERT_TRUE(x_.press_key("Return"));
  // "This file is 10.0 MB (…) — too large to preview, but you can edit…"
  ASSERT_TRUE(eventually([&] { return notice_shown(); }, 120s)) << log();
  screenshot(w.id, "big-preview");
  ASSERT_TRUE(x_.press_key("Tab"));
  ASSERT_TRUE(x_.press_key("Tab"));
  ASSERT_TRUE(x_.press_key("Return"));
  ASSERT_TRUE(eventually([&] { return accent_at(kSaveX, kButtonsY); })) << log();
  // "c" at the end; the window of lines moves to the top and back; Ctrl+Z
  // takes the "c" away; "d" is typed where it was.
  ASSERT_TRUE(x_.press_ctrl(w.id, "End"));
  ASSERT_TRUE(x_.type_text("c"));
  // At the end of the text the editor shows nothing below its last line; at
  // the top it is full of lines.
  auto at_end = [&] { return !dark_in(200, 500, 400, 515); };
  ASSERT_TRUE(eventually(at_end)) << log();
  ASSERT_TRUE(x_.press_ctrl(w.id, "Home"));
  ASSERT_TRUE(eventually([&] { return !at_end(); })) << log();
  screenshot(w.id, "big-top");
  ASSERT_TRUE(x_.press_ctrl(w.id, "z"));
  // The undo takes the editor back to the end, where the "c" was.
  ASSERT_TRUE(eventually(at_end)) << log();
  ASSERT_TRUE(x_.type_text("d"));
  screenshot(w.id, "big-edited");
  ASSERT_TRUE(x_.press_key("Tab"));
  ASSERT_TRUE(x_.press_key("Tab"));
  ASSERT_TRUE(x_.press_key("Return"));
  const fs::path file = served.path() / "big.txt";
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::file_size(file, ec) == big.size() + 1;
  }, 120s)) << fs::file_size(file) << " bytes, ending " << read_file(file).substr(big.size() - 10) << log();
  EXPECT_EQ(read_file(file), big + "d");
  // The page took the answer and draws its toast while it lasts.
  EXPECT_TRUE(eventually(toast_shown)) << log();
  screenshot(w.id, "big-saved");

  // The next file opens and shows its text.
  ASSERT_TRUE(x_.press_key("Escape"));
  ASSERT_TRUE(eventually([&] { return !accent_at(kSaveX, kButtonsY) && !notice_shown(); })) << log();
  ASSERT_TRUE(x_.press_key("Down"));
  ASSERT_TRUE(eventually([&] { return accent_at(500, kSecondRow); })) << log();
  ASSERT_TRUE(x_.press_key("Return"));
  ASSERT_TRUE(eventually([&] { return dark_in(145, 140, 156, 156) && !notice_shown(); })) << log();
  screenshot(w.id, "big-next-file");

  ASSERT_TRUE(app->signal(SIGTERM));
  auto status = app->wait_exit(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << log();
}

// At the smallest window the add grid scrolls, and its cut-off last row ends
// above the footer line's strip instead of running under the footer.
TEST_F(Desktop, AtTheSmallestWindowTheFooterIsDrawnOverNoTile) {
  auto app = launch();
  WindowInfo w = wait_page_shown(*app);
  ASSERT_NE(w.id, 0u) << log();
  ASSERT_TRUE(eventually([&] { return tile_pixel(w, 600, 123); })) << log();
  int bar = -1;
  ASSERT_TRUE(eventually([&] {
    w = window_of(*app).value_or(w);
    bar = page_top(w);
    return setup_done() && bar > 10 && w.min_height == 500 + bar;
  })) << log();
  ASSERT_TRUE(x_.resize(w.id, w.min_width, w.min_height));
  ASSERT_TRUE(eventually([&] {
    w = window_of(*app).value_or(w);
    return w.width == 760 && w.height == 500 + bar;
  })) << w.width << "x" << w.height;
  // The footer line's dimmed text, at the bottom of the window's present size.
  auto footer_text = [&] {
    auto all = x_.capture(w.id, w.width, w.height);
    if (all.size() != static_cast<std::size_t>(w.width) * w.height) return false;
    for (int y = w.height - 20; y < w.height - 4; ++y)
      for (int x = 205; x < 280; ++x)
        if (all[static_cast<std::size_t>(y) * w.width + x].r < 150) return true;
    return false;
  };
  // The page is painted at the new size once the sidebar is 190 px wide
  // (230 px at the first size: the content pane's grey shows at x 200) and
  // the footer line's text is at the new bottom.
  ASSERT_TRUE(eventually([&] {
    const Rgb p = pixel_at(w, 200, bar + 200);
    return std::abs(p.r - 0xf5) < 3 && std::abs(p.g - 0xf5) < 3 && std::abs(p.b - 0xf7) < 3 &&
           tile_pixel(w, 300, bar + 100) && footer_text();
  })) << log();
  // The footer line's strip right of its text (whose soft edges come near
  // the tiles' grey), under the left column: no tile grey.
  auto tile_in_strip = [&] {
    auto all = x_.capture(w.id, w.width, w.height);
    if (all.size() != static_cast<std::size_t>(w.width) * w.height) return true;
    for (int y = w.height - 22; y < w.height; ++y)
      for (int x = 290; x < 450; ++x) {
        const Rgb& p = all[static_cast<std::size_t>(y) * w.width + x];
        if (std::abs(p.r - 0xe9) < 4 && std::abs(p.g - 0xe9) < 4 && std::abs(p.b - 0xeb) < 4) return true;
      }
    return false;
  };
  EXPECT_FALSE(tile_in_strip());
  screenshot(w.id, "smallest-grid");

  ASSERT_TRUE(app->signal(SIGTERM));
  auto status = app->wait_exit(60s);
  ASSERT_TRUE(status.has_value());
}

TEST_F(Desktop, AContextThatFailsEndsWithStatus101AndNoWindow) {
  auto bad = run(VELLORA_BAD_CONTEXT_PROGRAM, {}, home_.env(), home_.dir.path() / "vellora.log");
  auto status = bad->wait_exit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 101);
  EXPECT_NE(log().find("context failed while being created"), std::string::npos) << log();
  EXPECT_EQ(x_.find(bad->pid(), kTitle), std::nullopt);
}

TEST_F(Desktop, NoDisplayIsALaunchFailure) {
  auto env = home_.env();
  std::erase_if(env, [](const std::string& e) {
    return e.rfind("DISPLAY=", 0) == 0 || e.rfind("WAYLAND_DISPLAY=", 0) == 0;
  });
  auto app = run(VELLORA_PROGRAM, {}, env, home_.dir.path() / "vellora.log");
  auto status = app->wait_exit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 101);
  EXPECT_NE(log().find("error building app: cannot open the display"), std::string::npos) << log();
}

// Task commands answer on worker threads while the page's reply objects belong
// to the main thread: hundreds of calls at once are each answered, and every
// reply is let go on the main thread (a Debug build ends the program at once
// when one is not).
TEST_F(Desktop, HundredsOfTaskCommandsAtOnceAreEachAnsweredOnTheMainThread) {
  auto app = run(VELLORA_BRIDGE_LOAD_PROGRAM, {}, home_.env(), home_.dir.path() / "vellora.log");
  auto line = app->wait_for_line("answers: ", 300s);
  ASSERT_TRUE(line.has_value()) << line.error();
  const auto answers = nlohmann::json::parse(line->substr(std::string("answers: ").size()));
  const nlohmann::json expected = {
      {"account_status answered", 600},
      {"browse refused: \"connection not found\"", 600},
      {"browse refused: \"invalid args `id` for command `browse`: command browse missing required key id\"", 600},
  };
  EXPECT_EQ(answers.value("answers", nlohmann::json()), expected) << log();

  ASSERT_TRUE(app->signal(SIGTERM));
  auto status = app->wait_exit(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << log();
}

// The file browser as a person uses it from the keyboard: the connection,
// the folder, the preview, the editor on a file with CRLF line breaks, the
// download and a delete, each checked at the server or on the disk.
TEST_F(Desktop, TheFileBrowserEditsDownloadsAndDeletesFromTheKeyboard) {
  TempDir served;
  fs::create_directories(served.path() / "docs");
  std::ofstream(served.path() / "docs" / "notes.txt", std::ios::binary) << "a\r\nb\r\n";
  std::ofstream(served.path() / "docs" / "old.txt", std::ios::binary) << "old\n";
  ApachePeer dav;
  auto url = dav.start(served.path(), "alice", "s3cret-pw");
  ASSERT_TRUE(url.has_value()) << url.error();
  save_connection(*url, false);
  // No Downloads folder yet: the download makes it.

  auto app = launch();
  WindowInfo w = wait_page_shown(*app);
  ASSERT_NE(w.id, 0u) << log();
  auto requested = [&](const std::string& line) {
    return dav.access_log().find(line) != std::string::npos;
  };
  // What the page shows, read from its pixels. The window sits at the
  // screen's origin (no window manager) and the page below the 25 px menu
  // bar: the sidebar's first connection at y 208, the list's rows at y 132,
  // 156, ..., the names from x 269.
  auto dark_in = [&](int x0, int y0, int x1, int y1) { return dark_in_window(w, x0, y0, x1, y1); };
  auto accent_at = [&](int x, int y) { return accent_pixel(w, x, y); };
  constexpr int kFirstRow = 132, kSecondRow = 156;
  auto name_shown = [&](int row_y) { return dark_in(269, row_y - 6, 300, row_y + 6); };

  // The connection is the first stop of the page once the sidebar lists it:
  // Tab reaches it, Return opens its browser view at the root.
  ASSERT_TRUE(eventually([&] { return dark_in(42, 202, 110, 214); })) << log();
  ASSERT_TRUE(x_.focus(w.id));
  ASSERT_TRUE(x_.press_key("Tab"));
  ASSERT_TRUE(x_.press_key("Return"));
  EXPECT_TRUE(eventually([&] { return x_.find(app->pid(), "Vellora - Team Files").has_value(); }))
      << log();
  ASSERT_TRUE(eventually([&] { return requested("PROPFIND /dav/ 207") && name_shown(kFirstRow); }))
      << dav.access_log() << log();
  screenshot(w.id, "files-root");

  // A click on `docs` selects it and gives the list the focus.
  ASSERT_TRUE(x_.click(500, kFirstRow));
  ASSERT_TRUE(eventually([&] { return accent_at(500, kFirstRow); })) << log();

  // Return opens the folder; once both files are listed the focus is on the
  // first, notes.txt.
  ASSERT_TRUE(x_.press_key("Return"));
  ASSERT_TRUE(eventually([&] {
    return requested("PROPFIND /dav/docs 207") && name_shown(kSecondRow) && accent_at(500, kFirstRow) &&
           !accent_at(500, kSecondRow);
  })) << dav.access_log() << log();
  screenshot(w.id, "files-docs");

  // Return opens the preview with the focus on its close button. The Edit
  // button is offered with the text: its second line, "b", is drawn.
  ASSERT_TRUE(x_.press_key("Return"));
  ASSERT_TRUE(eventually([&] { return dark_in(145, 157, 156, 169); })) << log();
  screenshot(w.id, "files-preview");

  // Tab past the text to Edit; in the editor the caret goes to the end, a
  // line is typed, and Tab past "Close editor" reaches Save.
  ASSERT_TRUE(x_.press_key("Tab"));
  ASSERT_TRUE(x_.press_key("Tab"));
  ASSERT_TRUE(x_.press_key("Return"));
  constexpr int kSaveX = 284, kButtonsY = 553;  // the Save button, shown with the editor
  ASSERT_TRUE(eventually([&] { return accent_at(kSaveX, kButtonsY); })) << log();
  ASSERT_TRUE(x_.press_ctrl(w.id, "End"));
  ASSERT_TRUE(x_.type_text("c"));
  ASSERT_TRUE(x_.press_key("Return"));
  ASSERT_TRUE(eventually([&] { return dark_in(145, 171, 156, 183); })) << log();  // the third line
  screenshot(w.id, "files-edited");
  ASSERT_TRUE(x_.press_key("Tab"));
  ASSERT_TRUE(x_.press_key("Tab"));
  ASSERT_TRUE(x_.press_key("Return"));
  const fs::path notes = served.path() / "docs" / "notes.txt";
  ASSERT_TRUE(eventually([&] { return read_file(notes) == "a\r\nb\r\nc\r\n"; })) << read_file(notes);
  // The page has its answer once the editor, and Save with it, is gone.
  ASSERT_TRUE(eventually([&] { return !accent_at(kSaveX, kButtonsY); })) << log();
  screenshot(w.id, "files-saved");

  // Saving hides the Save button and gives the focus to Edit; Download is next.
  ASSERT_TRUE(x_.press_key("Tab"));
  ASSERT_TRUE(x_.press_key("Return"));
  const fs::path downloaded = home_.home() / "Downloads" / "notes.txt";
  EXPECT_TRUE(eventually([&] { return read_file(downloaded) == "a\r\nb\r\nc\r\n"; }))
      << read_file(downloaded) << log();
  screenshot(w.id, "files-downloaded");

  // Escape closes the dialog and gives the focus back to notes.txt; the
  // arrow moves it to old.txt and Delete asks. The question opens on
  // Cancel: Return there keeps the file; Tab to "Delete" and Return deletes.
  ASSERT_TRUE(x_.press_key("Escape"));
  ASSERT_TRUE(eventually([&] { return !dark_in(145, 157, 156, 169); })) << log();
  ASSERT_TRUE(x_.press_key("Down"));
  ASSERT_TRUE(eventually([&] { return accent_at(500, kSecondRow) && !accent_at(500, kFirstRow); }))
      << log();
  ASSERT_TRUE(x_.press_key("Delete"));
  // The question's "Delete" button, red: a destructive answer.
  ASSERT_TRUE(eventually([&] { return danger_pixel(w, 625, 346); })) << log();
  screenshot(w.id, "files-ask-delete");
  ASSERT_TRUE(x_.press_key("Return"));
  ASSERT_TRUE(eventually([&] { return !danger_pixel(w, 625, 346); })) << log();
  // The focus is back on old.txt, still selected, which is kept.
  ASSERT_TRUE(eventually([&] { return accent_at(500, kSecondRow); })) << log();
  EXPECT_TRUE(fs::exists(served.path() / "docs" / "old.txt"));
  ASSERT_TRUE(x_.press_key("Delete"));
  ASSERT_TRUE(eventually([&] { return danger_pixel(w, 625, 346); })) << log();
  ASSERT_TRUE(x_.press_key("Tab"));
  ASSERT_TRUE(x_.press_key("Return"));
  EXPECT_TRUE(eventually([&] { return !fs::exists(served.path() / "docs" / "old.txt"); }))
      << dav.access_log() << log();
  // Apache logs a request after answering it, so the line may come later.
  EXPECT_TRUE(eventually([&] { return requested("DELETE /dav/docs/old.txt 204"); })) << dav.access_log();
  EXPECT_EQ(read_file(notes), "a\r\nb\r\nc\r\n");
  screenshot(w.id, "files-deleted");

  ASSERT_TRUE(app->signal(SIGTERM));
  auto status = app->wait_exit(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << log();
}

// ---- drag and drop with other programs ----

// The real program with the browser of a saved WebDAV connection open at its
// root, and the small drag source and XDS target of the drag-and-drop tests
// beside it on the screen (the window takes x 0 to 960, the screen is 1280
// wide). The root lists the folder `docs` in its first row and the file
// report.bin in its second.
class DesktopDragDrop : public Desktop {
 protected:
  static constexpr int kDocsRow = 132, kReportRow = 156, kRowX = 500;

  void SetUp() override {
    Desktop::SetUp();
    fs::create_directories(served_.path() / "docs" / "sub");
    write_file(served_.path() / "docs" / "readme.txt", "read me\n");
    write_file(served_.path() / "docs" / "sub" / "deep.bin", pattern(70'000));
    write_file(served_.path() / "report.bin", pattern(300'000));
    auto url = dav_.start(served_.path(), "alice", "s3cret-pw");
    ASSERT_TRUE(url.has_value()) << url.error();
    save_connection(*url, false);

    app_ = launch();
    w_ = wait_page_shown(*app_);
    ASSERT_NE(w_.id, 0u) << log();
    // The sidebar's connection is the first stop of the page: Tab, Return.
    ASSERT_TRUE(eventually([&] { return dark_in(42, 202, 110, 214); })) << log();
    ASSERT_TRUE(x_.focus(w_.id));
    ASSERT_TRUE(x_.press_key("Tab"));
    ASSERT_TRUE(x_.press_key("Return"));
    ASSERT_TRUE(eventually([&] {
      return requested("PROPFIND /dav/ 207") && name_shown(kDocsRow) && name_shown(kReportRow);
    })) << dav_.access_log() << log();
  }
  void TearDown() override {
    if (!app_) return;
    ASSERT_TRUE(app_->signal(SIGTERM));
    auto status = app_->wait_exit(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << log();
  }

  // One of the small GTK programs, on this display.
  void start_peer(ChildProcess& p, std::vector<std::string> argv) {
    auto env = home_.env();
    env.push_back("GDK_BACKEND=x11");
    auto up = p.spawn(argv, {.env = env, .inherit_env = false});
    ASSERT_TRUE(up) << up.error();
    auto ready = p.wait_for_line("READY", 30s);
    ASSERT_TRUE(ready) << ready.error();
    std::this_thread::sleep_for(500ms);
  }

  bool requested(const std::string& line) const {
    return dav_.access_log().find(line) != std::string::npos;
  }
  // Whether a dark pixel, such as text, is in the window's rectangle.
  bool dark_in(int x0, int y0, int x1, int y1) {
    auto all = x_.capture(w_.id, w_.width, w_.height);
    if (all.size() != static_cast<std::size_t>(w_.width) * w_.height) return false;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        const Rgb& p = all[static_cast<std::size_t>(y) * w_.width + x];
        if (p.r < 100 && p.g < 100 && p.b < 100) return true;
      }
    return false;
  }
  bool name_shown(int row_y) { return dark_in(269, row_y - 6, 300, row_y + 6); }
  void shot(const std::string& name) {
    screenshot(w_.id, name);
    const std::string cmd =
        "import -window root '" + std::string(DESKTOP_SHOT_DIR) + "/" + name + "-screen.png' 2>/dev/null";
    (void)std::system(cmd.c_str());
  }

  TempDir served_;
  ApachePeer dav_;
  std::unique_ptr<ChildProcess> app_;
  WindowInfo w_;
};

// A file and a folder dragged from another program onto the `docs` row are
// uploaded into docs/ whole, the folder with its tree.
TEST_F(DesktopDragDrop, AFileAndAFolderDroppedOnAFolderRowAreUploadedIntoIt) {
  const fs::path local = home_.dir.path() / "local";
  fs::create_directories(local / "Photos" / "trip");
  write_file(local / "notes.txt", "dropped notes\n");
  write_file(local / "Photos" / "cover.jpg", pattern(120'000));
  write_file(local / "Photos" / "trip" / "day1.txt", "day one\n");
  ChildProcess source;
  start_peer(source, {URI_SOURCE_PROGRAM, "1000", "0", (local / "notes.txt").string(),
                      (local / "Photos").string()});
  shot("drop-before");

  ASSERT_TRUE(x_.drag(1100, 75, kRowX, kDocsRow));
  const fs::path docs = served_.path() / "docs";
  EXPECT_TRUE(eventually(
      [&] {
        return read_file(docs / "notes.txt") == "dropped notes\n" &&
               read_file(docs / "Photos" / "trip" / "day1.txt") == "day one\n" &&
               read_file(docs / "Photos" / "cover.jpg") == pattern(120'000);
      },
      90s))
      << dav_.access_log() << log();
  EXPECT_EQ(tree_of(docs), (std::set<std::string>{"readme.txt", "sub/", "sub/deep.bin", "notes.txt",
                                                  "Photos/", "Photos/cover.jpg", "Photos/trip/",
                                                  "Photos/trip/day1.txt"}));
  // Nothing went to the root, where the list is.
  EXPECT_FALSE(fs::exists(served_.path() / "notes.txt"));
  EXPECT_FALSE(fs::exists(served_.path() / "Photos"));
  std::this_thread::sleep_for(1s);  // the toast and the list read again
  shot("drop-uploaded");
}

// A file row and then a folder row dragged onto an XDS target are written
// whole where the target names them.
TEST_F(DesktopDragDrop, RowsDraggedOntoAnXdsTargetArriveWhole) {
  const fs::path desk = home_.dir.path() / "desk";
  fs::create_directories(desk);
  ChildProcess target;
  start_peer(target, {XDS_TARGET_PROGRAM, desk.string(), "1000", "400"});

  ASSERT_TRUE(x_.drag(kRowX, kReportRow, 1100, 520));
  auto file = target.wait_for_line("XDS ", 90s);
  shot("drag-out-file");
  ASSERT_TRUE(file) << file.error() << "\n" << log();
  EXPECT_EQ(*file, "XDS S " + (desk / "report.bin").string());
  EXPECT_EQ(read_file(desk / "report.bin"), pattern(300'000));

  // The page takes no drop for 400 ms after its own drag; a person is slower.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(x_.drag(kRowX, kDocsRow, 1100, 520));
  auto folder = target.wait_for_line(
      [](std::string_view line) { return line.starts_with("XDS ") && line.ends_with("/docs"); }, 90s);
  shot("drag-out-folder");
  ASSERT_TRUE(folder) << folder.error() << "\n" << log();
  EXPECT_EQ(*folder, "XDS S " + (desk / "docs").string());
  EXPECT_EQ(tree_of(desk), (std::set<std::string>{"report.bin", "docs/", "docs/readme.txt", "docs/sub/",
                                                  "docs/sub/deep.bin"}));
  EXPECT_EQ(read_file(desk / "docs" / "sub" / "deep.bin"), pattern(70'000));
  EXPECT_EQ(read_file(desk / "docs" / "readme.txt"), "read me\n");
}

// ---- the embedded page ----

TEST(EmbeddedPage, EveryFileIsServedCompressedUnderThePolicy) {
  const auto& assets = ui::embedded_assets();
  auto listed = assets.list();
  std::vector<std::string> keys;
  for (const auto& [key, stored] : listed) keys.push_back(key);
  for (const char* key : {"/index.html", "/app.js", "/styles.css"}) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
  }
  for (const auto& [key, stored] : listed) {
    auto bytes = assets.get(key);
    ASSERT_TRUE(bytes.has_value()) << key;
    EXPECT_EQ(*bytes, read_file(fs::path(UI_SOURCE_DIR) / key.substr(1))) << key;
    EXPECT_FALSE(stored.empty());
  }
  auto context = app_context::generate_context(assets);
  ASSERT_TRUE(context.has_value());
  auto page = app_context::serve(*context, "/index.html");
  ASSERT_TRUE(page.has_value());
  const std::string app_js_hash =
      app_context::script_hash(read_file(fs::path(UI_SOURCE_DIR) / "app.js"));
  EXPECT_EQ(page->content_security_policy,
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "script-src 'self' " + app_js_hash + "; connect-src 'self'");
  // The pictures: PNG width, height, bit depth and colour type from the header.
  auto png = [&](const std::string& key) {
    auto bytes = assets.get(key).value_or(std::string());
    if (bytes.size() < 26 || bytes.compare(1, 3, "PNG") != 0) return std::string("not a PNG");
    auto be32 = [&](std::size_t at) {
      std::uint32_t v = 0;
      for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
      return v;
    };
    return std::to_string(be32(16)) + "x" + std::to_string(be32(20)) + " depth " +
           std::to_string(static_cast<unsigned char>(bytes[24])) + " type " +
           std::to_string(static_cast<unsigned char>(bytes[25]));
  };
  EXPECT_EQ(png("/icons/logo.png"), "1254x1254 depth 8 type 6");
  EXPECT_EQ(png("/icons/logo-side.png"), "440x431 depth 8 type 6");
  for (const char* name : {"s3", "backblaze", "webdav", "openstack", "ftp", "pcloud", "dropbox",
                           "gdrive", "onedrive", "box", "mega"})
    EXPECT_EQ(png(std::string("/icons/") + name + ".png"), "32x32 depth 8 type 6") << name;
  EXPECT_FALSE(assets.get("/Index.html").has_value());
  EXPECT_FALSE(assets.get("/icons/none.png").has_value());
  EXPECT_FALSE(assets.get("").has_value());
}

}  // namespace
}  // namespace vellora::test
