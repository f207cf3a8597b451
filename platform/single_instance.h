// One running instance per user: the first launch holds a lock file and
// listens on a Unix socket in the user's runtime folder; a later launch hands
// its arguments to it over that socket and ends.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vellora::platform {

// What a later launch hands over.
struct Launch {
  std::vector<std::string> args;  // the whole argument list, program path first
  std::string cwd;
  bool login_item = false;  // the session started it as an autostart item

  bool operator==(const Launch&) const = default;
};

// $XDG_RUNTIME_DIR/vellora, else /tmp/vellora-<uid>; made private (0700) and
// checked to be the user's own.
std::expected<std::filesystem::path, std::string> runtime_dir();

// The running instance's side: holds the lock and serves the socket until
// destroyed. Handlers run on the listener's own thread, one at a time.
class InstanceGuard {
 public:
  virtual ~InstanceGuard() = default;
};

// Claims the instance in dir: answers the guard when this process is the
// first, or null after the running instance has taken `self` (the caller then
// ends). Connections from other users are refused.
std::expected<std::unique_ptr<InstanceGuard>, std::string> claim_instance(
    const std::filesystem::path& dir, const Launch& self, std::function<void(Launch)> on_launch);

// The wire form of a launch, apart for tests: login flag, cwd and each
// argument, each ended by a NUL byte.
std::string encode_launch(const Launch& launch);
std::expected<Launch, std::string> decode_launch(std::string_view bytes);

}  // namespace vellora::platform
