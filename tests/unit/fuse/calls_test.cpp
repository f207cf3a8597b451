// Calls that wait for the extension never hold a FUSE thread: more held
// fetches than the loop has threads leave listings, reads and statfs
// answering; a signal to a program held in an open or a listing answers
// EINTR at once and cancels what it waited for; a call is answered once,
// whoever comes first.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "platform/fuse/calls.h"
#include "support/presented_drive.h"

namespace vellora::test {
namespace {

using platform::fp::fuse::Call;
using platform::fp::fuse::Workers;

TEST(FuseCall, AnsweredOnceByWhoeverComesFirst) {
  std::vector<int> sent;
  {
    Call call([&](int e) { sent.push_back(e); });
    EXPECT_TRUE(call.answer([&] { sent.push_back(0); }));
    call.abort(EINTR);  // too late: already answered
    EXPECT_FALSE(call.answer([&] { sent.push_back(1); }));
    EXPECT_TRUE(call.token().stop_requested());
  }
  EXPECT_EQ(sent, std::vector<int>{0});
  Call call([&](int e) { sent.push_back(e); });
  call.abort(EINTR);
  EXPECT_FALSE(call.answer([&] { sent.push_back(2); }));
  EXPECT_EQ(sent, (std::vector<int>{0, EINTR}));
}

TEST(FuseCall, AStoppedWaitReturnsAndCancelsTheProgress) {
  auto progress = std::make_shared<platform::fp::Progress>(1);
  std::stop_source stop;
  std::thread stopper([&] {
    // Before or during the wait below: the progress is cancelled either way.
    stop.request_stop();
  });
  auto got = platform::fp::fuse::ask<int>(stop.get_token(), [&](auto) { return progress; });
  stopper.join();
  EXPECT_FALSE(got);
  EXPECT_TRUE(progress->cancelled());
}

TEST(FuseWorkers, GrowWithTheJobsThatWait) {
  Workers workers(2);
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0, done = 0;
  bool go = false;
  for (int i = 0; i < 24; ++i)
    ASSERT_TRUE(workers.post([&] {
      std::unique_lock lock(mu);
      ++waiting;
      cv.notify_all();
      cv.wait(lock, [&] { return go; });
      ++done;
      cv.notify_all();
    }));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return waiting == 24; }));
    EXPECT_GE(workers.threads(), 24u);
    go = true;
    cv.notify_all();
    // The jobs use this frame: they end before it does.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return done == 24; }));
  }
}

// A pool at its bound refuses the next job (the call is answered EAGAIN)
// until a thread is free again; a thread that cannot be started is a
// refusal too, never an exception out of a FUSE callback.
TEST(FuseWorkers, AtTheirBoundRefuseTheNextJob) {
  Workers workers(0, 3);
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0, done = 0;
  bool go = false;
  auto job = [&] {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
    ++done;
    cv.notify_all();
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(workers.post(job));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return waiting == 3; }));
  EXPECT_FALSE(workers.post([] {}));
  EXPECT_EQ(workers.threads(), 3u);
  go = true;
  cv.notify_all();
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return done == 3; }));
  lock.unlock();
  // A thread is free again (idle, or ended and room for a new one) once
  // the jobs have returned, a moment after they said they were done.
  std::atomic<bool> ran{false};
  EXPECT_TRUE(until([&] { return workers.post([&] { ran = true; }); }));
  EXPECT_TRUE(until([&] { return ran.load(); }));
}

TEST(FuseWorkers, AThreadThatCannotStartIsARefusal) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // No more threads for this child: a user's process limit of none, which
    // root would not be held to.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(2);
    Workers workers(0, 8);
    ::_exit(workers.post([] {}) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Presented, MoreHeldFetchesThanThreadsLeaveEverythingElseAnswering) {
  constexpr int kHeld = 17;  // one more than the loop's threads
  for (int i = 0; i < kHeld; ++i) {
    const std::string id = "h" + std::to_string(i);
    ext->put_file(id, "docs", id + ".txt", "held " + std::to_string(i));
    ext->hold_fetch_of(id);
  }
  std::vector<std::string> got(kHeld);
  std::vector<std::thread> readers;
  for (int i = 0; i < kHeld; ++i)
    readers.emplace_back([&, i] { got[i] = test::read_file(at("Docs/h" + std::to_string(i) + ".txt")); });
  ASSERT_TRUE(ext->wait_for_waiting(kHeld));
  // Meanwhile: listings, reads of others and statfs.
  EXPECT_EQ(names_in(at("")).size(), 4u);
  EXPECT_TRUE(names_in(at("Docs")).contains("h3.txt"));
  EXPECT_EQ(test::read_file(at("a.txt")), "alpha");
  struct statvfs vfs {};
  EXPECT_EQ(::statvfs(at("").c_str(), &vfs), 0);
  EXPECT_GE(presenter->counts().calls_waiting, static_cast<std::size_t>(kHeld));
  ext->release_held();
  for (auto& r : readers) r.join();
  for (int i = 0; i < kHeld; ++i) EXPECT_EQ(got[i], "held " + std::to_string(i));
}

// A program's thread held in a system call on the drive, and a signal to it.
class Held {
 public:
  explicit Held(std::function<int()> call) {
    static std::once_flag once;
    std::call_once(once, [] {
      struct sigaction sa {};
      sa.sa_handler = [](int) {};
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = 0;  // no SA_RESTART: the call must come back
      ::sigaction(SIGUSR1, &sa, nullptr);
    });
    thread_ = std::thread([this, call] {
      int r = call();
      errnum_ = r < 0 ? errno : 0;
      done_ = true;
    });
  }
  ~Held() {
    if (thread_.joinable()) thread_.join();
  }
  void interrupt() { ::pthread_kill(thread_.native_handle(), SIGUSR1); }
  bool done() const { return done_; }
  int errnum() const { return errnum_; }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> errnum_{0};
  std::thread thread_;
};

TEST_F(Presented, ASignalEndsAHeldOpenWithEintrAndCancelsTheFetch) {
  ext->hold_fetch_of("b");
  Held open([&] {
    int fd = ::open(at("b.txt").c_str(), O_RDONLY);
    if (fd >= 0) ::close(fd);
    return fd;
  });
  ASSERT_TRUE(ext->wait_for_waiting(1));
  open.interrupt();
  // The fetch stays held by the origin: only the interrupt can end the open.
  const bool ended = until([&] { return open.done(); });
  if (!ended) ext->release_held();
  ASSERT_TRUE(ended);
  EXPECT_EQ(open.errnum(), EINTR);
  // The fetch's progress was cancelled: the fake answered "cancelled".
  EXPECT_TRUE(until([&] { return ext->waiting() == 0; }));
  ext->release_held();
  EXPECT_EQ(test::read_file(at("b.txt")), "bravo!");
}

TEST_F(Presented, ASignalEndsAHeldListingWithEintr) {
  ext->hold_listing_of("docs");
  Held list([&] {
    DIR* d = ::opendir(at("Docs").c_str());
    if (!d) return -1;
    ::closedir(d);
    return 0;
  });
  ASSERT_TRUE(ext->wait_for_waiting(1));
  list.interrupt();
  const bool ended = until([&] { return list.done(); });
  if (!ended) ext->release_held();
  ASSERT_TRUE(ended);
  EXPECT_EQ(list.errnum(), EINTR);
  // Other folders list meanwhile; once the origin answers, this one does too.
  EXPECT_EQ(names_in(at("")).size(), 4u);
  ext->release_held();
  EXPECT_EQ(names_in(at("Docs")), (std::set<std::string>{"inside.txt"}));
}

// A program (cat, ls) held on the drive and stopped with Ctrl+C (SIGINT):
// it ends at once, while the origin still holds the call.
TEST_F(Presented, CtrlCEndsAProgramHeldInAnOpenOrAListing) {
  ext->hold_fetch_of("b");
  ext->hold_listing_of("docs");
  struct Case {
    const char* program;
    std::string path;
  } cases[] = {{"cat", at("b.txt").string()}, {"ls", at("Docs").string()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    // The fetch a Ctrl+C cancelled has answered: nothing is held.
    ASSERT_TRUE(until([&] { return ext->waiting() == 0; }));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execlp(c.program, c.program, c.path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(ext->wait_for_waiting(1));
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    int status = 0;
    const bool ended = until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
      ext->release_held();
      ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "still held after SIGINT";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
  }
  ext->release_held();
}

TEST_F(Presented, StatsInABigFolderCostOneListingAndNoCopies) {
  ext->set_page_size(1000);
  for (int i = 0; i < 20000; ++i)
    ext->put_file("n" + std::to_string(i), "docs", "n" + std::to_string(i) + ".txt", "x");
  ASSERT_TRUE(fs::is_directory(at("Docs")));
  const auto before = presenter->counts();
  for (int i = 0; i < 20000; i += 10) {
    struct stat st {};
    ASSERT_EQ(::stat(at("Docs/n" + std::to_string(i) + ".txt").c_str(), &st), 0) << i;
  }
  const auto after = presenter->counts();
  EXPECT_EQ(after.enumerations - before.enumerations, 1u);
  EXPECT_EQ(after.listing_copies, before.listing_copies);
  // Once the kernel forgets them, so does the presenter. The folder renamed
  // at the origin makes the kernel drop its name, and with it the unused
  // names below it and their inodes: this mount's alone, no cache of the
  // machine's.
  ext->put_folder("docs", kRoot, "Docs moved");
  platform::fp::WorkingSetReport report;
  report.updated.push_back(ext->item_now("docs"));
  presenter->changed(report);
  EXPECT_TRUE(until([&] { return presenter->counts().nodes < 100; })) << presenter->counts().nodes;
}

TEST_F(Presented, StopAnswersHeldCallsWithoutWaitingForThem) {
  ext->hold_fetch_of("b");
  ext->hold_listing_of("docs");
  Held open([&] { return ::open(at("b.txt").c_str(), O_RDONLY); });
  Held list([&] { return ::opendir(at("Docs").c_str()) ? 0 : -1; });
  ASSERT_TRUE(ext->wait_for_waiting(2));
  presenter->stop();  // the listing is never let go: stop must not wait for it
  EXPECT_TRUE(until([&] { return open.done() && list.done(); }));
  EXPECT_NE(open.errnum(), 0);
  EXPECT_NE(list.errnum(), 0);
  ext->release_held();
}

}  // namespace
}  // namespace vellora::test
