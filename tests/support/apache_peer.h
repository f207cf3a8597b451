// Real peer servers for tests: a child process stopped by its PID, and an
// apache2 mod_dav server with Basic authentication on a private configuration
// (its own ServerRoot, PID file, logs and lock database in a temporary
// folder), listening on 127.0.0.1 on a free high port.
//
//   vellora::test::ApachePeer dav;
//   auto url = dav.start(root_folder, "alice", "secret");   // http://127.0.0.1:PORT/dav
//   ...                                                     // stopped by the destructor
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace vellora::test {

// A port on 127.0.0.1 that was free a moment ago (the kernel's choice).
std::uint16_t pick_free_port();

// True once something accepts TCP connections on 127.0.0.1:port.
bool port_accepts(std::uint16_t port);

// Runs a program with the given arguments (argv[0] included) and extra
// environment entries ("NAME=value", added to the test's own environment),
// standard output and error appended to log_file, no other descriptors
// inherited. The destructor stops it: SIGTERM, and SIGKILL when it has not
// ended after a grace period. The child also gets SIGTERM when the thread
// that spawned it ends (a crashed test leaves no server behind), so spawn
// from a thread that outlives the server, such as the test's own.
class PeerProcess {
 public:
  PeerProcess() = default;
  ~PeerProcess() { stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  std::expected<void, std::string> spawn(const std::vector<std::string>& argv,
                                         const std::vector<std::string>& extra_env,
                                         const std::filesystem::path& log_file);
  // Waits until the port accepts connections; fails when the process ends
  // first or the time runs out.
  std::expected<void, std::string> wait_for_port(std::uint16_t port,
                                                 std::chrono::milliseconds limit);
  bool running();
  void stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Runs a program to its end with `input` on its standard input; its exit
// status, or -1 when it could not be started.
int run_program(const std::vector<std::string>& argv, const std::string& input = {});

class ApachePeer {
 public:
  // The URL path under which the root folder is served.
  static constexpr const char* kPath = "/dav";

  ApachePeer();
  ~ApachePeer();
  ApachePeer(const ApachePeer&) = delete;
  ApachePeer& operator=(const ApachePeer&) = delete;

  // Serves `root` (an existing folder) read-write under /dav with Basic
  // authentication for one user; an empty user serves without
  // authentication. Returns the base URL "http://127.0.0.1:PORT/dav" or why
  // the server did not come up (with the tail of its error log).
  std::expected<std::string, std::string> start(const std::filesystem::path& root,
                                                const std::string& user,
                                                const std::string& password);
  void stop();

  std::uint16_t port() const { return port_; }
  std::string url() const;
  std::string error_log() const;

  // When the tests run as root, apache serves as an unprivileged user; files
  // that a test puts into the served folder by hand must be handed over so
  // that the server can change them. Does nothing otherwise.
  void hand_over(const std::filesystem::path& path) const;

 private:
  std::filesystem::path state_;  // configuration, logs, PID file, lock database
  PeerProcess process_;
  std::uint16_t port_ = 0;
  int run_uid_ = -1;
  int run_gid_ = -1;
};

}  // namespace vellora::test
