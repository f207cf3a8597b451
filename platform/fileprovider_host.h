// The file-provider extension runtime of the desktop. On macOS the system
// starts the extension, makes one instance per domain and calls its entry
// points; here a Host plays that role: it serves every connected domain of
// the domain registry (domains.json in the app-group folder) with one
// instance of a ReplicatedExtension, hands requests to it, and turns the
// application's working-set signals into change passes of the instance's
// working-set enumerator.
//
// The interfaces below are what an extension implements. Every request that
// returns a Progress answers through its completion exactly once, on a
// thread of the extension's choice; cancelling the progress asks for an early
// answer. Observers are called from the extension's threads too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fileprovider_types.h"

namespace vellora::platform::fp {

// ---- what an extension implements --------------------------------------------

// Receives one item enumeration: items in any number of calls, then exactly
// one finish.
class EnumerationObserver {
 public:
  virtual ~EnumerationObserver() = default;
  virtual void did_enumerate_items(std::vector<Item> items) = 0;
  // No next page: the enumeration is complete.
  virtual void finish_enumerating_up_to_page(std::optional<std::string> next_page) = 0;
  virtual void finish_enumerating_with_error(Error error) = 0;
};

// Receives one change enumeration: updates and deletions, then exactly one
// finish with the anchor the host gives next time.
class ChangeObserver {
 public:
  virtual ~ChangeObserver() = default;
  virtual void did_update_items(std::vector<Item> items) = 0;
  virtual void did_delete_items(std::vector<ItemIdentifier> identifiers) = 0;
  virtual void finish_enumerating_changes(SyncAnchor anchor, bool more_coming) = 0;
  virtual void finish_enumerating_with_error(Error error) = 0;
};

// The page the host asks for first.
inline const std::string& initial_page() {
  static const std::string kInitial = "initial";
  return kInitial;
}

class Enumerator {
 public:
  virtual ~Enumerator() = default;
  virtual void enumerate_items(std::shared_ptr<EnumerationObserver> observer,
                               const std::string& page) = 0;
  virtual void enumerate_changes(std::shared_ptr<ChangeObserver> observer,
                                 const SyncAnchor& from) = 0;
  virtual void current_sync_anchor(std::function<void(SyncAnchor)> done) = 0;
  virtual void invalidate() = 0;
};

// A new item as the host describes it. The content type is optional: a
// template that does not tell its type has none.
struct ItemTemplate {
  ItemIdentifier identifier;  // the host's own, temporary
  ItemIdentifier parent_identifier;
  std::string filename;
  std::optional<std::string> content_type;
  std::optional<std::int64_t> document_size;
  std::optional<SystemTime> content_modification_date;
};

using CreateItemOptions = std::uint32_t;
using ModifyItemOptions = std::uint32_t;
// A rename onto a name that holds a file replaces that file in one move at the
// origin; the answer is the replaced file's item, whose identifier stays (the
// moved item's is gone). Without it a taken name is refused. Vellora's own
// option, asked only by the presenter's rename over a file.
inline constexpr ModifyItemOptions kModifyItemReplacing = 1u << 16;

using ItemCompletion = std::function<void(std::optional<Item> item, std::optional<Error> error)>;
// The downloaded file becomes the host's.
using FetchCompletion = std::function<void(std::optional<std::filesystem::path> file,
                                           std::optional<Item> item, std::optional<Error> error)>;
// Creation and modification: the item, the fields still to be applied, and
// whether the host should fetch the contents again.
using ChangeCompletion = std::function<void(std::optional<Item> item, ItemFields still_pending,
                                            bool should_fetch_content, std::optional<Error> error)>;
using DeleteCompletion = std::function<void(std::optional<Error> error)>;

class ReplicatedExtension {
 public:
  virtual ~ReplicatedExtension() = default;

  // The host lets the instance go; requests under way still complete.
  virtual void invalidate() = 0;

  virtual std::shared_ptr<Progress> item(const ItemIdentifier& identifier, ItemCompletion done) = 0;
  // Never fails; what the enumerator yields is its own business.
  virtual std::shared_ptr<Enumerator> enumerator(const ItemIdentifier& container) = 0;
  virtual std::shared_ptr<Progress> fetch_contents(const ItemIdentifier& identifier,
                                                   const std::optional<ItemVersion>& requested,
                                                   FetchCompletion done) = 0;
  virtual std::shared_ptr<Progress> create_item(
      const ItemTemplate& item, ItemFields fields,
      const std::optional<std::filesystem::path>& contents, CreateItemOptions options,
      ChangeCompletion done) = 0;
  // `item` is the item as the host sees it now (identifier, parent, name);
  // `options` may hold kModifyItemReplacing.
  virtual std::shared_ptr<Progress> modify_item(
      const Item& item, const ItemVersion& base_version, ItemFields changed,
      const std::optional<std::filesystem::path>& contents, ModifyItemOptions options,
      ChangeCompletion done) = 0;
  virtual std::shared_ptr<Progress> delete_item(const ItemIdentifier& identifier,
                                                const ItemVersion& base_version,
                                                DeleteItemOptions options,
                                                DeleteCompletion done) = 0;
};

// Makes the instance that serves a domain.
using ExtensionFactory = std::function<std::shared_ptr<ReplicatedExtension>(const Domain&)>;

// ---- the host ---------------------------------------------------------------------

// What one change pass over a domain's working set reported.
struct WorkingSetReport {
  std::string domain;
  std::vector<Item> updated;
  std::vector<ItemIdentifier> deleted;
  SyncAnchor from;    // the anchor the pass was asked from
  SyncAnchor anchor;  // where it finished; `from` again after an error
  std::optional<Error> error;
};

// The written files a shown domain has not uploaded yet.
struct UploadState {
  std::size_t pending = 0;  // files with writes the origin lacks
  std::size_t open = 0;     // of them, held open for writing by a program: uploaded once closed
  std::size_t failing = 0;  // of them, whose last upload failed (tried again)
  std::vector<std::string> open_names;  // places in the domain of the first kOpenNamesShown open ones
  static constexpr std::size_t kOpenNamesShown = 5;
  bool operator==(const UploadState&) const = default;
};

// What shows a served domain's items to the machine's programs (on macOS the
// system itself): made when the domain is served, told of every change pass,
// and stopped before the domain's instance is let go.
class Presentation {
 public:
  virtual ~Presentation() = default;
  virtual void changed(const WorkingSetReport& report) = 0;
  virtual void stop() = 0;
  // Written files not yet at the origin (the window asks before a quit or
  // an unmount would leave them for the next start).
  virtual std::size_t pending_uploads() const { return 0; }
  // The same, with which of them wait for a program and which failed.
  virtual UploadState upload_state() const { return {.pending = pending_uploads()}; }
};

// Shows the domain at `folder` (the registry's path); none when it cannot.
using PresentationFactory = std::function<std::shared_ptr<Presentation>(
    const Domain& domain, const std::filesystem::path& folder,
    std::shared_ptr<ReplicatedExtension> extension)>;

struct HostOptions {
  // The app-group folder that holds domains.json; asked at every look.
  std::function<std::filesystem::path()> group_dir;
  ExtensionFactory factory;
  // None: the domains are served but shown nowhere.
  PresentationFactory present;
  // How often the registry is looked at when no file event came (and the
  // only way when file events are off or unavailable).
  std::chrono::milliseconds poll_interval{2000};
  bool file_events = true;

  // The folder before a presentation is made there (an error: the domain is
  // served but not shown, and on_folder_error says why), and after its
  // presentation stopped. None: the folder is used as it is.
  std::function<std::expected<void, std::string>(const Domain&, const std::filesystem::path&)>
      prepare_folder;
  std::function<void(const std::filesystem::path&)> release_folder;
  // Whether the host watches the mount table for a presented folder that is
  // unmounted by someone else. Such a domain is let go (its folder released)
  // and not served again while the registry still lists it as connected;
  // on_lost tells whom it may concern.
  bool watch_mounts = false;

  // Called outside the host's locks, on the host's or the extension's threads.
  std::function<void(const Domain&, const std::string& error)> on_folder_error;
  std::function<void(const Domain&)> on_lost;
  std::function<void(const Domain&)> on_serve;
  std::function<void(const std::string& domain)> on_stop_serving;
  std::function<void(const WorkingSetReport&)> on_working_set;
  std::function<void(const std::string& error)> on_registry_error;
};

class Host {
 public:
  explicit Host(HostOptions options);
  // stop()
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Reads the registry once, serves its connected domains and starts
  // watching it for changes and working-set signals.
  void start();
  // Stops watching and lets every instance go (invalidated and released).
  void stop();

  // Reads the registry now, as a change of the file does: instances for
  // newly connected domains, instances let go for removed or disconnected
  // ones (or renamed: served again under the new name), and a change pass
  // for each served domain whose signal counter moved.
  void rescan();

  // The served domains, in the registry's order.
  std::vector<Domain> served() const;
  std::shared_ptr<ReplicatedExtension> extension(std::string_view domain) const;
  // The anchor the next change pass of the domain starts from.
  std::optional<SyncAnchor> working_set_anchor(std::string_view domain) const;
  // Each shown domain's written files not yet at the origin, by identifier;
  // domains with none are left out. Never waits for an extension.
  std::vector<std::pair<std::string, std::size_t>> pending_uploads() const;
  // The same with each domain's whole upload state.
  std::vector<std::pair<std::string, UploadState>> upload_states() const;
  // The domains served now. Waits for a rescan under way, so a domain not
  // listed has been let go whole. Never from a callback of these options.
  std::vector<std::string> served_ids() const;
  // A change pass of the domain's working set now; one that arrives while a
  // pass runs is held and run after it (signals are never lost, only merged).
  void signal_working_set(std::string_view domain);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vellora::platform::fp
