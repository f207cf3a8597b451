// The default main context of the desktop toolkit, as far as code that
// needs no toolkit uses it: queueing a job on it, and keeping it served
// while long work runs on a thread of its own.
#pragma once

#include <functional>

namespace vellora::platform {

// Queues job to run on the thread that serves the default main context.
void post_to_main_context(std::function<void()> job);

// Runs work on a thread of its own while the calling thread (the one that
// serves the default main context) keeps serving it, and returns once work
// has returned. Jobs queued meanwhile run on the calling thread.
void run_beside_main_context(const std::function<void()>& work);

}  // namespace vellora::platform
