/*
 * Keeps a table of served domains in step with the registry. A rescan sorts the registry's records
 * against that table into domains to stop, to start and to signal, then does the work in that
 * order with the table's lock released. A signal becomes a change pass: start_pass gives the
 * working-set enumerator an observer, and the observer returns its gathered report to
 * pass_finished, which moves the anchor on and informs the presentation. Two mutexes guard the
 * state: rescan_mu serialises looks at the registry, mu covers the table itself, and rescan_mu is
 * taken first where both are needed. Extension answers may arrive late, so each serving carries a
 * generation number by which they are matched.
 */
#include "platform/fileprovider_host.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "platform/fileprovider_domains.h"
#include "platform/mount_watch.h"
#include "platform/registry_watch.h"

namespace vellora::platform::fp {

namespace fs = std::filesystem;

namespace {

// All that is kept for one domain being served. An entry is moved out of the table before it is
// taken down, so its teardown can run without the table's lock.
struct Served {
  Domain domain;
  std::shared_ptr<ReplicatedExtension> extension;
  std::shared_ptr<Enumerator> working_set;
  std::shared_ptr<Presentation> presentation;
  fs::path folder;  // where the presentation shows it
  // Start of the next change pass. It stays default-made until the enumerator tells its current
  // anchor or a pass finishes without error.
  SyncAnchor anchor;
  bool anchor_known = false;
  std::uint64_t signals = 0;  // the registry's counter as last seen
  // Set from next_generation each time the domain is served. If a domain served as generation 4 is
  // renamed and served again as 5, a late answer for 4 finds the number different and leaves the
  // new entry alone.
  std::uint64_t generation = 0;
  bool pass_running = false;
  // Set when a pass is asked for while one runs. It is a flag and not a count, so three such
  // requests lead to one further pass.
  bool pass_wanted = false;
};

}  // namespace

// Held by shared_ptr so that observers and anchor callbacks can keep a weak reference: an answer
// that comes after the host is gone finds nothing to lock and is dropped.
struct Host::Impl : std::enable_shared_from_this<Host::Impl> {
  HostOptions options;

  mutable std::mutex mu;  // never held while calling into an extension or a callback
  // The connected, not lost identifiers in registry order. An identifier can stand here without an
  // entry in the table, for instance when the factory made no instance, so readers look each one
  // up.
  std::vector<std::string> order;
  std::map<std::string, Served, std::less<>> served;
  std::uint64_t next_generation = 1;
  // Domains whose folder was unmounted from outside, not served again while
  // the registry lists them as connected.
  std::set<std::string, std::less<>> lost;

  std::mutex rescan_mu;  // one rescan at a time; taken before mu
  bool stopped = false;  // under rescan_mu

  RegistryWatch registry_watch;
  std::unique_ptr<MountWatch> mount_watch;  // made with the host, ended in its destructor

  fs::path registry_file() const {
    return domain_registry_path(options.group_dir ? options.group_dir() : fs::path());
  }

  void rescan();
  void start_pass(std::string_view domain);
  void pass_finished(const std::string& domain, std::uint64_t generation, WorkingSetReport report,
                     bool more_coming);
  void stop_serving_all();
  // Takes a served domain's presentation down and releases its folder.
  void let_go(Served& s);
  void folder_gone(const fs::path& folder);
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
  // More coming is passed through unchanged; pass_finished then starts another pass from the
  // anchor given here.
  void finish_enumerating_changes(SyncAnchor anchor, bool more_coming) override {
    finish(std::move(anchor), std::nullopt, more_coming);
  }
  void finish_enumerating_with_error(Error error) override { finish(std::nullopt, error, false); }

 private:
  // Both endings meet here. The report is moved out under the lock and delivered after it is
  // released; items that arrive after the finish are gathered into a report nobody reads.
  void finish(std::optional<SyncAnchor> anchor, std::optional<Error> error, bool more_coming) {
    WorkingSetReport report;
    {
      std::lock_guard lock(mu_);
      if (finished_) return;  // an extension that finishes twice is not believed twice
      finished_ = true;
      report = std::move(report_);
    }
    // On an error there is no new anchor, so the report repeats the one the pass began from.
    report.anchor = anchor ? std::move(*anchor) : report.from;
    report.error = error;
    if (error) {
      // A failed pass reports nothing; its gatherings are not to be applied.
      report.updated.clear();
      report.deleted.clear();
    }
    // Copied because the report is moved into the same call that takes the domain by reference;
    // report.domain could not serve as that argument.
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

// Holds rescan_mu from the reading of the file to the last start_pass, so two looks cannot both
// start the same domain. The table's own lock is held just while the differences are worked out.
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
    // A lost domain may be served again once the registry let it go.
    std::erase_if(lost, [&](const std::string& id) {
      return std::none_of(records->begin(), records->end(), [&](const DomainRecord& r) {
        return r.identifier == id && r.connected;
      });
    });
    for (const auto& r : *records) {
      // When an identifier is listed twice, its first connected record counts. The map points into
      // the records, which stay unchanged for the whole rescan.
      if (!r.connected || wanted.contains(r.identifier) || lost.contains(r.identifier)) continue;
      wanted.emplace(r.identifier, &r);
      order.push_back(r.identifier);
    }
    for (auto it = served.begin(); it != served.end();) {
      auto w = wanted.find(it->first);
      // A renamed domain is stopped here and, no longer being in the table, is picked up again
      // below as one to start.
      if (w == wanted.end() || w->second->display_name != it->second.domain.display_name) {
        to_stop.push_back(std::move(it->second));
        it = served.erase(it);
        continue;
      }
      // Any difference asks for one pass, however large it is: a counter that went from 3 to 5
      // since the last look gives a single pass.
      if (w->second->working_set_signals != it->second.signals) {
        it->second.signals = w->second->working_set_signals;
        to_signal.push_back(it->first);
      }
      ++it;
    }
    for (const auto& id : order)
      if (!served.contains(id)) to_start.push_back(*wanted.at(id));
  }

  // Stops come before starts because a renamed domain may use the same folder again: the old
  // presentation has to leave it before the new one is made there.
  for (auto& s : to_stop) {
    const std::string id = s.domain.identifier;
    // Tells a domain gone from the registry from one merely disconnected or renamed, whose folder
    // has to stay. The rmdir below takes away only an empty folder, and its failure is ignored.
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
    // Without an instance the domain stays out of the table, so the next rescan tries the factory
    // again.
    if (!extension) continue;
    Served s;
    s.domain = domain;
    s.extension = extension;
    s.working_set = extension->enumerator(ItemIdentifier(kWorkingSetContainer));
    auto working_set = s.working_set;
    // The present count is taken as already seen: a domain first met with a counter of 3 gets no
    // pass until the counter changes.
    s.signals = r.working_set_signals;
    // A hidden domain, or one without a path, is still served and can be signalled; it just has no
    // presentation. The same holds when its folder cannot be prepared.
    if (options.present && !r.hidden && !r.path.empty()) {
      std::expected<void, std::string> ready;
      if (options.prepare_folder) ready = options.prepare_folder(domain, r.path);
      if (ready) {
        s.presentation = options.present(domain, r.path, extension);
        s.folder = r.path;
        if (s.presentation && mount_watch) mount_watch->watch(s.folder);
      } else if (options.on_folder_error) {
        options.on_folder_error(domain, ready.error());
      }
    }
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mu);
      generation = s.generation = next_generation++;
      // Stored before the anchor is asked for, and with the lock released again, because the
      // enumerator may answer within the call and its callback takes the lock and looks for this
      // entry.
      served.insert_or_assign(r.identifier, std::move(s));
    }
    if (options.on_serve) options.on_serve(domain);
    std::weak_ptr<Impl> self = weak_from_this();
    working_set->current_sync_anchor([self, id = r.identifier, generation](SyncAnchor anchor) {
      auto host = self.lock();
      if (!host) return;
      std::lock_guard lock(host->mu);
      auto it = host->served.find(id);
      // Drops an answer meant for an earlier serving, and one that comes after a pass has begun,
      // since it could otherwise overwrite the anchor that pass finished with.
      if (it == host->served.end() || it->second.generation != generation ||
          it->second.anchor_known)
        return;
      it->second.anchor = std::move(anchor);
      it->second.anchor_known = true;
    });
  }

  for (const auto& id : to_signal) start_pass(id);
}

// Starts a pass, or notes the wish when one is running, so a domain has at most one pass at a
// time. An unknown domain is ignored. What the pass needs is copied under the lock, as the
// enumerator may finish within the call and so re-enter pass_finished.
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
    // A pass of an earlier serving changes nothing in the entry, reaches no presentation and is
    // not repeated; its report still goes to on_working_set.
    if (it != served.end() && it->second.generation == generation) {
      Served& s = it->second;
      presentation = s.presentation;
      // After an error the anchor stays, so the next pass asks for the same changes again.
      if (!report.error) s.anchor = report.anchor;
      s.pass_running = false;
      // A signal held during a failed pass still gets its pass; an error alone does not cause a
      // repeat.
      again = s.pass_wanted || more_coming;
      s.pass_wanted = false;
    }
  }
  if (presentation && !report.error) presentation->changed(report);
  if (options.on_working_set) options.on_working_set(report);
  if (again) start_pass(domain);
}

void Host::Impl::let_go(Served& s) {
  // Unmounted first: nothing reaches the instance through the folder once it is let go.
  if (s.presentation) {
    // Forgotten before the presentation stops, so that the host's own unmount is not taken for one
    // from outside.
    if (mount_watch) mount_watch->forget(s.folder);
    s.presentation->stop();
    if (options.release_folder) options.release_folder(s.folder);
  }
  if (s.working_set) s.working_set->invalidate();
  if (s.extension) s.extension->invalidate();
}

// Called by the mount watch. Waits for a running rescan, then marks the domain lost and takes it
// out of the table under the same locks, so no rescan in between can serve it again. A folder no
// presented domain uses is ignored.
void Host::Impl::folder_gone(const fs::path& folder) {
  std::optional<Served> taken;
  {
    std::lock_guard rescan_lock(rescan_mu);
    if (stopped) return;
    std::lock_guard lock(mu);
    for (auto it = served.begin(); it != served.end(); ++it) {
      if (!it->second.presentation || it->second.folder != folder) continue;
      lost.insert(it->first);
      std::erase(order, it->first);
      taken = std::move(it->second);
      served.erase(it);
      break;
    }
  }
  if (!taken) return;
  const Domain domain = taken->domain;
  let_go(*taken);
  taken.reset();
  if (options.on_stop_serving) options.on_stop_serving(domain.identifier);
  if (options.on_lost) options.on_lost(domain);
}

// Taking rescan_mu waits out a rescan under way; with the flag set, later ones return at once and
// cannot refill the table once it is emptied.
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
  if (impl_->options.watch_mounts) {
    std::weak_ptr<Impl> self = impl_;
    // The callback holds a weak reference, since the watch belongs to the same object and a shared
    // one would keep both alive for good.
    impl_->mount_watch = std::make_unique<MountWatch>([self](const fs::path& folder) {
      if (auto host = self.lock()) host->folder_gone(folder);
    });
  }
}

Host::~Host() {
  stop();
  // Its thread is joined here, never on itself through the last reference.
  impl_->mount_watch.reset();
}

void Host::start() {
  {
    std::lock_guard lock(impl_->rescan_mu);
    // Cleared before the watch starts, or the rescans it asks for would return without doing
    // anything. This also lets a stopped host be started again.
    impl_->stopped = false;
  }
  RegistryWatchOptions watch;
  watch.group_dir = impl_->options.group_dir;
  watch.poll_interval = impl_->options.poll_interval;
  watch.file_events = impl_->options.file_events;
  // rescan() works without the watch when no thread can be had.
  impl_->registry_watch.start(std::move(watch), [impl = impl_.get()] { impl->rescan(); });
}

void Host::stop() {
  impl_->registry_watch.stop();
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

std::vector<std::pair<std::string, std::size_t>> Host::pending_uploads() const {
  std::vector<std::pair<std::string, std::size_t>> out;
  for (auto& [id, state] : upload_states()) out.emplace_back(std::move(id), state.pending);
  return out;
}

std::vector<std::pair<std::string, UploadState>> Host::upload_states() const {
  std::vector<std::pair<std::string, std::shared_ptr<Presentation>>> shown;
  {
    std::lock_guard lock(impl_->mu);
    // The copied pointers keep each presentation alive while it is asked, even if its domain is
    // let go meanwhile. The result follows the map's identifier order, not the registry's.
    for (const auto& [id, s] : impl_->served)
      if (s.presentation) shown.emplace_back(id, s.presentation);
  }
  // Asked outside the host's lock, as every call into a presentation is.
  std::vector<std::pair<std::string, UploadState>> out;
  for (const auto& [id, p] : shown)
    if (UploadState state = p->upload_state(); state.pending > 0) out.emplace_back(id, std::move(state));
  return out;
}

std::vector<std::string> Host::served_ids() const {
  std::lock_guard rescan_lock(impl_->rescan_mu);
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& [id, s] : impl_->served) out.push_back(id);
  return out;
}

void Host::signal_working_set(std::string_view domain) { impl_->start_pass(domain); }

}  // namespace vellora::platform::fp
