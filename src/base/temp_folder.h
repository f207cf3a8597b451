// The private temporary folder of a program: a folder of its own in the
// user's temporary directory, made 0700 and checked to be really its own,
// and emptied of what an earlier run left behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "src/base/error.h"

namespace vellora::tmpdir {

// The user's temporary directory: TMPDIR when set and not empty (made
// absolute); else "vellora" in the user's cache folder ($XDG_CACHE_HOME when
// absolute, else ~/.cache), a place no other user can take first as anyone
// can a fixed name in /tmp; /tmp only for a user without a home.
std::filesystem::path system_dir();

// Makes the folder (and missing parents) 0700 and confirms that it is a real
// folder of `owner` (default: the effective user), not a link or someone
// else's folder planted in a shared temporary directory; then sets its bits
// to 0700. The error is Error::Other "{folder}: {reason}".
Result<void> prepare(const std::filesystem::path& folder);
Result<void> prepare(const std::filesystem::path& folder, std::uint32_t owner);

// Removes each entry of folder that is not a folder (a link is taken by
// itself) and for which `remove` says yes, given its modification time in
// nanoseconds since 1970. Folders stay, their contents unvisited; a folder
// that is a link or cannot be read is left alone. Every failure is ignored.
void remove_files(const std::filesystem::path& folder,
                  const std::function<bool(std::int64_t mtime_ns)>& remove);

// Removes every entry of folder that is not a folder: at a program's start,
// whatever is there was left by an earlier run.
void clear(const std::filesystem::path& folder);

}  // namespace vellora::tmpdir
