// One bound for the whole chain, on a real mount: an apache2 mod_dav drive
// behind the fault proxy, served by vellora-files. A thousand cold opens
// held at the origin wait for their turn instead of failing, the host's
// threads and the origin's held requests stay within the bound, and other
// programs (cat of another cold file, mkdir, touch, a change pass) are
// answered meanwhile; a program interrupted while it waits is let go.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/call_bound.h"
#include "platform/fuse/calls.h"
#include "src/mount/domains.h"
#include "src/mount/mount.h"
#include "support/apache_peer.h"
#include "support/files_drive.h"
#include "support/fuse_check.h"
#include "support/proxy_peer.h"
#include "support/child_process.h"
#include "support/process_threads.h"
#include "support/temp_env.h"

namespace vellora::test {
namespace {

namespace fs = std::filesystem;
using platform::fp::kCallBound;
using platform::fp::fuse::kContentCalls;
using platform::fp::fuse::kProgramContentCalls;

constexpr int kHeld = 1000;
constexpr const char* kDriveId = "dav-bound";

class Bound : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!fuse_usable(&why)) GTEST_SKIP() << "FUSE is missing on this machine: " << why;
    fs::create_directories(served / "held");
    fs::create_directories(served / "Docs");
    for (int i = 0; i <= kHeld; ++i) write_file(served / "held" / name(i), "held " + std::to_string(i));
    write_file(served / "b.txt", "bravo!");
    write_file(served / "hello.txt", "hello");
    auto url = apache.start(served, "alice", "s3cret");
    ASSERT_TRUE(url) << url.error();
    auto port = proxy.start(apache.port());
    ASSERT_TRUE(port) << port.error();
    Connection c;
    c.id = kDriveId;
    c.name = "Slow Files";
    c.type = ConnType::Webdav;
    c.endpoint = "http://127.0.0.1:" + std::to_string(*port) + ApachePeer::kPath;
    c.access_key = "alice";
    drive.mount(c, "s3cret");
    drive.start(VELLORA_FILES_BIN, home.dir.path() / "files.log");
  }
  void TearDown() override {
    proxy.release();
    drive.stop();
  }

  static std::string name(int i) { return "h" + std::to_string(i) + ".txt"; }
  fs::path at(const std::string& rel) const { return drive.folder / rel; }
  std::string host_log() const { return drive.files ? drive.files->log_tail() : std::string(); }

  IsolatedHome home;
  const fs::path served = home.dir.path() / "served";
  ApachePeer apache;
  FaultProxyPeer proxy;
  FilesDrive drive;
};

TEST_F(Bound, AThousandOpensHeldAtASlowOriginWaitAndLeaveTheRestAnswering) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  // The folder is listed before the origin turns slow.
  ASSERT_TRUE(until([&] {
    std::error_code ec;
    return fs::exists(at("held/" + name(kHeld - 1)), ec);
  })) << host_log();
  proxy.hold("GET", "/held/");

  std::atomic<int> answered{0};
  std::vector<int> errs(kHeld, -1);
  std::vector<std::string> got(kHeld);
  std::vector<std::atomic<pid_t>> tids(kHeld);
  std::vector<std::thread> openers;
  for (int i = 0; i < kHeld; ++i)
    openers.emplace_back([&, i] {
      tids[i] = ::gettid();
      const int fd = ::open(at("held/" + name(i)).c_str(), O_RDONLY);
      errs[i] = fd < 0 ? errno : 0;
      if (fd >= 0) {
        char buf[64];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) got[i].assign(buf, static_cast<std::size_t>(n));
        ::close(fd);
      }
      ++answered;
    });
  auto release = [&] {
    proxy.release();
    for (auto& t : openers)
      if (t.joinable()) t.join();
  };
  // Every opener waits in its open, and this program's share of the slots
  // is held at the origin.
  auto in_open = [&](pid_t tid) {
    return tid > 0 && read_file("/proc/self/task/" + std::to_string(tid) + "/syscall")
                          .starts_with(std::to_string(SYS_openat) + " ");
  };
  const bool held = until([&] {
    if (answered > 0) return true;
    return proxy.count("HELD GET") >= kProgramContentCalls &&
           std::all_of(tids.begin(), tids.end(), [&](const auto& t) { return in_open(t.load()); });
  });
  EXPECT_TRUE(held) << proxy.count("HELD GET");
  EXPECT_EQ(answered.load(), 0) << "opens were answered while the origin held them (errno "
                                << *std::max_element(errs.begin(), errs.end()) << ")\n"
                                << host_log();
  if (!held || answered > 0) return release();
  // The host: the presenter's workers and the extension's threads within the
  // bound, not one or two per open.
  const long threads = threads_of(drive.files->pid());
  EXPECT_LE(threads, static_cast<long>(2 * kCallBound + 32)) << "threads of vellora-files";

  // Other programs meanwhile, each to its end (the limit only turns a hang
  // into a failure).
  constexpr auto kRunLimit = std::chrono::seconds(120);
  const fs::path out = home.dir.path() / "out";
  EXPECT_EQ(run_program({"cat", at("b.txt").string()}, {.log = out}, kRunLimit), 0) << host_log();
  EXPECT_EQ(read_file(out), "bravo!");
  EXPECT_EQ(run_program({"mkdir", at("Docs/made").string()}, {}, kRunLimit), 0) << host_log();
  EXPECT_EQ(run_program({"touch", at("Docs/touched.txt").string(), at("hello.txt").string()}, {}, kRunLimit), 0)
      << host_log();
  // A change behind the drive shows through the host's change pass.
  std::error_code ec;
  (void)fs::directory_iterator(at("Docs"), ec);
  write_file(served / "Docs" / "late.txt", "late");
  // The application's periodic signal, sent now.
  finder::signal_working_set(kDriveId);
  EXPECT_TRUE(until([&] {
    std::error_code e;
    return fs::exists(at("Docs/late.txt"), e);
  })) << host_log();
  EXPECT_TRUE(fs::is_directory(served / "Docs" / "made"));

  // One more open of this program waits in line; a signal ends it.
  {
    static std::once_flag once;
    std::call_once(once, [] {
      struct sigaction sa {};
      sa.sa_handler = [](int) {};
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = 0;  // no SA_RESTART: the call must come back
      ::sigaction(SIGUSR1, &sa, nullptr);
    });
    std::atomic<bool> done{false};
    std::atomic<int> err{0};
    std::thread waiting([&] {
      const int fd = ::open(at("held/" + name(kHeld)).c_str(), O_RDONLY);
      err = fd < 0 ? errno : 0;
      if (fd >= 0) ::close(fd);
      done = true;
    });
    // Nothing shows that it waits but the time it has been given; signals
    // are sent until it ends, which a waiting call does at the first.
    const bool ended = until([&] {
      ::pthread_kill(waiting.native_handle(), SIGUSR1);
      return done.load();
    });
    if (!ended) release();
    waiting.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(err.load(), EINTR);
  }
  // The origin never held more of them than the lane has slots.
  EXPECT_LE(proxy.count("HELD GET"), kContentCalls);

  release();
  for (int i = 0; i < kHeld; ++i) {
    ASSERT_EQ(errs[i], 0) << name(i) << ": " << std::strerror(errs[i]) << "\n" << host_log();
    ASSERT_EQ(got[i], "held " + std::to_string(i)) << name(i);
  }
}

}  // namespace
}  // namespace vellora::test
