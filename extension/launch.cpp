#include "extension/launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "src/base/unique_fd.h"

extern char** environ;

namespace vellora::ext {

namespace fs = std::filesystem;

namespace {

bool executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<fs::path> installed_app() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path sibling = self.parent_path() / "vellora";
    if (executable_file(sibling)) return sibling;
  }
#ifdef VELLORA_INSTALL_BINDIR
  fs::path installed = fs::path(VELLORA_INSTALL_BINDIR) / "vellora";
  if (executable_file(installed)) return installed;
#endif
  return std::nullopt;
}

bool launch_detached(const fs::path& program, const std::vector<std::string>& args) {
  // Everything the children need is made before fork: between fork and exec
  // only async-signal-safe calls are allowed in a threaded process.
  std::string path = program.string();
  std::vector<char*> argv;
  argv.push_back(path.data());
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  UniqueFd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devnull) return false;

  // Fork twice so that the application is not our child: it is never left
  // as a zombie of the extension and outlives it.
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::dup2(devnull.get(), STDIN_FILENO);
      ::syscall(SYS_close_range, 3U, UINT_MAX, 0U);
      ::execve(argv[0], argv.data(), environ);
      ::_exit(127);
    }
    ::_exit(grandchild < 0 ? 1 : 0);
  }
  devnull.reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void launch_app() {
  if (auto app = installed_app()) launch_detached(*app, {"--login"});
}

}  // namespace vellora::ext
