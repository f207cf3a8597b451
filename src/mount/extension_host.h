// The extension host (vellora-files), started and ended by the application
// as the system starts and ends extensions: started when a drive is mounted
// and none runs for the user, ended at quit once the domains are gone.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

namespace vellora::mount {

inline constexpr const char* kHostProgramName = "vellora-files";

// vellora-files in the folder of this program, or the one a test put in.
std::filesystem::path extension_host_program();
// none puts the real one back.
void set_extension_host_program_for_test(std::optional<std::filesystem::path> program);

// <data dir>/vellora-files.log, where the host's output goes.
std::filesystem::path extension_host_log();

// Starts the host unless one runs (the one started here and not ended yet, or
// any holder of its per-user lock). Never fails towards the caller: a drive
// without its host is still served over WebDAV. A failure to start is logged
// once, until a start succeeds again.
//
// The running host is followed: when it ends without stop_extension_host
// (killed, crashed) and `wanted` answers true, a new one is started, which
// clears the dead mounts and mounts the connected drives again. After three
// such starts within a minute, or when a new one cannot be started, it is
// left ended and `given_up` is called (on the watch's thread, nothing
// locked), until the next call of ensure_extension_host.
void ensure_extension_host();

struct HostEndHandling {
  // Asked on the watch's thread with the host's state locked: never call
  // back into this file from it.
  std::function<bool()> wanted;
  std::function<void()> given_up;
};
void set_host_end_handling(HostEndHandling handling);

// Ends the running host, if any: SIGTERM, and SIGKILL when it has not ended
// within the grace; returns once it has ended (or both waits are over).
void stop_extension_host(std::chrono::milliseconds grace = std::chrono::seconds(15));

}  // namespace vellora::mount
