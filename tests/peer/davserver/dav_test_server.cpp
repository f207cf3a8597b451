// Serves a local folder over the WebDAV server library for real clients:
//   vellora_dav_test_server <folder>
// under a random path token, like a drive. Prints "URL <url>" on its first
// line and runs until SIGTERM or SIGINT. Every connection and request is
// logged to the file VELLORA_DAV_LOG names, when it names one.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>

#include "davserver/server.h"
#include "tests/support/dav_test_fs.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <folder>\n";
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  vellora::dav::ServerOptions opts;
  std::random_device random;
  char token[33];
  for (int i = 0; i < 16; i += 4)
    std::snprintf(token + 2 * i, 9, "%08x", static_cast<unsigned>(random()));
  opts.path_prefix = std::string("/") + token;
  const char* log_path = std::getenv("VELLORA_DAV_LOG");
  FILE* log = log_path && *log_path ? std::fopen(log_path, "a") : nullptr;
  if (log != nullptr) {
    opts.on_event = [log, lock = std::make_shared<std::mutex>()](const vellora::dav::ServerEvent& e) {
      using K = vellora::dav::ServerEvent::Kind;
      std::lock_guard hold(*lock);
      if (e.kind == K::accept)
        std::fprintf(log, "accept %s\n", e.peer.c_str());
      else if (e.kind == K::request)
        std::fprintf(log, "%s %s -> %d\n", e.method.c_str(), e.path.c_str(), e.status);
      else
        std::fprintf(log, "close %s %s\n", e.peer.c_str(),
                     e.error ? ("Err(" + *e.error + ")").c_str() : "Ok(())");
      std::fflush(log);
    };
  }
  auto fs = std::make_shared<vellora::test::LocalDirFs>(argv[1]);
  auto server = vellora::dav::Server::start(fs, opts);
  if (!server) {
    std::cerr << "cannot start: " << server.error() << "\n";
    return 1;
  }
  std::cout << "URL " << (*server)->url() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  (*server)->shutdown();
  return 0;
}
