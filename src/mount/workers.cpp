#include "src/mount/workers.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace vellora::davfs {

struct Worker::Job {
  std::function<void()> run;
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
};

namespace {

struct Pool {
  std::mutex mutex;
  std::condition_variable queued;
  std::deque<std::shared_ptr<Worker::Job>> jobs;
  // Threads free for a job: waiting, or just made or done and about to look
  // at the queue. A thread counts as free again before its joiner learns
  // that its job ended, so the next transfer never makes a thread needlessly.
  std::size_t free = 0;
  std::size_t made = 0;
};

// Never destroyed: its threads may still wait on it while the process ends.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

void serve(Pool& p) {
  std::unique_lock lock(p.mutex);
  for (;;) {
    if (p.jobs.empty()) {
      const bool got = p.free <= kIdleWorkers &&
                       p.queued.wait_for(lock, kWorkerIdle, [&] { return !p.jobs.empty(); });
      if (!got) {
        --p.free;
        return;
      }
    }
    auto job = std::move(p.jobs.front());
    p.jobs.pop_front();
    --p.free;
    lock.unlock();
    job->run();
    job->run = nullptr;  // what the job holds goes before its joiner wakes
    lock.lock();
    ++p.free;
    {
      std::lock_guard done(job->mutex);
      job->done = true;
    }
    job->ended.notify_all();
  }
}

}  // namespace

void Worker::start(std::function<void()> job) {
  join();
  job_ = std::make_shared<Job>();
  job_->run = std::move(job);
  Pool& p = pool();
  bool spawn = false;
  {
    std::lock_guard lock(p.mutex);
    p.jobs.push_back(job_);
    spawn = p.jobs.size() > p.free;
    if (spawn) {
      ++p.free;
      ++p.made;
    }
  }
  if (spawn)
    std::thread([&p] { serve(p); }).detach();
  else
    p.queued.notify_one();
}

std::size_t worker_threads_made() {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  return p.made;
}

void Worker::join() {
  if (!job_) return;
  std::unique_lock lock(job_->mutex);
  job_->ended.wait(lock, [&] { return job_->done; });
  lock.unlock();
  job_.reset();
}

}  // namespace vellora::davfs
