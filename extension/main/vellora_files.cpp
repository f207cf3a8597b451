// vellora-files: runs the File Provider extension for the application's
// drives. It serves one extension instance per connected domain of the
// domain registry (domains.json in the app-group folder), follows the
// registry as the application adds, removes, connects and disconnects
// domains, and answers each working-set signal with a change pass.
//
// Each served domain's items show at the domain's folder (its "path" in the
// registry) through a FUSE mount that lasts while the domain is served; the
// folder is there only while it is mounted. A mount taken away from outside
// removes the domain from the registry.
//
// It has no arguments but --help and --version; SIGINT or SIGTERM stops it
// after every instance has been let go. One runs per user at a time.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <expected>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "src/base/util.h"
#include "extension/dav.h"
#include "extension/instance.h"
#include "extension/state.h"
#include "platform/drive_folder.h"
#include "platform/fileprovider_domains.h"
#include "platform/fileprovider_host.h"
#include "platform/fuse/presenter.h"
#include "platform/memory.h"
#include "platform/registry_watch.h"
#include "platform/stale_mount.h"
#include "src/appgroup/folder.h"
#include "src/appgroup/notices.h"
#include "src/appgroup/retired.h"
#include "src/appgroup/upload_status.h"
#include "src/base/temp_folder.h"
#include "src/base/unique_fd.h"
#include "src/base/util.h"
#include "src/appgroup/host_lock.h"

namespace {

namespace fp = vellora::platform::fp;
namespace fs = std::filesystem;
using vellora::UniqueFd;

void say(const std::string& line) {
  std::string text = "vellora-files: " + line + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
}

// Drives whose connection was deleted (retired.json): what they could not
// send yet goes to the recovery folder once they are no longer served.
class RetiredDrives {
 public:
  void serving(const fp::Domain& d) {
    std::lock_guard lock(mu_);
    names_[d.identifier] = d.display_name;
  }
  // Every retired drive but those of `busy`, or only `only`.
  void keep_left(const std::set<std::string>& busy, const std::string* only = nullptr) {
    std::lock_guard lock(mu_);
    vellora::appgroup::keep_retired(busy, [&](const std::string& id, const std::string& listed) {
      if (only && *only != id) return false;
      std::string name = listed;
      if (name.empty()) name = names_.contains(id) ? names_[id] : id;
      return fp::keep_left_uploads(id, name, "its connection was deleted");
    });
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> names_;  // of the drives served in this run
};

}  // namespace

int main(int argc, char** argv) {
  vellora::platform::limit_heap_arenas();
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::printf(
          "Usage: vellora-files\n"
          "Serves the Vellora drives of the domain registry through the File Provider\n"
          "extension until stopped with SIGINT or SIGTERM.\n");
      return 0;
    }
    if (arg == "--version") {
      std::printf("vellora-files 1.3.3\n");
      return 0;
    }
    say("unknown argument: " + std::string(arg));
    return 2;
  }

  // Each drive's requests hold sockets; the usual soft limit is soon too low.
  vellora::util::raise_open_file_limit();

  // Every thread started from here on inherits the blocked set, so the
  // signals reach only the sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  UniqueFd lock = vellora::appgroup::take_host_lock();
  if (!lock) {
    say("another vellora-files is already running for this user");
    return 1;
  }
  // The only host now: what its temporary folder holds (a partial download
  // of a run that crashed) is nobody's any more.
  vellora::tmpdir::clear(vellora::ext::download_folder());

  // A drive unmounted from outside leaves the registry, as a location the
  // user removed does; the application then shows it as not mounted.
  vellora::platform::DomainRegistry registry(
      [] { return vellora::appgroup::group_dir(); },
      [] { return fs::path(vellora::util::home_dir().value_or("")) / "Library" / "CloudStorage"; });

  fp::HostOptions options;
  options.group_dir = [] { return vellora::appgroup::group_dir(); };
  options.prepare_folder = [](const fp::Domain& d,
                              const fs::path& folder) -> std::expected<void, std::string> {
    auto ready = vellora::platform::prepare_drive_folder(folder);
    if (!ready) return std::unexpected(ready.error());
    if (*ready)
      say("\"" + d.display_name + "\": files saved in " + folder.string() +
          " while it was not mounted are now in " + (*ready)->string());
    return {};
  };
  options.release_folder = [](const fs::path& folder) {
    vellora::platform::release_drive_folder(folder);
  };
  options.watch_mounts = true;
  options.on_folder_error = [](const fp::Domain& d, const std::string& error) {
    say("\"" + d.display_name + "\" is served but not shown: " + error);
  };
  options.on_lost = [&registry](const fp::Domain& d) {
    say("\"" + d.display_name + "\" was unmounted from outside; its domain goes");
    registry.remove_domain({d.identifier, d.display_name, false},
                           [id = d.identifier](std::optional<std::string> error) {
                             if (error) say("couldn't remove the domain " + id + ": " + *error);
                           });
  };
  options.factory = vellora::ext::extension_factory();
  options.present = fp::fuse_presentation([](const fp::Domain& d, const std::string& error) {
    say("\"" + d.display_name + "\" is served but not shown: " + error);
  });
  RetiredDrives retired;
  options.on_serve = [&retired](const fp::Domain& d) {
    retired.serving(d);
    say("serving \"" + d.display_name + "\" (" + d.identifier + ")");
  };
  options.on_stop_serving = [&retired](const std::string& id) {
    say("stopped serving " + id);
    retired.keep_left({}, &id);
  };
  options.on_working_set = [](const fp::WorkingSetReport& r) {
    if (r.error) say(r.domain + ": change pass failed: " + fp::describe(*r.error));
  };
  options.on_registry_error = [](const std::string& e) { say("domain registry: " + e); };

  // A killed predecessor leaves its mounts at the folders (dead, or still
  // answering while it exits); every folder of the registry is cleared, also
  // of domains not served now, and an empty one goes (a served domain's is
  // made again when it is mounted).
  if (auto records = vellora::platform::read_domain_registry(
          vellora::platform::domain_registry_path(vellora::appgroup::group_dir()))) {
    for (const auto& r : *records) {
      if (r.path.empty()) continue;
      std::string error;
      if (vellora::platform::clear_leftover_mounts(r.path, &error) > 0)
        say("cleared an earlier host's mount at " + r.path);
      if (!error.empty()) say("an earlier host's mount stays: " + error);
      vellora::platform::release_drive_folder(r.path);
    }
  }

  // A file the drive cannot send is kept in the recovery folder; the window
  // names it, also when it starts later.
  vellora::appgroup::tell_window_of_kept_files();

  fp::Host host(std::move(options));
  host.start();
  // What each drive still has to send, for the window's question at quit and unmount.
  vellora::appgroup::UploadStatusPublisher publisher({.counts = [&host] {
    vellora::appgroup::PendingUploads out;
    for (auto& [id, s] : host.upload_states()) {
      out.emplace(std::move(id), vellora::appgroup::DriveUploads{.pending = s.pending,
                                                                 .open = s.open,
                                                                 .failed = s.failing,
                                                                 .open_names = std::move(s.open_names)});
    }
    return out;
  }});
  say("watching " + (vellora::appgroup::group_dir() / "domains.json").string());
  // Deleted drives, now and whenever the application deletes one; those
  // still served wait for their stop.
  vellora::platform::RegistryWatch retired_watch;
  retired_watch.start({.group_dir = [] { return vellora::appgroup::group_dir(); },
                       .file_name = vellora::appgroup::retired_path().filename().string()},
                      [&host, &retired] {
                        const auto served = host.served_ids();
                        retired.keep_left(std::set<std::string>(served.begin(), served.end()));
                      });

  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  say("stopping on signal " + std::to_string(sig));
  retired_watch.stop();
  host.stop();
  publisher.stop();
  return 0;
}
