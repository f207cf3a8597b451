/*
 * Runs filesystem requests on a bounded pool of detached threads and lets each be answered once,
 * even when it is aborted midway. A job enters Gate, waits in its lane until a slot and its
 * program's share allow it, then goes to Workers; when it ends, its slot is given back and the
 * line is scanned again. CallTable finds a Call by number so an interrupt can abort it. Callbacks
 * that may re-enter, such as jobs and drops, run outside the table, pool and gate locks.
 */
#include "platform/fuse/calls.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "src/base/unique_fd.h"

namespace vellora::platform::fp::fuse {

// The send runs under the lock, so a competing abort waits until the answer is out and then finds
// it given. It must not call answer() or abort() on the same Call, which would deadlock.
bool Call::answer(const std::function<void()>& send) {
  std::lock_guard lock(mu_);
  if (answered_) return false;
  answered_ = true;
  send();
  return true;
}

void Call::abort(int errnum) {
  {
    std::lock_guard lock(mu_);
    if (!answered_) {
      answered_ = true;
      if (fail_) fail_(errnum);
    }
  }
  // Outside the lock: a cancelled progress may complete on this thread.
  stop_.request_stop();
}

std::optional<std::uint64_t> CallTable::add(std::shared_ptr<Call> call) {
  std::lock_guard lock(mu_);
  if (stopping_) return std::nullopt;
  // Numbers start at 1 and are not reused after remove(), so a late abort for a finished call
  // finds nothing.
  const std::uint64_t id = ++next_;
  calls_.emplace(id, std::move(call));
  return id;
}

void CallTable::remove(std::uint64_t id) {
  std::lock_guard lock(mu_);
  calls_.erase(id);
}

void CallTable::abort(std::uint64_t id, int errnum) {
  std::shared_ptr<Call> call;
  {
    std::lock_guard lock(mu_);
    auto it = calls_.find(id);
    if (it == calls_.end()) return;
    // The copied pointer keeps the call alive if remove() runs meanwhile, and lets the abort run
    // without the table's lock.
    call = it->second;
  }
  call->abort(errnum);
}

void CallTable::abort_all(int errnum) {
  std::vector<std::shared_ptr<Call>> all;
  {
    std::lock_guard lock(mu_);
    // Set under the same lock as the copy, so a call is either in the copy and aborted or refused
    // by add().
    stopping_ = true;
    for (auto& [id, call] : calls_) all.push_back(call);
  }
  for (auto& call : all) call->abort(errnum);
}

std::size_t CallTable::size() const {
  std::lock_guard lock(mu_);
  return calls_.size();
}

// Shared with the detached threads, so it outlives the Workers object while one of them still
// runs.
struct Workers::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  std::size_t idle = 0;
  std::size_t threads = 0;
  std::size_t keep_idle = 4;
  std::size_t max_threads = kCallBound;
  bool stopping = false;
};

namespace {

constexpr auto kIdleEnd = std::chrono::seconds(10);

void work(std::shared_ptr<Workers::State> s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    if (s->jobs.empty()) {
      ++s->idle;
      const bool woke = s->cv.wait_for(lock, kIdleEnd, [&] { return s->stopping || !s->jobs.empty(); });
      --s->idle;
      // A thread ends only with the queue empty, so jobs queued before stop() still run. Without a
      // stop, it ends after a wait that timed out, if more than keep_idle threads exist: with 4 to
      // keep, the fifth goes and the rest wait again.
      if (s->jobs.empty() && (s->stopping || (!woke && s->threads > s->keep_idle))) break;
      if (s->jobs.empty()) continue;
    }
    auto job = std::move(s->jobs.front());
    s->jobs.pop_front();
    lock.unlock();
    job();
    // Destroys the job's captures before the lock is retaken, since their destructors may run
    // arbitrary code.
    job = nullptr;
    lock.lock();
  }
  --s->threads;
  s->cv.notify_all();
}

}  // namespace

Workers::Workers(std::size_t keep_idle, std::size_t max_threads) : state_(std::make_shared<State>()) {
  state_->keep_idle = keep_idle;
  state_->max_threads = std::max<std::size_t>(1, max_threads);
}

Workers::~Workers() { stop(); }

bool Workers::post(std::function<void()> job) {
  std::lock_guard lock(state_->mu);
  state_->jobs.push_back(std::move(job));
  // Compared with the queue length, not with zero, because a thread already notified counts as
  // idle until it wakes. With one idle thread, a second job posted before that makes 2 jobs
  // against 1, so a new thread is started.
  if (state_->idle >= state_->jobs.size()) {
    state_->cv.notify_one();
    return true;
  }
  // Every thread is busy: a new one, or the job waits for the next free.
  if (state_->threads >= state_->max_threads) return true;
  try {
    // The new thread blocks on the mutex held here until it has been counted below, so its own
    // decrement cannot come first.
    std::thread(work, state_).detach();
  } catch (const std::system_error&) {
    // Out of threads or memory for a stack: a running thread takes it later;
    // with none running, the caller answers instead.
    if (state_->threads > 0) return true;
    // The lock was held since the push, so the last job is still this one.
    state_->jobs.pop_back();
    return false;
  }
  ++state_->threads;
  return true;
}

void Workers::stop() {
  std::lock_guard lock(state_->mu);
  state_->stopping = true;
  state_->cv.notify_all();
}

std::size_t Workers::threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

std::size_t Workers::busy() const {
  std::lock_guard lock(state_->mu);
  return state_->threads - state_->idle + state_->jobs.size();
}

std::uint64_t program_of(std::int64_t tid) {
  // "Tgid:\t<n>" in the thread's status; /proc/<tid> names threads too.
  const std::string path = "/proc/" + std::to_string(tid) + "/status";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const auto own = static_cast<std::uint64_t>(tid);
  if (!fd) return own;
  char buf[512];
  ssize_t n;
  do n = ::read(fd.get(), buf, sizeof buf - 1);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return own;
  buf[n] = '\0';
  // The leading newline ties the match to the start of a line. The 7 characters skipped are that
  // newline, "Tgid:" and the tab, so thread 1240 of process 1234 yields 1234.
  const char* at = std::strstr(buf, "\nTgid:");
  if (!at) return own;
  char* end = nullptr;
  const unsigned long long tgid = std::strtoull(at + 7, &end, 10);
  return end == at + 7 || tgid == 0 ? own : tgid;
}

struct Gate::State : std::enable_shared_from_this<Gate::State> {
  struct LaneState {
    std::size_t slots = 0;
    std::size_t running = 0;
    std::deque<Job> waiting;
  };

  State(std::size_t contents, std::size_t names, std::size_t program_share, std::size_t keep_idle)
      : share(std::max<std::size_t>(1, program_share)), workers(keep_idle, contents + names) {
    lanes[0].slots = std::max<std::size_t>(1, contents);
    lanes[1].slots = std::max<std::size_t>(1, names);
  }

  static std::size_t index(Lane lane) { return lane == Lane::contents ? 0 : 1; }

  // Whether the job may start now (under mu).
  bool admits(const Job& job) const {
    const LaneState& l = lanes[index(job.lane)];
    if (l.running >= l.slots) return false;
    if (job.lane != Lane::contents) return true;
    auto it = by_program.find(job.program);
    return it == by_program.end() || it->second < share;
  }
  void take(const Job& job) {
    ++lanes[index(job.lane)].running;
    if (job.lane == Lane::contents) ++by_program[job.program];
  }
  void give_back(Lane lane, std::uint64_t program) {
    --lanes[index(lane)].running;
    if (lane != Lane::contents) return;
    auto it = by_program.find(program);
    // Erasing at zero keeps the map to programs that hold a slot now.
    if (it != by_program.end() && --it->second == 0) by_program.erase(it);
  }
  // The waiting jobs of the lane that may start now, taken; those stopped
  // meanwhile go to `dropped` (under mu).
  void next_locked(Lane lane, std::vector<Job>& start, std::vector<Job>& dropped) {
    auto& line = lanes[index(lane)].waiting;
    for (auto it = line.begin(); it != line.end();) {
      if (it->stop.stop_requested()) {
        dropped.push_back(std::move(*it));
        it = line.erase(it);
        continue;
      }
      // Tested after the stop check, so stopped jobs at the head of the line leave even when the
      // lane is full.
      if (lanes[index(lane)].running >= lanes[index(lane)].slots) break;
      if (admits(*it)) {
        take(*it);
        start.push_back(std::move(*it));
        it = line.erase(it);
        continue;
      }
      // A job held back by its program's share is passed over, not waited for. With 4 slots and a
      // share of 3, a program's fourth job stays in line while another program's job behind it
      // starts.
      ++it;
    }
  }
  // Outside mu: starts the taken jobs on threads and answers the dropped.
  void act(std::vector<Job>& start, std::vector<Job>& dropped) {
    for (auto& job : dropped)
      if (job.drop) job.drop();
    for (auto& job : start) launch(std::move(job));
  }
  void launch(Job job) {
    const Lane lane = job.lane;
    const std::uint64_t program = job.program;
    // Copied before the job moves into the closure, because a refused post destroys the closure.
    auto drop = job.drop;
    const bool posted = workers.post([self = shared_from_this(), lane, program, job = std::move(job)]() mutable {
      job.run();
      // Releases what the job holds before its slot goes to another.
      job = {};
      self->finished(lane, program);
    });
    if (posted) return;
    // No thread at all: this call is answered instead, and the next tried.
    if (drop) drop();
    finished(lane, program);
  }
  void finished(Lane lane, std::uint64_t program) {
    std::vector<Job> start, dropped;
    {
      std::lock_guard lock(mu);
      give_back(lane, program);
      if (!stopped) next_locked(lane, start, dropped);
    }
    // Still on the worker's thread when a job has just run: if the pool is full, the next job is
    // queued and this thread can take it on returning.
    act(start, dropped);
  }

  const std::size_t share;
  mutable std::mutex mu;
  LaneState lanes[2];
  std::unordered_map<std::uint64_t, std::size_t> by_program;  // contents slots held
  bool stopped = false;
  // Its destructor joins nothing, so a worker's closure may hold the last reference to this state.
  Workers workers;
};

Gate::Gate(std::size_t contents, std::size_t names, std::size_t program_share, std::size_t keep_idle)
    : state_(std::make_shared<State>(contents, names, program_share, keep_idle)) {}

Gate::~Gate() { stop(); }

bool Gate::submit(Job job) {
  std::vector<Job> start, dropped;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return false;
    const Lane lane = job.lane;
    // In line behind those waiting, unless they wait only for their
    // program's share and this one's program has room.
    state_->lanes[State::index(lane)].waiting.push_back(std::move(job));
    // The scan may start this job at once or, if its stop was already requested, drop it; submit()
    // answers true either way.
    state_->next_locked(lane, start, dropped);
  }
  state_->act(start, dropped);
  return true;
}

void Gate::stop() {
  std::vector<Job> dropped;
  {
    std::lock_guard lock(state_->mu);
    // Set while the lines are emptied, so no later submit() or finishing job can start another
    // from them.
    state_->stopped = true;
    for (auto& l : state_->lanes) {
      for (auto& job : l.waiting) dropped.push_back(std::move(job));
      l.waiting.clear();
    }
  }
  for (auto& job : dropped)
    if (job.drop) job.drop();
  state_->workers.stop();
}

std::size_t Gate::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->lanes[0].waiting.size() + state_->lanes[1].waiting.size();
}

std::size_t Gate::running(Lane lane) const {
  std::lock_guard lock(state_->mu);
  return state_->lanes[State::index(lane)].running;
}

std::size_t Gate::threads() const { return state_->workers.threads(); }

}  // namespace vellora::platform::fp::fuse
