#include "platform/main_context.h"

#include <glib.h>

#include <atomic>
#include <memory>
#include <thread>

namespace vellora::platform {

namespace {

gboolean run_job(gpointer data) {
  std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(data));
  (*job)();
  return G_SOURCE_REMOVE;
}

}  // namespace

void post_to_main_context(std::function<void()> job) {
  // Not g_main_context_invoke: while nothing serves the context that would
  // run the job right here, on the caller's thread.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_job, new std::function<void()>(std::move(job)), nullptr);
}

void run_beside_main_context(const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done.store(true);
    // Wakes an iteration that is blocked, or makes the next one return.
    g_main_context_wakeup(nullptr);
  });
  while (!done.load()) g_main_context_iteration(nullptr, TRUE);
  worker.join();
}

}  // namespace vellora::platform
