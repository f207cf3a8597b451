// A FUSE mount whose server process died stays in the mount table and
// answers every call with "Transport endpoint is not connected" until it is
// taken away; the folder cannot be used again before that.
#pragma once

#include <filesystem>
#include <string>

namespace vellora::platform {

// When `folder` is such a dead mount, detaches it (lazily, so callers that
// still hold it get errors rather than hang) and answers true. Answers false
// for a folder that is fine, missing, or could not be cleared (`error` then
// says why, when given).
bool clear_stale_mount(const std::filesystem::path& folder, std::string* error = nullptr);

// Detaches every mount at `folder`, live or dead, and answers how many went.
// For a host that has just taken the per-user lock: whatever is mounted at a
// drive folder then is an earlier host's, and one killed a moment ago may
// still answer while it exits, so it does not look dead yet; a new mount over
// it would leave it behind, dead, once the new one goes. `error` says why one
// stays, when given.
int clear_leftover_mounts(const std::filesystem::path& folder, std::string* error = nullptr);

}  // namespace vellora::platform
