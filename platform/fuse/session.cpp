#include "platform/fuse/session.h"

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <pthread.h>

#include <csignal>

namespace vellora::platform::fp::fuse {

// What the presenter may ask of the extension at once: both lanes, the
// background listings and the uploads, with room left for the host's change
// passes, which must never wait behind files held at a slow origin.
static_assert(kContentCalls + kNameCalls + kListers +
                  static_cast<std::size_t>(WriteBackOptions{}.uploaders) + 2 <=
              kCallBound);

namespace {

// Wakes the session loop's thread out of its wait once the session is told
// to end; the handler does nothing, the interrupted wait is the point.
const int kWakeSignal = SIGRTMIN + 5;

void install_wake_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the wait must return
    ::sigaction(kWakeSignal, &sa, nullptr);
  });
}

// Runs on the notifier thread, never inside a filesystem call: the kernel
// takes the folder's lock for an invalidation, which a call under way may hold.
void notify_loop(Session& s) {
  for (;;) {
    WorkingSetReport report;
    {
      std::unique_lock lock(s.notes_mu);
      s.notes_cv.wait(lock, [&] { return s.notes_end || !s.notes.empty(); });
      if (s.notes.empty()) return;
      report = std::move(s.notes.front());
      s.notes.pop_front();
    }
    Invalidations inval = s.drive->changed(report);
    for (auto ino : inval.inodes) fuse_lowlevel_notify_inval_inode(s.session, ino, 0, 0);
    for (const auto& [parent, name] : inval.entries)
      fuse_lowlevel_notify_inval_entry(s.session, parent, name.c_str(), name.size());
    std::lock_guard lock(s.notes_mu);
    ++s.notes_applied;
  }
}

}  // namespace

std::expected<std::shared_ptr<Session>, std::string> Session::start(std::shared_ptr<Drive> drive,
                                                                   const std::string& fs_name,
                                                                   const std::filesystem::path& folder) {
  auto s = std::make_shared<Session>();
  s->drive = std::move(drive);
  // libfuse 3 refuses options it does not know ("x-gvfs-hide" among them)
  // and the kernel keeps none for the mount table, so the mount cannot
  // carry it from here.
  const std::string options = "-ofsname=" + fs_name + ",subtype=vellora,default_permissions";
  const char* argv[] = {"vellora-files", options.c_str(), nullptr};
  fuse_args args = FUSE_ARGS_INIT(2, const_cast<char**>(argv));
  s->session = fuse_session_new(&args, &operations(), sizeof(fuse_lowlevel_ops), s.get());
  fuse_opt_free_args(&args);
  if (!s->session) return std::unexpected("the FUSE session could not be made");
  if (fuse_session_mount(s->session, folder.c_str()) != 0) {
    fuse_session_destroy(s->session);
    s->session = nullptr;
    return std::unexpected("could not mount at " + folder.string() +
                           " (is /dev/fuse usable and fusermount3 installed?)");
  }
  Session* raw = s.get();
  // Told from a worker, outside any call on the inode: only the attributes go.
  s->drive->on_stale_attr([raw](Ino ino) { fuse_lowlevel_notify_inval_inode(raw->session, ino, -1, 0); });

  install_wake_handler();
  s->loop_config = fuse_loop_cfg_create();
  // No call waits on these threads (waits go to workers): a few are enough.
  fuse_loop_cfg_set_max_threads(s->loop_config, 16);
  fuse_loop_cfg_set_idle_threads(s->loop_config, 4);
  s->loop = std::thread([raw] {
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, kWakeSignal);
    pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
    fuse_session_loop_mt(raw->session, raw->loop_config);
    std::lock_guard lock(raw->loop_mu);
    raw->loop_done = true;
    raw->loop_cv.notify_all();
  });
  s->notifier = std::thread([raw] { notify_loop(*raw); });
  return s;
}

void Session::changed(const WorkingSetReport& report) {
  std::lock_guard lock(notes_mu);
  if (notes_end) return;
  // An empty pass is applied at once, so that the count of passes applied
  // tells a caller when the view shows every pass it handed over.
  if (report.updated.empty() && report.deleted.empty()) {
    ++notes_applied;
    return;
  }
  notes.push_back(report);
  notes_cv.notify_all();
}

void Session::stop() {
  {
    std::lock_guard lock(loop_mu);
    if (stopped) return;
    stopped = true;
  }
  // Every call still waiting is answered now and its waits end; a stuck
  // extension keeps only its own thread.
  calls.abort_all(EIO);
  drive->on_stale_attr(nullptr);
  {
    std::lock_guard lock(notes_mu);
    notes_end = true;
    notes_cv.notify_all();
  }
  if (notifier.joinable()) notifier.join();
  fuse_session_exit(session);
  {
    std::unique_lock lock(loop_mu);
    while (!loop_done) {
      ::pthread_kill(loop.native_handle(), kWakeSignal);
      loop_cv.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
  loop.join();
  // Lazily, and the device closed: a program with a file open there gets
  // errors instead of a hang.
  fuse_session_unmount(session);
  fuse_session_destroy(session);
  session = nullptr;
  fuse_loop_cfg_destroy(loop_config);
  loop_config = nullptr;
  gate.stop();
  drive->stop();
}

}  // namespace vellora::platform::fp::fuse
