// The process's asynchronous runtime: one io_context run by one thread per
// processor, and a blocking pool that grows on demand to 512 threads.
// Asio users include src/runtime_asio.h; everyone else only needs this.
#pragma once

#include <cstddef>
#include <functional>

namespace vellora::runtime {

// Starts the io threads if they are not running yet (one per processor).
void start();
// Stops the io_context and joins its threads; the blocking pool's running
// jobs finish on their own.
void shutdown();

// Runs job on the blocking pool. A job that has started runs to its end.
void spawn_blocking(std::function<void()> job);

struct PoolStats {
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t queued = 0;
};
PoolStats blocking_stats();

inline constexpr std::size_t kMaxBlockingThreads = 512;

}  // namespace vellora::runtime
