// The update installer: the manifest at the configured HTTPS endpoint, the
// version comparison, the signed release archive streamed to a file and
// verified, then the bundle replaced (bundle.h). One installation runs at a
// time in a process.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"

namespace vellora::http {
class Client;
}

namespace vellora::updater {

inline constexpr std::string_view kNoEndpoints = "Updater does not have any endpoints set.";
inline constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr std::string_view kInvalidRelease =
    "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view kNoUrl = "the `url` field was not set on the updater response";
inline constexpr std::string_view kNoSignature =
    "the `signature` field was not set on the updater response";
inline constexpr std::string_view kAlreadyInstalling = "an update is already being installed";
inline constexpr std::string_view kInsecureDownload =
    "the update's download address must use a secure protocol like `https`";

struct Settings {
  std::vector<std::string> endpoints;  // tried in order; the first answer counts
  std::string public_key;              // base64 of the minisign public-key file
  std::string current_version;         // the running program's version
  std::string target;                  // "linux-<machine>"; empty: this machine's
};

// "linux-" and the machine's name as uname gives it ("linux-x86_64").
std::string current_target();

// An update that a check found.
struct Update {
  std::string version;
  std::string url;
  std::string signature;  // base64 of the minisign signature file
  std::string notes;
  std::string pub_date;
};

// The settings' own faults (no endpoint, an endpoint that is not https).
Result<void> check_settings(const Settings& settings);

// The update a manifest offers when its version is newer than the running
// one; none when it is equal or older.
Result<std::optional<Update>> read_manifest(std::string_view body, const Settings& settings);

// Fetches the manifest and reads it.
Result<std::optional<Update>> check(const Settings& settings, const http::Client& client);

// Streams the archive into `file` (created 0600, never followed through a
// link); "Download request failed with status: {code} {reason}" for a status
// outside 200-299.
Result<void> download(const Update& update, const std::filesystem::path& file,
                      const http::Client& client);

// The archive's signature with the configured key, then the version signed in
// its trusted comment against the one the manifest announced.
Result<void> verify(const Update& update, std::string_view public_key,
                    const std::filesystem::path& archive);

// Whether an installation runs (or has finished and waits for the restart).
// The process has one (install_lock()); tests make their own.
class InstallLock {
 public:
  bool try_take() { return !busy_.exchange(true); }
  void release() { busy_.store(false); }
  bool busy() const { return busy_.load(); }

 private:
  std::atomic<bool> busy_{false};
};
InstallLock& install_lock();

// The whole installation into the bundle folder: check, download into a
// sibling staging folder, verify, extract, check the new program, swap the
// folders. Answers the path of the new program. A second call while one runs
// fails with kAlreadyInstalling; after a success the lock stays taken, since
// the running program is the old one until it restarts. "no update
// available" when the manifest offers nothing newer.
Result<std::filesystem::path> install(const Settings& settings,
                                      const std::filesystem::path& bundle,
                                      const http::Client& client, InstallLock& lock);

inline constexpr std::string_view kNoUpdate = "no update available";

}  // namespace vellora::updater
