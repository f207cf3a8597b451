// Another process holding the extension host's per-user lock, as a running
// host does: Debian's Python taking the same kind of record lock.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>

#include "src/appgroup/host_lock.h"
#include "support/child_process.h"

namespace vellora::test {

// Starts `holder` holding the lock file (made as needed) and waits until it
// does; the error names what went wrong with the log's tail.
inline std::expected<void, std::string> hold_host_lock(ChildProcess& holder,
                                                       const std::filesystem::path& log) {
  using namespace std::chrono_literals;
  const std::filesystem::path lock = appgroup::host_lock_path();
  std::error_code ec;
  std::filesystem::create_directories(lock.parent_path(), ec);
  std::ofstream(lock, std::ios::app).close();
  auto spawned = holder.spawn(
      {"/usr/bin/python3", "-c",
       "import fcntl, signal, sys\n"
       "f = open(sys.argv[1], 'r+')\n"
       "fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
       "print('locked', flush=True)\n"
       "signal.pause()\n",
       lock.string()},
      {.log = log});
  if (!spawned) return std::unexpected(spawned.error());
  if (!holder.wait_for_line("locked", 60s)) return std::unexpected("no lock: " + holder.log_tail());
  return {};
}

}  // namespace vellora::test
