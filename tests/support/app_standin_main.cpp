// The application's side of the drives without its window, for tests that
// kill the application. It starts as the program does (the domains
// reconnected, every connection with a location or marked for automatic
// mounting mounted again, vellora-files started and followed, started again
// when it ends), prints "ready <drives>" and serves the drives' WebDAV
// servers until it is killed. SIGTERM ends it at once and leaves the host
// running, as an application that ended without its quit does.
//
//   vellora_app_standin <path of vellora-files>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "src/mount/automount.h"
#include "src/mount/domains.h"
#include "src/mount/extension_host.h"
#include "src/mount/mount.h"

int main(int argc, char** argv) {
  using namespace vellora;
  if (argc != 2) {
    std::fprintf(stderr, "usage: vellora_app_standin <vellora-files>\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  mount::set_extension_host_program_for_test(std::filesystem::path(argv[1]));
  finder::reconnect_domains();
  for (const auto& failure : automount::run(automount::process_services()))
    std::printf("mount failed: %s\n", failure.c_str());
  std::printf("ready %zu\n", mount::mounted_ids().size());
  std::fflush(stdout);

  int got = 0;
  sigwait(&stop, &got);
  std::fflush(nullptr);
  std::_Exit(0);
}
