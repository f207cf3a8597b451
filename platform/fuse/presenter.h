// Shows one served domain's items at the domain's folder through FUSE, the
// way the system presents a File Provider domain on macOS: every program
// that lists, reads, writes, renames or deletes files there is answered
// through the extension's entry points.
//
// The package, one concept a file:
//   glue.cpp         the FUSE operations: decode, call, reply
//   session.*        mount, loop, stop, change passes reaching the kernel
//   calls.*          requests answered off the FUSE threads, interrupts
//   drive*           what each call means for the domain's items: attributes
//                    and listings, contents and uploads, names
//   node_table.*     inodes, lookup counts, listings by name
//   open_file.*      one open file per item, shared by all its handles
//   write_back.*     uploads in the background, retried, never dropped
//   replica_store.*  fetched contents and working copies, budgeted
//   pending_fields.* times the origin does not keep (set by programs, of writes)
//   journal.*        the write-ahead log of what survives a crash (pending
//                    uploads by identifier and place, times)
//   recovery.*       where copies that cannot be sent are kept for the user
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/fileprovider_host.h"

namespace vellora::platform::fp {

struct PresenterOptions {
  std::filesystem::path folder;       // where the domain's root shows
  std::filesystem::path replica_dir;  // the domain's replica store, made 0700
  std::uint64_t replica_limit = std::uint64_t{4} << 30;  // bytes of replicas and working copies
  std::uint64_t free_floor = std::uint64_t{256} << 20;   // disk space the store leaves free
  // How long the kernel believes names and attributes.
  std::chrono::milliseconds entry_lifetime{1000};
  // How long the presenter believes its own listings (change passes drop
  // what they touch at once).
  std::chrono::milliseconds listing_lifetime{30000};
  // From the last close of a written file to its upload: a file renamed
  // meanwhile (rsync and cp write under a temporary name) goes once, under
  // its final name. fsync does not wait for it.
  std::chrono::milliseconds upload_delay{1000};
  // The pause before the first retry of a failed upload (doubling up to a minute).
  std::chrono::milliseconds upload_retry{1000};
  // Where files that cannot be sent are kept (<root>/<drive>/<path>);
  // empty: ~/Vellora Recovered Files.
  std::filesystem::path recovery_root;
};

// What the presenter holds now, for tests and the log.
struct PresenterCounts {
  std::size_t nodes = 0;
  std::size_t listings = 0;
  std::uint64_t enumerations = 0;
  std::uint64_t listing_copies = 0;
  std::size_t open_files = 0;
  std::size_t pending_uploads = 0;  // files with writes the origin lacks
  std::size_t calls_waiting = 0;
  std::uint64_t store_bytes = 0;  // replicas and working copies
  std::uint64_t changes_applied = 0;  // change passes the view shows
};

class Presenter final : public Presentation {
 public:
  // Mounts the domain at the folder (clearing a dead mount left there
  // first). Uploads a killed or stopped presenter left in the store are
  // sent again.
  static std::expected<std::unique_ptr<Presenter>, std::string> start(
      Domain domain, std::shared_ptr<ReplicatedExtension> extension, PresenterOptions options);
  // stop()
  ~Presenter() override;
  Presenter(const Presenter&) = delete;
  Presenter& operator=(const Presenter&) = delete;

  // Unmounts (lazily: files still open get errors, nothing hangs) and
  // answers every call still waiting; never waits for the extension.
  // Uploads not yet done stay in the store for the next start.
  void stop() override;

  // Drops what the kernel and the presenter remember of the items a change
  // pass reported, so the next look asks the extension again.
  void changed(const WorkingSetReport& report) override;

  const std::filesystem::path& folder() const;
  PresenterCounts counts() const;
  std::size_t pending_uploads() const override;
  UploadState upload_state() const override;

  struct Impl;

 private:
  explicit Presenter(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The replica store of a domain: <cache folder>/net.vellora.files/<domain>,
// the cache folder being ~/Library/Caches.
std::filesystem::path replica_store_dir(std::string_view domain);

// The uploads a drive no longer served left in its replica store (its
// connection was deleted): each kept in the recovery folder under the
// drive's display name, with `reason` for the window, and then the store
// removed. Never for a drive that is served. False when some copy could not
// be kept (it stays in the store, named in its journal, for the next try).
bool keep_left_uploads(std::string_view domain, const std::string& display_name, const std::string& reason);

// What the extension host passes as its presentation factory: a presenter per
// domain, its replicas in replica_store_dir(). A domain that cannot be
// mounted is served all the same and `on_error` says why.
PresentationFactory fuse_presentation(
    std::function<void(const Domain& domain, const std::string& error)> on_error);

}  // namespace vellora::platform::fp
