/*
 * Turns the callback-style calls of the platform's domain manager into blocking functions with
 * deadlines. A request that needs an answer goes to the manager domain_layer() picks, its
 * completion sends into a OneShot, and the calling thread waits there as long as timings() allows.
 * Changes share wait_change, which folds the answer into success or an error text; listing reduces
 * it to identifiers. The deadlines and the test manager are process-wide, and the mount jobs at
 * the end build on these calls.
 */
#include "src/mount/domains.h"

#include <unistd.h>

#include <atomic>

#include "src/appgroup/drives.h"
#include "src/appgroup/folder.h"
#include "src/mount/mount.h"
#include "src/base/util.h"

namespace vellora::finder {

namespace {

using Clock = std::chrono::steady_clock;
using Outcome = std::optional<std::string>;  // none: success

struct TimingState {
  std::mutex mu;
  Timings value;
};

TimingState& timing_state() {
  static TimingState s;
  return s;
}

std::atomic<platform::FileProviderManager*>& test_layer() {
  static std::atomic<platform::FileProviderManager*> layer{nullptr};
  return layer;
}

platform::FileProviderManager& real_layer() {
  // Left alive at exit: completions may still arrive on its thread.
  static auto* layer = new platform::DomainRegistry(
      [] { return appgroup::group_dir(); },
      [] {
        std::filesystem::path home = util::home_dir().value_or("");
        return home / "Library" / "CloudStorage";
      });
  return *layer;
}

// Runs a call whose completion reports an error text, and waits for it.
template <class Call>
std::expected<void, std::string> wait_change(Call&& call) {
  // The channel's state is shared with the completion, so an answer after the deadline still has
  // somewhere to go and is just not read. A timeout cancels nothing: the change may still take
  // effect later.
  OneShot<Outcome> channel;
  auto tx = channel.sender();
  call([tx](std::optional<std::string> error) { tx.send(std::move(error)); });
  auto got = channel.wait_for(timings().change);
  // The outer optional is empty when no answer came in time, the inner one on success. An answer
  // holding "denied" passes this test and is returned as the error by the next.
  if (!got) return std::unexpected(std::string(kTimedOut));
  if (*got) return std::unexpected(std::move(**got));
  return {};
}

}  // namespace

Timings timings() {
  auto& s = timing_state();
  std::lock_guard lock(s.mu);
  return s.value;
}

void set_timings_for_test(std::optional<Timings> t) {
  auto& s = timing_state();
  std::lock_guard lock(s.mu);
  s.value = t.value_or(Timings{});
}

platform::FileProviderManager& domain_layer() {
  // Loaded once, so the pointer tested is also the one returned, even if it is swapped meanwhile.
  if (auto* layer = test_layer().load()) return *layer;
  return real_layer();
}

void set_domain_layer_for_test(platform::FileProviderManager* layer) { test_layer().store(layer); }

platform::FileProviderDomain new_domain(std::string identifier, std::string display_name) {
  return {std::move(identifier), std::move(display_name), false};
}

std::vector<std::string> list_domain_ids() {
  OneShot<std::vector<std::string>> channel;
  auto tx = channel.sender();
  domain_layer().get_domains([tx](std::optional<std::vector<platform::FileProviderDomain>> domains,
                                  std::optional<std::string>) {
    std::vector<std::string> ids;
    if (domains)
      for (auto& d : *domains) ids.push_back(std::move(d.identifier));
    // Sent after an error too, as an empty list, so the waiter need not sit out the deadline. The
    // result can't tell failure, timeout and no domains apart; drop_lost_drives stops on an empty
    // list.
    tx.send(std::move(ids));
  });
  return channel.wait_for(timings().list).value_or(std::vector<std::string>{});
}

std::expected<void, std::string> set_domain_connected(const std::string& id, bool connect) {
  const auto domain = new_domain(id, "");
  auto& layer = domain_layer();
  if (!layer.has_manager(domain)) return std::unexpected(std::string(kNoManager));
  return wait_change([&](platform::ErrorCompletion done) {
    if (connect)
      layer.reconnect(domain, std::move(done));
    else
      layer.disconnect(domain, std::string(kDisconnectReason), std::move(done));
  });
}

void signal_working_set(const std::string& id) {
  const auto domain = new_domain(id, "");
  auto& layer = domain_layer();
  if (!layer.has_manager(domain)) return;
  layer.signal_working_set(domain, [](std::optional<std::string>) {});
}

std::expected<void, std::string> remove_domain(const std::string& id) {
  const auto domain = new_domain(id, "");
  return wait_change([&](platform::ErrorCompletion done) {
    domain_layer().remove_domain(domain, std::move(done));
  });
}

std::expected<void, std::string> add_domain(const platform::FileProviderDomain& domain) {
  return wait_change([&](platform::ErrorCompletion done) {
    domain_layer().add_domain(domain, std::move(done));
  });
}

void reconnect_domains() {
  (void)::unlink(appgroup::quit_marker_path().c_str());
  // One after another, and a failure doesn't stop the rest. With the default deadlines and three
  // drives this can take up to 15 + 3 * 30 = 105 seconds.
  for (const auto& id : list_domain_ids()) {
    if (id == kPlaceholderDomain) continue;
    if (auto done = set_domain_connected(id, true); !done)
      util::log("couldn't reconnect a Finder location: " + done.error());
  }
}

}  // namespace vellora::finder

namespace vellora::mount {

Status add_domain_job(const std::string& id, const std::string& name, const std::string& url) {
  // Written first, so no domain is added for a drive whose record could not be stored.
  if (auto put = appgroup::put_drive(id, {name, url}); !put) return put;

  bool placeholder = false;
  for (const auto& d : finder::list_domain_ids())
    if (d == finder::kPlaceholderDomain) placeholder = true;
  // A listing that failed looks the same as a missing placeholder, so one that exists may be added
  // again here.
  if (!placeholder) {
    auto domain = finder::new_domain(std::string(finder::kPlaceholderDomain),
                                     std::string(finder::kPlaceholderName));
    domain.hidden = true;
    (void)finder::add_domain(domain);  // the drive's own domain is added anyway
  }
  return finder::add_domain(finder::new_domain(id, name));
}

std::vector<std::string> list_domain_ids_job() {
  std::vector<std::string> ids = finder::list_domain_ids();
  std::erase(ids, std::string(finder::kPlaceholderDomain));
  return ids;
}

}  // namespace vellora::mount
