// Serves a local folder over the WebDAV server library for real clients:
//   vellora_dav_test_server <folder> [prefix]
// prints "URL <drive url>" on its first line and runs until SIGTERM or SIGINT.
// With DAV_TEST_LOG set, every connection and request goes to standard error.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "davserver/server.h"
#include "tests/support/dav_test_fs.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " <folder> [prefix]\n";
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  vellora::dav::ServerOptions opts;
  opts.path_prefix = argc > 2 ? argv[2] : "";
  if (std::getenv("DAV_TEST_LOG")) {
    opts.on_event = [](const vellora::dav::ServerEvent& e) {
      using K = vellora::dav::ServerEvent::Kind;
      if (e.kind == K::accept)
        std::fprintf(stderr, "accept %s\n", e.peer.c_str());
      else if (e.kind == K::request)
        std::fprintf(stderr, "%s %s -> %d\n", e.method.c_str(), e.path.c_str(), e.status);
      else
        std::fprintf(stderr, "close %s %s\n", e.peer.c_str(),
                     e.error ? ("Err(" + *e.error + ")").c_str() : "Ok(())");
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
