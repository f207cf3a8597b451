// Shows one served domain's items at the domain's folder through FUSE, the
// way the system presents a File Provider domain on macOS: every program
// that lists, reads, writes, renames or deletes files there is answered
// through the extension's entry points.
//
// - Listings come from the container's enumerator (every page), one entry
//   per item with its name, size, date and kind; a listing is believed for
//   the entry lifetime (about a second) and dropped by change passes.
// - Opened files are read from replicas: fetch_contents puts each item's
//   contents into the replica store, keyed by item and content version, and
//   a newer version is fetched again. The store is bounded: replicas no one
//   has open are evicted least recently used first.
// - Written files are kept in a working copy and handed to modify_item when
//   closed or synced; new files and folders go through create_item, renames
//   through modify_item, removals through delete_item.
// - What the extension has no way to hold (owners, modes, links, special
//   files, extended attributes) is refused, never pretended.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/fileprovider_host.h"

namespace vellora::platform::fp {

struct PresenterOptions {
  std::filesystem::path folder;       // where the domain's root shows
  std::filesystem::path replica_dir;  // the domain's replica store, made 0700, emptied at start
  std::uint64_t replica_limit = std::uint64_t{4} << 30;  // bytes of replicas kept when closed
  std::chrono::milliseconds entry_lifetime{1000};
  // How long a read waits for the copy of a writer that was just closed (the
  // kernel releases it after close() returns) before it downloads the same
  // version; it waits the whole time only where the writer's fd was duplicated.
  std::chrono::milliseconds release_wait{2000};
};

class Presenter final : public Presentation {
 public:
  // Mounts the domain at the folder (clearing a dead mount left there first).
  static std::expected<std::unique_ptr<Presenter>, std::string> start(
      Domain domain, std::shared_ptr<ReplicatedExtension> extension, PresenterOptions options);
  // stop()
  ~Presenter() override;
  Presenter(const Presenter&) = delete;
  Presenter& operator=(const Presenter&) = delete;

  // Unmounts (lazily: files still open get errors, nothing hangs), ends the
  // requests under way and waits for the filesystem's threads.
  void stop() override;

  // Drops what the kernel and the presenter remember of the items a change
  // pass reported, so the next look asks the extension again.
  void changed(const WorkingSetReport& report) override;

  const std::filesystem::path& folder() const;

  struct Impl;

 private:
  explicit Presenter(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The replica store of a domain: <cache folder>/net.vellora.files/<domain>,
// the cache folder being ~/Library/Caches.
std::filesystem::path replica_store_dir(std::string_view domain);

// What the extension host passes as its presentation factory: a presenter per
// domain, its replicas in replica_store_dir(). A domain that cannot be
// mounted is served all the same and `on_error` says why.
PresentationFactory fuse_presentation(
    std::function<void(const Domain& domain, const std::string& error)> on_error);

}  // namespace vellora::platform::fp
