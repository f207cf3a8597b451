// The extension instance of one domain: what the host creates for each
// domain it serves and calls for every request of that domain. It owns the
// domain's WebDAV client, persisted state, change-pass flag and memory guard;
// every request runs through the frame (a task of its own, completed exactly
// once), and every operation ends in requests to the drive's local server.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "extension/dav.h"
#include "extension/frame.h"
#include "extension/lookup.h"
#include "extension/memory_guard.h"
#include "extension/state.h"
#include "platform/fileprovider_host.h"

namespace vellora::ext {

struct InstanceOptions {
  DavTimings timings;
  Dav::Launcher launch;             // starts the application; the installed one by default
  std::filesystem::path state_dir;  // default_state_dir() when empty
  StateOptions state;
  MemoryGuardOptions memory;  // its read_limit also sets the first listing cap
};

// The per-domain objects, shared by the instance, its running requests and
// its enumerators. Built in this order; none is replaced afterwards.
struct Core {
  Core(platform::fp::Domain domain, const InstanceOptions& options);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  Flag change_pass;  // free at construction
  platform::fp::Domain domain;
  Dav dav;
  std::shared_ptr<State> state;
  DavRemote remote;
  Context context;
  TaskGroup tasks;
  std::unique_ptr<MemoryGuard> memory_guard;
};

class Instance final : public platform::fp::ReplicatedExtension {
 public:
  // Never fails: a missing settings copy gives the default listing cap and a
  // missing or unreadable state file an empty state. Sends nothing.
  explicit Instance(platform::fp::Domain domain, InstanceOptions options = {});
  // Requests and enumerations still running complete (cancelled) and end
  // before the instance is gone; a pending save of the state is written.
  ~Instance() override;
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Stops the memory guard and nothing else.
  void invalidate() override;

  std::shared_ptr<platform::fp::Progress> item(const platform::fp::ItemIdentifier& identifier,
                                               platform::fp::ItemCompletion done) override;
  std::shared_ptr<platform::fp::Enumerator> enumerator(
      const platform::fp::ItemIdentifier& container) override;
  std::shared_ptr<platform::fp::Progress> fetch_contents(
      const platform::fp::ItemIdentifier& identifier,
      const std::optional<platform::fp::ItemVersion>& requested,
      platform::fp::FetchCompletion done) override;
  std::shared_ptr<platform::fp::Progress> create_item(
      const platform::fp::ItemTemplate& item, platform::fp::ItemFields fields,
      const std::optional<std::filesystem::path>& contents, platform::fp::CreateItemOptions options,
      platform::fp::ChangeCompletion done) override;
  std::shared_ptr<platform::fp::Progress> modify_item(
      const platform::fp::Item& item, const platform::fp::ItemVersion& base_version,
      platform::fp::ItemFields changed, const std::optional<std::filesystem::path>& contents,
      platform::fp::ModifyItemOptions options, platform::fp::ChangeCompletion done) override;
  std::shared_ptr<platform::fp::Progress> delete_item(
      const platform::fp::ItemIdentifier& identifier, const platform::fp::ItemVersion& base_version,
      platform::fp::DeleteItemOptions options, platform::fp::DeleteCompletion done) override;

  // The anchor a change pass would report now.
  platform::fp::SyncAnchor anchor() const;
  const std::shared_ptr<Core>& core() const { return core_; }

 private:
  std::shared_ptr<Core> core_;
};

// What the host calls to serve a domain.
platform::fp::ExtensionFactory extension_factory(InstanceOptions options = {});

}  // namespace vellora::ext
