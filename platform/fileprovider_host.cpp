#include "platform/fileprovider_host.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include "platform/fileprovider_domains.h"
#include "src/base/unique_fd.h"

namespace vellora::platform::fp {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRegistryName = "domains.json";

// What a look at the registry file compares: it is replaced through a
// rename, so a new inode (or size or time) means a new file.
struct Signature {
  bool exists = false;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const Signature&) const = default;
};

Signature signature_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  return {true, st.st_ino, st.st_size,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

struct Served {
  Domain domain;
  std::shared_ptr<ReplicatedExtension> extension;
  std::shared_ptr<Enumerator> working_set;
  std::shared_ptr<Presentation> presentation;
  fs::path folder;  // where the presentation shows it
  SyncAnchor anchor;
  bool anchor_known = false;
  std::uint64_t signals = 0;  // the registry's counter as last seen
  std::uint64_t generation = 0;
  bool pass_running = false;
  bool pass_wanted = false;
};

void let_go(Served& s) {
  // Unmounted first: nothing reaches the instance through the folder once it is let go.
  if (s.presentation) s.presentation->stop();
  if (s.working_set) s.working_set->invalidate();
  if (s.extension) s.extension->invalidate();
}

}  // namespace

struct Host::Impl : std::enable_shared_from_this<Host::Impl> {
  HostOptions options;

  mutable std::mutex mu;  // never held while calling into an extension or a callback
  std::vector<std::string> order;
  std::map<std::string, Served, std::less<>> served;
  std::uint64_t next_generation = 1;

  std::mutex rescan_mu;  // one rescan at a time; taken before mu
  bool stopped = false;  // under rescan_mu

  std::mutex watcher_mu;
  std::thread watcher;
  UniqueFd wake_fd;

  fs::path registry_file() const {
    return domain_registry_path(options.group_dir ? options.group_dir() : fs::path());
  }

  void rescan();
  void start_pass(std::string_view domain);
  void pass_finished(const std::string& domain, std::uint64_t generation, WorkingSetReport report,
                     bool more_coming);
  void watch(Signature last, UniqueFd inotify, int wd, fs::path watched);
  void stop_watching();
  void stop_serving_all();
};

namespace {

// Collects one change pass and hands it back to the host.
class PassObserver final : public ChangeObserver {
 public:
  PassObserver(std::weak_ptr<Host::Impl> host, std::string domain, std::uint64_t generation,
               SyncAnchor from)
      : host_(std::move(host)), generation_(generation) {
    report_.domain = std::move(domain);
    report_.from = std::move(from);
  }

  void did_update_items(std::vector<Item> items) override {
    std::lock_guard lock(mu_);
    for (auto& i : items) report_.updated.push_back(std::move(i));
  }
  void did_delete_items(std::vector<ItemIdentifier> identifiers) override {
    std::lock_guard lock(mu_);
    for (auto& i : identifiers) report_.deleted.push_back(std::move(i));
  }
  void finish_enumerating_changes(SyncAnchor anchor, bool more_coming) override {
    finish(std::move(anchor), std::nullopt, more_coming);
  }
  void finish_enumerating_with_error(Error error) override { finish(std::nullopt, error, false); }

 private:
  void finish(std::optional<SyncAnchor> anchor, std::optional<Error> error, bool more_coming) {
    WorkingSetReport report;
    {
      std::lock_guard lock(mu_);
      if (finished_) return;  // an extension that finishes twice is not believed twice
      finished_ = true;
      report = std::move(report_);
    }
    report.anchor = anchor ? std::move(*anchor) : report.from;
    report.error = error;
    if (error) {
      // A failed pass reports nothing; its gatherings are not to be applied.
      report.updated.clear();
      report.deleted.clear();
    }
    const std::string domain = report.domain;
    if (auto host = host_.lock())
      host->pass_finished(domain, generation_, std::move(report), more_coming);
  }

  std::weak_ptr<Host::Impl> host_;
  std::uint64_t generation_;
  std::mutex mu_;
  bool finished_ = false;
  WorkingSetReport report_;
};

}  // namespace

void Host::Impl::rescan() {
  std::lock_guard rescan_lock(rescan_mu);
  if (stopped) return;
  auto records = read_domain_registry(registry_file());
  if (!records) {
    // The last good look stays in force; the next change of the file tries again.
    if (options.on_registry_error) options.on_registry_error(records.error());
    return;
  }

  std::vector<Served> to_stop;
  std::vector<DomainRecord> to_start;
  std::vector<std::string> to_signal;
  {
    std::lock_guard lock(mu);
    std::map<std::string, const DomainRecord*, std::less<>> wanted;
    order.clear();
    for (const auto& r : *records) {
      if (!r.connected || wanted.contains(r.identifier)) continue;
      wanted.emplace(r.identifier, &r);
      order.push_back(r.identifier);
    }
    for (auto it = served.begin(); it != served.end();) {
      auto w = wanted.find(it->first);
      if (w == wanted.end() || w->second->display_name != it->second.domain.display_name) {
        to_stop.push_back(std::move(it->second));
        it = served.erase(it);
        continue;
      }
      if (w->second->working_set_signals != it->second.signals) {
        it->second.signals = w->second->working_set_signals;
        to_signal.push_back(it->first);
      }
      ++it;
    }
    for (const auto& id : order)
      if (!served.contains(id)) to_start.push_back(*wanted.at(id));
  }

  for (auto& s : to_stop) {
    const std::string id = s.domain.identifier;
    const bool removed = std::none_of(records->begin(), records->end(),
                                      [&](const DomainRecord& r) { return r.identifier == id; });
    const fs::path folder = s.presentation ? s.folder : fs::path();
    let_go(s);
    // The registry could not take away a folder that was mounted; an empty
    // one of a removed domain goes now.
    if (removed && !folder.empty()) ::rmdir(folder.c_str());
    s = Served{};  // the instance goes here, outside every lock, before anyone hears of it
    if (options.on_stop_serving) options.on_stop_serving(id);
  }

  for (const auto& r : to_start) {
    Domain domain{r.identifier, r.display_name};
    auto extension = options.factory ? options.factory(domain) : nullptr;
    if (!extension) continue;
    Served s;
    s.domain = domain;
    s.extension = extension;
    s.working_set = extension->enumerator(ItemIdentifier(kWorkingSetContainer));
    auto working_set = s.working_set;
    s.signals = r.working_set_signals;
    if (options.present && !r.hidden && !r.path.empty()) {
      s.presentation = options.present(domain, r.path, extension);
      s.folder = r.path;
    }
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mu);
      generation = s.generation = next_generation++;
      served.insert_or_assign(r.identifier, std::move(s));
    }
    if (options.on_serve) options.on_serve(domain);
    std::weak_ptr<Impl> self = weak_from_this();
    working_set->current_sync_anchor([self, id = r.identifier, generation](SyncAnchor anchor) {
      auto host = self.lock();
      if (!host) return;
      std::lock_guard lock(host->mu);
      auto it = host->served.find(id);
      if (it == host->served.end() || it->second.generation != generation ||
          it->second.anchor_known)
        return;
      it->second.anchor = std::move(anchor);
      it->second.anchor_known = true;
    });
  }

  for (const auto& id : to_signal) start_pass(id);
}

void Host::Impl::start_pass(std::string_view domain) {
  std::shared_ptr<Enumerator> enumerator;
  SyncAnchor from;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu);
    auto it = served.find(domain);
    if (it == served.end()) return;
    Served& s = it->second;
    if (s.pass_running) {
      s.pass_wanted = true;
      return;
    }
    s.pass_running = true;
    s.anchor_known = true;  // from here on the passes keep it
    enumerator = s.working_set;
    from = s.anchor;
    generation = s.generation;
  }
  auto observer =
      std::make_shared<PassObserver>(weak_from_this(), std::string(domain), generation, from);
  enumerator->enumerate_changes(std::move(observer), from);
}

void Host::Impl::pass_finished(const std::string& domain, std::uint64_t generation,
                               WorkingSetReport report, bool more_coming) {
  bool again = false;
  std::shared_ptr<Presentation> presentation;
  {
    std::lock_guard lock(mu);
    auto it = served.find(domain);
    if (it != served.end() && it->second.generation == generation) {
      Served& s = it->second;
      presentation = s.presentation;
      if (!report.error) s.anchor = report.anchor;
      s.pass_running = false;
      again = s.pass_wanted || more_coming;
      s.pass_wanted = false;
    }
  }
  if (presentation && !report.error) presentation->changed(report);
  if (options.on_working_set) options.on_working_set(report);
  if (again) start_pass(domain);
}

namespace {

// Watches the folder that holds the registry; fails (and is tried again
// at the next look) while the folder does not exist.
int add_watch(int inotify_fd, const fs::path& dir) {
  return ::inotify_add_watch(inotify_fd, dir.c_str(),
                             IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                                 IN_DELETE_SELF | IN_MOVE_SELF);
}

}  // namespace

void Host::Impl::watch(Signature last, UniqueFd inotify, int wd, fs::path watched) {
  const int inotify_fd = inotify.get();
  const int period = static_cast<int>(std::max<std::int64_t>(1, options.poll_interval.count()));
  alignas(inotify_event) char buf[16 * 1024];

  for (;;) {
    const fs::path dir = options.group_dir ? options.group_dir() : fs::path();
    if (inotify_fd >= 0 && (wd < 0 || dir != watched)) {
      if (wd >= 0) ::inotify_rm_watch(inotify_fd, wd);
      wd = add_watch(inotify_fd, dir);
      watched = dir;
      // Whatever happened before the watch was in place is caught by the
      // signature below.
    }
    Signature now = signature_of(dir / std::string(kRegistryName));
    if (now != last) {
      last = now;
      rescan();
      continue;
    }
    pollfd fds[2] = {{wake_fd.get(), POLLIN, 0}, {inotify_fd, POLLIN, 0}};
    int n = ::poll(fds, inotify_fd >= 0 ? 2 : 1, period);
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && (fds[0].revents & POLLIN)) break;

    bool named = false;
    if (n > 0 && inotify_fd >= 0 && (fds[1].revents & POLLIN)) {
      for (;;) {
        ssize_t got = ::read(inotify_fd, buf, sizeof buf);
        if (got <= 0) break;
        for (char* p = buf; p < buf + got;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
            wd = -1;
            named = true;
          }
          if (ev->len > 0 && std::string_view(ev->name) == kRegistryName) named = true;
          p += sizeof(inotify_event) + ev->len;
        }
      }
    }
    if (named) {
      last = signature_of(dir / std::string(kRegistryName));
      rescan();
    }
  }
}

void Host::Impl::stop_watching() {
  std::thread t;
  {
    std::lock_guard lock(watcher_mu);
    if (wake_fd) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto w = ::write(wake_fd.get(), &one, sizeof one);
    }
    t = std::move(watcher);
  }
  if (t.joinable()) t.join();
  std::lock_guard lock(watcher_mu);
  wake_fd.reset();
}

void Host::Impl::stop_serving_all() {
  {
    std::lock_guard rescan_lock(rescan_mu);
    stopped = true;
  }
  std::map<std::string, Served, std::less<>> taken;
  {
    std::lock_guard lock(mu);
    taken.swap(served);
    order.clear();
  }
  for (auto& [id, s] : taken) {
    let_go(s);
    s = Served{};
    if (options.on_stop_serving) options.on_stop_serving(id);
  }
}

Host::Host(HostOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
}

Host::~Host() { stop(); }

void Host::start() {
  {
    std::lock_guard lock(impl_->rescan_mu);
    impl_->stopped = false;
  }
  std::lock_guard lock(impl_->watcher_mu);
  const bool watching = impl_->watcher.joinable();
  // The watch is in place before the first look, so no change between the
  // two goes unnoticed.
  UniqueFd inotify;
  int wd = -1;
  fs::path dir = impl_->options.group_dir ? impl_->options.group_dir() : fs::path();
  if (!watching && impl_->options.file_events) {
    inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (inotify) wd = add_watch(inotify.get(), dir);
  }
  Signature before = signature_of(impl_->registry_file());
  impl_->rescan();
  if (watching) return;
  impl_->wake_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl_->wake_fd) return;  // no watching; rescan() still works
  impl_->watcher = std::thread(
      [impl = impl_.get(), before, inotify = std::move(inotify), wd, dir]() mutable {
        impl->watch(before, std::move(inotify), wd, dir);
      });
}

void Host::stop() {
  impl_->stop_watching();
  impl_->stop_serving_all();
}

void Host::rescan() { impl_->rescan(); }

std::vector<Domain> Host::served() const {
  std::lock_guard lock(impl_->mu);
  std::vector<Domain> out;
  for (const auto& id : impl_->order)
    if (auto it = impl_->served.find(id); it != impl_->served.end())
      out.push_back(it->second.domain);
  return out;
}

std::shared_ptr<ReplicatedExtension> Host::extension(std::string_view domain) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->served.find(domain);
  return it == impl_->served.end() ? nullptr : it->second.extension;
}

std::optional<SyncAnchor> Host::working_set_anchor(std::string_view domain) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->served.find(domain);
  if (it == impl_->served.end()) return std::nullopt;
  return it->second.anchor;
}

void Host::signal_working_set(std::string_view domain) { impl_->start_pass(domain); }

}  // namespace vellora::platform::fp
