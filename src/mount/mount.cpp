#include "src/mount/mount.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "src/storage/backend.h"
#include "src/mount/dav_server.h"
#include "src/mount/davfs.h"
#include "src/mount/domains.h"
#include "src/appgroup/drives.h"
#include "src/mount/extension_host.h"
#include "src/mount/finder.h"
#include "src/mount/lost_drives.h"
#include "platform/drive_folder.h"
#include "platform/memory.h"
#include "platform/sidebar_bookmarks.h"
#include "src/base/runtime_asio.h"
#include "src/base/text.h"
#include "src/base/util.h"

namespace vellora::mount {

namespace {

namespace asio = boost::asio;

// The drive's local server. Stopping it closes the listeners; connections
// accepted before are served until their clients close them, and keep the
// served filesystem alive until then.
class ServerTask {
 public:
  explicit ServerTask(std::unique_ptr<DriveServer> server)
      : port_(server->port()), server_(std::move(server)) {}
  std::uint16_t port() const { return port_; }
  void abort() {
    std::lock_guard lock(mu_);
    if (server_) server_->stop();
    server_.reset();
  }

 private:
  const std::uint16_t port_;
  std::mutex mu_;
  std::unique_ptr<DriveServer> server_;
};

// Signals the drive's working set one period after the previous signal
// finished, so a slow signal stretches the period and two never overlap.
class RefreshTask : public std::enable_shared_from_this<RefreshTask> {
 public:
  RefreshTask(std::string id, std::chrono::milliseconds period)
      : id_(std::move(id)),
        period_(period),
        strand_(asio::make_strand(runtime::io())),
        timer_(strand_) {}

  void arm() {
    asio::dispatch(strand_, [self = shared_from_this()] {
      if (self->aborted_) return;
      self->timer_.expires_after(self->period_);
      self->timer_.async_wait([self](boost::system::error_code ec) {
        if (ec || self->aborted_) return;
        runtime::spawn_blocking([self] {
          try {
            finder::signal_working_set(self->id_);
          } catch (...) {
            // A failed signal is no reason to stop signalling.
          }
          self->arm();
        });
      });
    });
  }

  void abort() {
    aborted_ = true;
    asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
  }

 private:
  std::string id_;
  std::chrono::milliseconds period_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;
  std::atomic<bool> aborted_{false};
};

struct MountEntry {
  std::string id;
  std::string name;
  std::string mount_point;
  std::shared_ptr<ServerTask> server_task;
  std::shared_ptr<RefreshTask> refresh_task;
};

struct Mounts {
  // One mount at a time, held from the registry lookup to the insert.
  std::mutex mount_lock;
  // Lock order: mount lock, registry, then the location cache of finder.
  std::mutex mu;
  std::unordered_map<std::string, MountEntry> registry;
  // Connections being deleted; guarded by mu.
  std::unordered_set<std::string> retiring;
};

Mounts& mounts() {
  static auto* m = new Mounts;  // tasks may still look it up during exit
  return *m;
}

void take_down(MountEntry& entry) {
  if (entry.server_task) entry.server_task->abort();
  if (entry.refresh_task) entry.refresh_task->abort();
  if (auto gone = platform::remove_sidebar_bookmark(entry.mount_point); !gone)
    util::log("couldn't take the drive out of the sidebar: " + gone.error());
  // The host removes the folder once it has unmounted it; where no host
  // showed the drive, the empty folder goes here.
  platform::release_drive_folder(entry.mount_point);
}

void list_in_sidebar(const std::string& where, const std::string& name) {
  if (auto listed = platform::add_sidebar_bookmark(where, name); !listed)
    util::log("couldn't list the drive in the sidebar: " + listed.error());
}

// The host that shows the drives ended for good: their folders are dead
// mounts, so their sidebar places go until a mount starts a host again.
void host_given_up() {
  std::vector<std::string> places;
  {
    std::lock_guard lock(mounts().mu);
    for (const auto& [id, entry] : mounts().registry) places.push_back(entry.mount_point);
  }
  for (const auto& where : places)
    if (auto gone = platform::remove_sidebar_bookmark(where); !gone)
      util::log("couldn't take the drive out of the sidebar: " + gone.error());
}

// What the mounts need of the host's life; set once, before the first host.
void follow_host_and_registry() {
  static std::once_flag once;
  std::call_once(once, [] {
    set_host_end_handling({.wanted = [] { return !mounted_ids().empty(); },
                           .given_up = host_given_up});
    watch_lost_drives();
  });
}

std::expected<std::shared_ptr<ServerTask>, std::string> start_server(Backend backend,
                                                                     const std::string& token) {
  auto fs = std::make_shared<davfs::CloudFs>(std::move(backend));
  // Listing the start folder clears what uploads of an earlier run that
  // ended in them left there; the drive serves meanwhile.
  runtime::spawn_blocking([lister = fs->clone()] { (void)lister->cached_listing("/"); });
  auto server = DriveServer::start(std::move(fs), token);
  if (!server) return std::unexpected(server.error());
  return std::make_shared<ServerTask>(std::move(*server));
}

}  // namespace

Result<MountedConnection> mount_connection(const Connection& connection, std::string_view secret,
                                           const std::function<bool()>& still_saved) {
  auto& m = mounts();
  std::lock_guard mount_lock(m.mount_lock);
  std::optional<MountedConnection> existing;
  {
    std::lock_guard lock(m.mu);
    if (auto it = m.registry.find(connection.id); it != m.registry.end())
      existing = MountedConnection{it->second.id, it->second.name, it->second.mount_point};
    else if (m.retiring.contains(connection.id))
      return std::unexpected(Error::other("connection not found", Error::Kind::NotFound));
  }
  follow_host_and_registry();
  if (existing) {
    // Its host may have gone since (killed): the system would start it again.
    ensure_extension_host();
    // Taken out of the sidebar when a host gave up; the same line otherwise.
    list_in_sidebar(existing->mount_point, existing->name);
    return std::move(*existing);
  }
  if (still_saved && !still_saved())
    return std::unexpected(Error::other("connection not found", Error::Kind::NotFound));

  Backend backend = backend::build_backend(connection, secret);
  if (auto probe = backend::probe_root(backend); !probe) return std::unexpected(probe.error());

  const std::string token = util::uuid_hex();
  runtime::start();  // the refresh timer runs on the io threads
  auto server = start_server(std::move(backend), token);
  if (!server) return std::unexpected(Error::other(server.error()));
  const std::string url =
      "http://127.0.0.1:" + std::to_string((*server)->port()) + "/" + token + "/";

  const std::string name(text::trim(connection.name));
  Status added;
  try {
    added = add_domain_job(connection.id, name, url);
  } catch (const std::exception& e) {
    added = std::unexpected(std::string("the job failed: ") + e.what());
  }
  if (!added) {
    (*server)->abort();
    appgroup::remove_drive(connection.id);
    return std::unexpected(Error::other("macOS could not add the Finder location: " + added.error()));
  }

  auto refresh = std::make_shared<RefreshTask>(connection.id, finder::timings().refresh);
  refresh->arm();
  std::string where = finder::mount_point(name);
  list_in_sidebar(where, name);
  {
    std::lock_guard lock(m.mu);
    m.registry.insert_or_assign(connection.id,
                                MountEntry{connection.id, name, where, *server, refresh});
  }
  // The domain is registered, so a host started now serves it from the start;
  // and the drive is recorded, so a host that ends at once is started again.
  ensure_extension_host();
  return MountedConnection{connection.id, name, std::move(where)};
}

void retire(const std::string& id) {
  {
    std::lock_guard lock(mounts().mu);
    mounts().retiring.insert(id);
  }
  unmount(id);
}

void end_retire(const std::string& id) {
  std::lock_guard lock(mounts().mu);
  mounts().retiring.erase(id);
}

std::vector<MountedConnection> mounted_connections() {
  auto& m = mounts();
  std::vector<MountedConnection> out;
  std::lock_guard lock(m.mu);
  for (const auto& [id, entry] : m.registry)
    out.push_back({entry.id, entry.name, finder::mount_point(entry.name)});
  return out;
}

std::vector<std::string> mounted_ids() {
  auto& m = mounts();
  std::lock_guard lock(m.mu);
  std::vector<std::string> out;
  for (const auto& [id, entry] : m.registry) out.push_back(id);
  return out;
}

void unmount(const std::string& id) {
  auto& m = mounts();
  // A mount in progress finishes first; otherwise its drive would be
  // recorded after this removal and stay served.
  std::lock_guard mount_lock(m.mount_lock);
  std::optional<MountEntry> entry;
  {
    std::lock_guard lock(m.mu);
    if (auto node = m.registry.extract(id)) entry = std::move(node.mapped());
  }
  finder::clear_mount_point_cache();
  // Whatever the manager answers, the drive is taken down.
  (void)finder::remove_domain(id);
  appgroup::remove_drive(id);
  const auto ids = finder::list_domain_ids();
  const bool only_placeholder =
      !ids.empty() && std::ranges::all_of(ids, [](const std::string& d) {
        return d == finder::kPlaceholderDomain;
      });
  if (only_placeholder) (void)finder::remove_domain(std::string(finder::kPlaceholderDomain));
  if (!entry) return;
  take_down(*entry);
  // The drive's listings and buffers go as its last requests end.
  platform::trim_after_large_work();
}

void unmount_all() {
  auto& m = mounts();
  std::unordered_map<std::string, MountEntry> taken;
  {
    std::lock_guard lock(m.mu);
    taken.swap(m.registry);
  }
  for (auto& [id, entry] : taken) {
    appgroup::remove_drive(id);
    take_down(entry);
  }
  if (!taken.empty()) platform::trim_after_large_work();
}

void signal_changed(const std::string& id) {
  {
    auto& m = mounts();
    std::lock_guard lock(m.mu);
    if (!m.registry.contains(id)) return;
  }
  try {
    std::thread([id] { finder::signal_working_set(id); }).detach();
  } catch (...) {
    // No thread to be had: this nudge is lost, the next periodic one comes.
  }
}

}  // namespace vellora::mount
