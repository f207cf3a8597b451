// The per-user lock of the extension host (vellora-files): the host holds it
// for its whole life, and the application reads it to know whether a host
// runs and which process it is. This is the only place that knows its path.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "src/base/unique_fd.h"

namespace vellora::appgroup {

// The extension's own folder: ~/Library/Application Support/net.vellora.files
// (HOME when set and not empty), else the temporary folder.
std::filesystem::path extension_dir();

// <extension folder>/vellora-files.lock
std::filesystem::path host_lock_path();

// Takes the lock (a write lock on the whole file, released by the kernel when
// the process ends however it ends), making the folder and the file as
// needed. An empty descriptor when another process holds it or the file
// cannot be opened. The holder must not open and close the file again: that
// would drop the lock.
UniqueFd take_host_lock();

// The process holding the lock, or none when nobody does (or there is no
// lock file yet). Never takes the lock.
std::optional<pid_t> host_lock_holder();

}  // namespace vellora::appgroup
