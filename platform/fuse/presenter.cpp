#include "platform/fuse/presenter.h"

#include <cctype>

#include "platform/fuse/journal.h"
#include "platform/fuse/recovery.h"
#include "platform/fuse/session.h"
#include "platform/fuse/write_back.h"
#include "platform/stale_mount.h"
#include "src/base/util.h"

namespace vellora::platform::fp {

namespace fs = std::filesystem;

namespace {

// The mount's name in the mount table: no commas or spaces, which would
// split the options.
std::string fs_name(std::string_view id) {
  std::string out = "vellora:";
  for (char c : id)
    out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') ? c : '_';
  return out;
}

}  // namespace

struct Presenter::Impl {
  PresenterOptions options;
  std::shared_ptr<fuse::Session> session;
};

Presenter::Presenter(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Presenter::~Presenter() { stop(); }

void Presenter::stop() { impl_->session->stop(); }

void Presenter::changed(const WorkingSetReport& report) { impl_->session->changed(report); }

const fs::path& Presenter::folder() const { return impl_->options.folder; }

PresenterCounts Presenter::counts() const {
  auto& s = *impl_->session;
  auto c = s.drive->counts();
  PresenterCounts out{c.table.nodes,     c.table.listings,   c.table.enumerations,
                      c.table.listing_copies, c.open_files, c.pending_uploads,
                      s.calls.size(),        c.store.replicas + c.store.work};
  std::lock_guard lock(s.notes_mu);
  out.changes_applied = s.notes_applied;
  return out;
}

std::size_t Presenter::pending_uploads() const { return impl_->session->drive->counts().pending_uploads; }

UploadState Presenter::upload_state() const { return impl_->session->drive->counts().uploads; }

std::expected<std::unique_ptr<Presenter>, std::string> Presenter::start(
    Domain domain, std::shared_ptr<ReplicatedExtension> extension, PresenterOptions options) {
  if (!extension) return std::unexpected("no extension to present");
  std::string error;
  clear_stale_mount(options.folder, &error);
  std::error_code ec;
  fs::create_directories(options.folder, ec);

  fuse::DriveOptions d;
  d.store.dir = options.replica_dir;
  d.store.limit = options.replica_limit;
  d.store.free_floor = options.free_floor;
  d.entry_lifetime = options.entry_lifetime;
  d.listing_lifetime = options.listing_lifetime;
  d.write_back.first_retry = options.upload_retry;
  d.write_back.delay = options.upload_delay;
  d.recovery_root = options.recovery_root;
  const std::string name = fs_name(domain.identifier);
  auto drive = fuse::Drive::open(std::move(domain), std::move(extension), d);
  if (!drive) return std::unexpected(drive.error());
  auto session = fuse::Session::start(*drive, name, options.folder);
  if (!session) {
    (*drive)->stop();
    return std::unexpected(session.error());
  }
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->session = std::move(*session);
  return std::unique_ptr<Presenter>(new Presenter(std::move(impl)));
}

fs::path replica_store_dir(std::string_view domain) {
  fs::path home = util::home_dir().value_or(fs::temp_directory_path().string());
  std::string leaf;
  for (char c : domain) leaf += (c == '/' || c == '\0') ? '_' : c;
  if (leaf.empty() || leaf == "." || leaf == "..") leaf = "_" + leaf;
  return home / "Library" / "Caches" / "net.vellora.files" / leaf;
}

bool keep_left_uploads(std::string_view domain, const std::string& display_name, const std::string& reason) {
  const fs::path dir = replica_store_dir(domain);
  std::error_code ec;
  if (!fs::exists(dir / "pending.log", ec)) {
    fs::remove_all(dir, ec);
    return true;
  }
  bool all = false;
  {
    auto journal = fuse::Journal::open(dir / "pending.log");
    if (!journal) {
      util::log("drive: the uploads left for \"" + display_name + "\" cannot be read: " + journal.error());
      return false;
    }
    all = fuse::WriteBack::keep_all(**journal, dir / "work", [&](const fs::path& copy, const std::string& place) {
      auto kept = fuse::keep_recovered(fuse::default_recovery_root(), copy, display_name, place, reason);
      if (!kept)
        util::log("drive: \"" + place + "\" of a deleted connection could not be kept (" +
                  util::os_error(kept.error()) + "); it stays in the store");
      return kept.has_value();
    });
  }
  if (all) fs::remove_all(dir, ec);
  return all;
}

PresentationFactory fuse_presentation(
    std::function<void(const Domain& domain, const std::string& error)> on_error) {
  return [on_error](const Domain& domain, const fs::path& folder,
                    std::shared_ptr<ReplicatedExtension> extension) -> std::shared_ptr<Presentation> {
    PresenterOptions options;
    options.folder = folder;
    options.replica_dir = replica_store_dir(domain.identifier);
    auto started = Presenter::start(domain, std::move(extension), std::move(options));
    if (!started) {
      if (on_error) on_error(domain, started.error());
      return nullptr;
    }
    return std::shared_ptr<Presentation>(std::move(*started));
  };
}

}  // namespace vellora::platform::fp
