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
#include <cstring>
#include <iterator>
#include <thread>

#include "platform/fuse/calls.h"
#include "support/presented_drive.h"
#include "support/child_process.h"
#include "support/process_threads.h"

namespace vellora::test {
namespace {

using platform::fp::kCallBound;
using platform::fp::fuse::Call;
using platform::fp::fuse::Gate;
using platform::fp::fuse::Lane;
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

// A pool at its bound queues the next job (the call waits, it is not
// refused) until a thread is free again.
TEST(FuseWorkers, AtTheirBoundQueueTheNextJob) {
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
  ASSERT_TRUE(workers.post(job));
  EXPECT_EQ(workers.threads(), 3u);
  EXPECT_EQ(waiting, 3);
  go = true;
  cv.notify_all();
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return done == 4; }));
  EXPECT_LE(workers.threads(), 3u);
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

// Jobs of a gate that hold their slot until let go.
class GateJobs {
 public:
  Gate::Job job(Lane lane, std::uint64_t program, const std::string& name, std::stop_token stop = {}) {
    Gate::Job j;
    j.lane = lane;
    j.program = program;
    j.stop = stop;
    j.run = [this, name] {
      std::unique_lock lock(mu_);
      started_.insert(name);
      cv_.notify_all();
      cv_.wait(lock, [&] { return go_.contains(name) || all_; });
      ended_.insert(name);
      cv_.notify_all();
    };
    j.drop = [this, name] {
      std::lock_guard lock(mu_);
      dropped_.insert(name);
      cv_.notify_all();
    };
    return j;
  }
  void let_go(const std::string& name) {
    std::lock_guard lock(mu_);
    go_.insert(name);
    cv_.notify_all();
  }
  void let_all_go() {
    std::lock_guard lock(mu_);
    all_ = true;
    cv_.notify_all();
  }
  // Until exactly `names` have started, `ended` have ended and `dropped` were dropped (bounded).
  bool settle(const std::set<std::string>& started, std::size_t ended = 0, std::set<std::string> dropped = {}) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60),
                        [&] { return started_ == started && ended_.size() == ended && dropped_ == dropped; });
  }
  std::set<std::string> started() {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> started_, ended_, dropped_, go_;
  bool all_ = false;
};

// Two lanes: a full contents lane never holds up a names call; one program
// takes no more than its share of the contents lane, so another program's
// call goes first; a call stopped while it waited is dropped, never run.
TEST(FuseGate, LanesAndProgramsShareTheSlots) {
  GateJobs jobs;
  Gate gate(/*contents=*/3, /*names=*/1, /*program_share=*/2);
  std::stop_source interrupted;
  ASSERT_TRUE(gate.submit(jobs.job(Lane::contents, 1, "p1-a")));
  ASSERT_TRUE(gate.submit(jobs.job(Lane::contents, 1, "p1-b")));
  ASSERT_TRUE(gate.submit(jobs.job(Lane::contents, 1, "p1-c", interrupted.get_token())));
  ASSERT_TRUE(gate.submit(jobs.job(Lane::contents, 1, "p1-d")));
  ASSERT_TRUE(gate.submit(jobs.job(Lane::contents, 2, "p2-a")));
  ASSERT_TRUE(gate.submit(jobs.job(Lane::contents, 3, "p3-a")));
  ASSERT_TRUE(gate.submit(jobs.job(Lane::names, 1, "n-a")));
  ASSERT_TRUE(gate.submit(jobs.job(Lane::names, 1, "n-b")));
  // Program 1 at its share, program 2 in the last slot; one names call.
  ASSERT_TRUE(jobs.settle({"p1-a", "p1-b", "p2-a", "n-a"})) << testing::PrintToString(jobs.started());
  EXPECT_EQ(gate.waiting(), 4u);
  EXPECT_EQ(gate.running(Lane::contents), 3u);

  interrupted.request_stop();
  jobs.let_go("p1-a");
  // p1-c is dropped; p1-d is next in line and program 1 has room again.
  ASSERT_TRUE(jobs.settle({"p1-a", "p1-b", "p2-a", "n-a", "p1-d"}, 1, {"p1-c"}))
      << testing::PrintToString(jobs.started());
  jobs.let_go("n-a");
  ASSERT_TRUE(jobs.settle({"p1-a", "p1-b", "p2-a", "n-a", "p1-d", "n-b"}, 2, {"p1-c"}));
  jobs.let_go("p2-a");
  ASSERT_TRUE(jobs.settle({"p1-a", "p1-b", "p2-a", "n-a", "p1-d", "n-b", "p3-a"}, 3, {"p1-c"}));
  EXPECT_LE(gate.threads(), 4u);
  // A stopped gate drops what waits and admits nothing more.
  ASSERT_TRUE(gate.submit(jobs.job(Lane::names, 1, "n-c")));
  gate.stop();
  EXPECT_FALSE(gate.submit(jobs.job(Lane::names, 1, "n-d")));
  jobs.let_all_go();
  ASSERT_TRUE(jobs.settle({"p1-a", "p1-b", "p2-a", "n-a", "p1-d", "n-b", "p3-a"}, 7, {"p1-c", "n-c"}));
}

TEST(FuseGate, AProgramIsItsThreadGroup) {
  const auto self = static_cast<std::uint64_t>(::getpid());
  EXPECT_EQ(platform::fp::fuse::program_of(::getpid()), self);
  std::uint64_t from_thread = 0;
  std::thread([&] { from_thread = platform::fp::fuse::program_of(::gettid()); }).join();
  EXPECT_EQ(from_thread, self);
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


// A thousand cold opens held at a slow origin: none is refused, each waits
// for a slot, and the threads stay within the bound; meanwhile another
// program's cat of a cold file, mkdir, touch and a change pass with its
// listing are answered; a call waiting for a slot ends when its program is
// interrupted or killed.
TEST_F(Presented, AThousandOpensHeldAtASlowOriginWaitAndLeaveTheRestAnswering) {
  using platform::fp::fuse::kContentCalls;
  using platform::fp::fuse::kProgramContentCalls;
  constexpr int kHeld = 1000;
  constexpr int kOthers = static_cast<int>(kContentCalls - kProgramContentCalls);
  // Every opener's descriptor is closed at once, but they may all be open together.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  ext->set_page_size(kHeld + 100);
  // h0..h999 for this program's openers, then one for an opener to
  // interrupt and some for other programs.
  const int files_made = kHeld + 1 + kOthers + 1;
  for (int i = 0; i < files_made; ++i) {
    const std::string id = "h" + std::to_string(i);
    ext->put_file(id, "docs", id + ".txt", "held " + std::to_string(i));
    ext->hold_fetch_of(id);
  }
  ASSERT_TRUE(names_in(at("Docs")).contains("h0.txt"));
  const long before = threads_of();

  std::atomic<int> answered{0};
  std::vector<int> errs(kHeld, -1);
  std::vector<std::string> got(kHeld);
  std::vector<std::thread> openers;
  for (int i = 0; i < kHeld; ++i)
    openers.emplace_back([&, i] {
      const int fd = ::open(at("Docs/h" + std::to_string(i) + ".txt").c_str(), O_RDONLY);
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
    ext->release_held();
    for (auto& t : openers)
      if (t.joinable()) t.join();
  };
  // Every open has reached the presenter: this program's share of the
  // contents slots is at the origin, the rest wait in line.
  const bool arrived = until([&] { return presenter->counts().calls_waiting >= kHeld || answered > 0; });
  EXPECT_EQ(answered.load(), 0) << "opens were answered while the origin held them all (errno "
                                << *std::max_element(errs.begin(), errs.end()) << ")";
  if (!arrived || answered > 0) return release();
  ASSERT_TRUE(ext->wait_for_waiting(static_cast<int>(kProgramContentCalls)));
  EXPECT_EQ(ext->waiting(), static_cast<int>(kProgramContentCalls));
  // The presenter's threads and the fake's one per held fetch: within the
  // bound, not one or two per open.
  EXPECT_LE(threads_of() - before - kHeld, static_cast<long>(2 * kCallBound));

  // Other programs meanwhile, each to its end (the limit only turns a hang
  // into a failure).
  constexpr auto kRunLimit = std::chrono::seconds(120);
  const fs::path out = dir.path() / "out";
  EXPECT_EQ(run_program({"cat", at("b.txt").string()}, {.log = out}, kRunLimit), 0);
  EXPECT_EQ(test::read_file(out), "bravo!");
  EXPECT_EQ(run_program({"mkdir", at("Docs/made").string()}, {}, kRunLimit), 0);
  EXPECT_EQ(run_program({"touch", at("Docs/touched.txt").string(), at("a.txt").string()}, {}, kRunLimit), 0);
  EXPECT_TRUE(until([&] { return ext->id_at("docs", "touched.txt").has_value(); }));
  ext->put_file_behind("docs", "late.txt", "late");
  change_pass();
  EXPECT_TRUE(until([&] { return names_in(at("Docs")).contains("late.txt"); }));
  EXPECT_TRUE(names_in(at("Docs")).contains("made"));

  // One more open of this program waits in line; a signal ends it.
  {
    Held waiting([&] { return ::open(at("Docs/h" + std::to_string(kHeld) + ".txt").c_str(), O_RDONLY); });
    ASSERT_TRUE(until([&] { return presenter->counts().calls_waiting >= kHeld + 1; }));
    waiting.interrupt();
    const bool ended = until([&] { return waiting.done(); });
    if (!ended) release();
    ASSERT_TRUE(ended);
    EXPECT_EQ(waiting.errnum(), EINTR);
  }
  // Other programs take the rest of the contents slots, up to the bound at
  // the origin; the next waits in line until it is killed.
  std::vector<pid_t> cats;
  for (int i = 0; i <= kOthers; ++i) {
    const std::string path = at("Docs/h" + std::to_string(kHeld + 1 + i) + ".txt").string();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::execlp("cat", "cat", path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    cats.push_back(pid);
    if (i < kOthers) continue;
    // All but the last are at the origin.
    EXPECT_TRUE(ext->wait_for_waiting(static_cast<int>(kContentCalls)));
  }
  EXPECT_TRUE(until([&] { return presenter->counts().calls_waiting >= kHeld + kOthers + 1; }));
  EXPECT_EQ(ext->waiting(), static_cast<int>(kContentCalls));
  ASSERT_EQ(::kill(cats.back(), SIGKILL), 0);
  int status = 0;
  const bool killed = until([&] { return ::waitpid(cats.back(), &status, WNOHANG) == cats.back(); });
  for (std::size_t i = 0; i + 1 < cats.size(); ++i) ::kill(cats[i], SIGKILL);
  if (!killed) release();
  ASSERT_TRUE(killed) << "a program killed while it waited for a slot is still there";
  EXPECT_TRUE(WIFSIGNALED(status));
  for (std::size_t i = 0; i + 1 < cats.size(); ++i) ::waitpid(cats[i], nullptr, 0);

  release();
  for (int i = 0; i < kHeld; ++i) {
    ASSERT_EQ(errs[i], 0) << "h" << i << ": " << std::strerror(errs[i]);
    ASSERT_EQ(got[i], "held " + std::to_string(i)) << i;
  }
}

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
