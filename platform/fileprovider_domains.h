// The File Provider domain manager of the desktop: which drives the file
// manager shows, whether each is connected, and the nudges that make the
// extension host look for changes. On Linux it is a registry file in the
// app-group folder that the application writes and the extension host
// (vellora-files) reads; the host changes it only to remove a domain whose
// drive was unmounted from outside (below).
//
// Like the macOS manager, every call returns at once and answers later
// through its completion, on a thread of the layer. A completion is called at
// most once; a layer that never answers may also just drop it.
//
// The registry file, <group folder>/domains.json (folder 0700, file 0600,
// replaced whole through domains.tmp and a rename, changes serialised with
// flock on domains.lock):
//
//   {
//     "version": 1,
//     "domains": [
//       {
//         "identifier": "c1",                 // the connection's identifier
//         "display_name": "Work",
//         "hidden": false,                    // true for the placeholder domain
//         "connected": true,
//         "disconnect_reason": "",            // the text to show while disconnected
//         "path": "/home/u/Library/CloudStorage/Vellora-Work",
//         "working_set_signals": 3,
//         "signalled_at": "2024-05-01T10:00:00.000Z"   // "" before the first signal
//       }
//     ]
//   }
//
// For the extension host:
// - "domains" is in the order the domains were added; that is the order of
//   the listing. Hidden domains get no folder and are never shown.
// - A domain with "connected" false must not be served; its folder should
//   show "disconnect_reason".
// - "path" is the folder where the desktop shows the domain's root (its
//   user-visible URL). It is made when the domain is added (0700), kept
//   unique among the domains, and removed (when empty) with the domain. The
//   host makes it again before it mounts the domain there (files found in it
//   move to a "<folder> (local files)" sibling first) and removes it, when
//   empty, once the domain is unmounted, so it exists while it is mounted.
// - A domain whose folder is unmounted from outside (`fusermount3 -u`, the
//   file manager's eject) is removed from the registry by the host, through
//   remove_domain and its lock, as a location the user removed; the
//   application follows the file and takes that drive down.
// - Working-set signals: every signal adds one to "working_set_signals" and
//   rewrites the file. The host watches the group folder (inotify
//   IN_MOVED_TO/IN_CLOSE_WRITE on domains.json, or polling its mtime) and
//   re-enumerates the working set of each domain whose counter grew since
//   it last looked. The counter only grows while the domain exists.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellora::platform {

// A domain object as the application makes it (identifier, display name).
struct FileProviderDomain {
  std::string identifier;
  std::string display_name;
  bool hidden = false;

  bool operator==(const FileProviderDomain&) const = default;
};

// One domain of the registry file.
struct DomainRecord {
  std::string identifier;
  std::string display_name;
  bool hidden = false;
  bool connected = true;
  std::string disconnect_reason;
  std::string path;
  std::uint64_t working_set_signals = 0;
  std::string signalled_at;

  bool operator==(const DomainRecord&) const = default;
};

// No error: success. An error is the layer's description of the failure.
using ErrorCompletion = std::function<void(std::optional<std::string> error)>;
// The domains, or none (with the error) when the list could not be had.
using DomainsCompletion = std::function<void(
    std::optional<std::vector<FileProviderDomain>> domains, std::optional<std::string> error)>;
// The path of the user-visible root folder, or none (with the error).
using UrlCompletion =
    std::function<void(std::optional<std::string> path, std::optional<std::string> error)>;

class FileProviderManager {
 public:
  virtual ~FileProviderManager() = default;

  virtual void get_domains(DomainsCompletion done) = 0;
  // Adding a domain that exists updates its display name and connects it.
  virtual void add_domain(const FileProviderDomain& domain, ErrorCompletion done) = 0;
  virtual void remove_domain(const FileProviderDomain& domain, ErrorCompletion done) = 0;

  // Whether per-domain calls can be made for the domain at all (the
  // manager-for-domain lookup). Answers at once.
  virtual bool has_manager(const FileProviderDomain& domain) = 0;
  virtual void reconnect(const FileProviderDomain& domain, ErrorCompletion done) = 0;
  virtual void disconnect(const FileProviderDomain& domain, const std::string& reason,
                          ErrorCompletion done) = 0;
  virtual void signal_working_set(const FileProviderDomain& domain, ErrorCompletion done) = 0;
  virtual void user_visible_root(const FileProviderDomain& domain, UrlCompletion done) = 0;
};

// Layout of the registry.
std::filesystem::path domain_registry_path(const std::filesystem::path& group_dir);
// The registry's domains; an empty list when the file does not exist. The
// error says why the file could not be read or understood.
std::expected<std::vector<DomainRecord>, std::string> read_domain_registry(
    const std::filesystem::path& file);
std::string domain_registry_text(const std::vector<DomainRecord>& domains);

// The real manager over the registry file. The folders are asked for at
// every call, so a process (or a test) that switches HOME follows. Calls are
// carried out in order on one worker thread of the object, which also runs
// the completions.
class DomainRegistry final : public FileProviderManager {
 public:
  using Folder = std::function<std::filesystem::path()>;

  // group_dir: the app-group folder; storage_root: where the domains'
  // folders go ("~/Library/CloudStorage").
  DomainRegistry(Folder group_dir, Folder storage_root);
  ~DomainRegistry() override;  // finishes the queued calls
  DomainRegistry(const DomainRegistry&) = delete;
  DomainRegistry& operator=(const DomainRegistry&) = delete;

  void get_domains(DomainsCompletion done) override;
  void add_domain(const FileProviderDomain& domain, ErrorCompletion done) override;
  void remove_domain(const FileProviderDomain& domain, ErrorCompletion done) override;
  bool has_manager(const FileProviderDomain& domain) override;
  void reconnect(const FileProviderDomain& domain, ErrorCompletion done) override;
  void disconnect(const FileProviderDomain& domain, const std::string& reason,
                  ErrorCompletion done) override;
  void signal_working_set(const FileProviderDomain& domain, ErrorCompletion done) override;
  void user_visible_root(const FileProviderDomain& domain, UrlCompletion done) override;

  struct Worker;

 private:
  Folder group_dir_;
  Folder storage_root_;
  std::unique_ptr<Worker> worker_;
};

// Texts of the registry's refusals.
inline constexpr const char* kNoSuchDomain = "The domain could not be found.";
inline constexpr const char* kInvalidDomain = "The domain identifier is invalid.";

}  // namespace vellora::platform
