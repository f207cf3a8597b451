// Drag and drop between windows on a private X server, moved by XTest as a
// person would: files and a folder from a GTK drag source dropped onto the
// desktop layer's window reach its page as a drop event with their local
// paths and the position in device pixels (at a scale of 2), and a row
// dragged out of that window onto an XDS target arrives in the target's
// folder whole, downloaded from Apache.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "support/apache_peer.h"
#include "support/child_process.h"
#include "support/temp_env.h"
#include "support/xvfb_peer.h"

// After the test headers: Xlib's macros (None, Status) clash with them.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace vellora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string display_name;

class XSession : public ::testing::Environment {
 public:
  void SetUp() override {
    auto display = x_.start();
    ASSERT_TRUE(display) << display.error();
    display_name = *display;
  }
  void TearDown() override { x_.stop(); }

 private:
  XvfbPeer x_;
};
::testing::Environment* const session = ::testing::AddGlobalTestEnvironment(new XSession);

// The pointer, moved and pressed through XTest.
class Pointer {
 public:
  Pointer() : d_(XOpenDisplay(display_name.c_str())) {}
  ~Pointer() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  void move(int x, int y) {
    XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
    XFlush(d_);
    std::this_thread::sleep_for(30ms);
  }
  void button(bool down) {
    XTestFakeButtonEvent(d_, 1, down ? True : False, CurrentTime);
    XFlush(d_);
    std::this_thread::sleep_for(100ms);
  }
  // Presses at from, moves to `to` in small steps, releases there.
  void drag(int fx, int fy, int tx, int ty) {
    move(fx, fy);
    button(true);
    const int steps = 40;
    for (int i = 1; i <= steps; ++i) move(fx + (tx - fx) * i / steps, fy + (ty - fy) * i / steps);
    // A few wiggles at the end, so the target sees motion over itself.
    move(tx + 1, ty);
    move(tx, ty);
    std::this_thread::sleep_for(300ms);
    button(false);
  }

 private:
  Display* d_;
};

std::vector<std::string> x_env(std::vector<std::string> extra = {}) {
  extra.push_back("DISPLAY=" + display_name);
  extra.push_back("WAYLAND_DISPLAY");
  extra.push_back("NO_AT_BRIDGE=1");
  extra.push_back("GDK_BACKEND=x11");
  return extra;
}

void screenshot(const std::string& name) {
  const std::string cmd = "DISPLAY=" + display_name + " import -window root '" +
                          std::string(DRAGDROP_SHOT_DIR) + "/" + name + ".png' 2>/dev/null";
  (void)std::system(cmd.c_str());
}

class DragDrop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pointer_.ok());
    share_ = dir_.path() / "share";
    fs::create_directories(share_ / "photos" / "sub");
    test::write_file(share_ / "photos" / "a.txt", "alpha");
    test::write_file(share_ / "photos" / "sub" / "b.txt", "bravo");
    dav_.hand_over(share_);
    auto url = dav_.start(share_, "", "");
    ASSERT_TRUE(url) << url.error();
    url_ = *url;
    home_ = dir_.path() / "home";
    fs::create_directories(home_);
  }

  // The harness at the top left corner, at a scale of 2: 600 x 400 device
  // pixels, its row the upper half.
  void start_harness() {
    auto up = harness_.spawn({HARNESS_PROGRAM, url_, "photos", "/photos", "1"},
                             {.env = x_env({"HOME=" + home_.string(), "GDK_SCALE=2",
                                            "XDG_RUNTIME_DIR=" + home_.string(),
                                            "TMPDIR=" + dir_.path().string()})});
    ASSERT_TRUE(up) << up.error();
    auto ready = harness_.wait_for_line("EVENT {\"event\":\"ready\"", 60s);
    ASSERT_TRUE(ready) << ready.error();
    std::this_thread::sleep_for(500ms);
  }

  TempDir dir_;
  fs::path share_;
  fs::path home_;
  ApachePeer dav_;
  std::string url_;
  Pointer pointer_;
  ChildProcess harness_;
};

TEST_F(DragDrop, FilesFromAnotherProgramReachThePageWithPathsAndDevicePixels) {
  const fs::path file = dir_.path() / "notes.txt";
  const fs::path folder = dir_.path() / "Photos";
  test::write_file(file, "n");
  fs::create_directories(folder);
  start_harness();
  ChildProcess source;
  auto up = source.spawn({URI_SOURCE_PROGRAM, "800", "0", file.string(), folder.string()},
                         {.env = x_env()});
  ASSERT_TRUE(up) << up.error();
  ASSERT_TRUE(source.wait_for_line("READY", 30s));
  std::this_thread::sleep_for(500ms);

  // Dropped at (300, 300) of the screen: page point (150, 150) at scale 2.
  pointer_.drag(900, 75, 300, 300);
  auto drop = harness_.wait_for_line("EVENT {\"event\":\"vellora://drag-drop\"", 20s);
  screenshot("drop_in");
  ASSERT_TRUE(drop) << drop.error() << "\n" << harness_.log_tail();
  EXPECT_NE(drop->find("\"paths\":[\"" + file.string() + "\",\"" + folder.string() + "\"]"),
            std::string::npos)
      << *drop;
  EXPECT_NE(drop->find("\"position\":{\"x\":300,\"y\":300}"), std::string::npos) << *drop;
  EXPECT_TRUE(harness_.wait_for_line("EVENT {\"event\":\"vellora://drag-over\"", 1s));
}

TEST_F(DragDrop, ARowDraggedOntoAnXdsTargetArrivesWhole) {
  start_harness();
  const fs::path desk = dir_.path() / "desk";
  fs::create_directories(desk);
  ChildProcess target;
  auto up = target.spawn({XDS_TARGET_PROGRAM, desk.string(), "800", "400"}, {.env = x_env()});
  ASSERT_TRUE(up) << up.error();
  ASSERT_TRUE(target.wait_for_line("READY", 30s));
  std::this_thread::sleep_for(500ms);

  pointer_.drag(100, 50, 950, 520);
  auto started = harness_.wait_for_line("DRAG ", 20s);
  ASSERT_TRUE(started) << started.error() << "\n" << harness_.log_tail();
  EXPECT_EQ(*started, "DRAG ok");
  auto written = target.wait_for_line("XDS ", 60s);
  screenshot("drag_out");
  ASSERT_TRUE(written) << written.error() << "\n" << harness_.log_tail();
  EXPECT_EQ(*written, "XDS S " + (desk / "photos").string());
  EXPECT_EQ(tree_of(desk), (std::set<std::string>{"photos/", "photos/a.txt", "photos/sub/",
                                                   "photos/sub/b.txt"}));
  EXPECT_EQ(test::read_file(desk / "photos" / "sub" / "b.txt"), "bravo");
}

}  // namespace
}  // namespace vellora::test
