// The one way a file is replaced whole, by the application and the extension
// alike: a reader sees the old file or the new one, never a part, and after
// a crash the disk holds one of the two.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vellora::atomic_file {

// The sibling through which a target is written: its extension replaced by
// (or, without one, extended with) "tmp".
std::filesystem::path temp_sibling(const std::filesystem::path& target);

struct Failure {
  std::filesystem::path path;  // the temporary file, or the target when the rename failed
  std::string reason;          // the system's description of the failure

  // path, ": ", reason
  std::string text() const;
};

// Replaces target by exactly content, with the permission bits mode whatever
// the umask or an earlier file had:
//   1. the temporary sibling (temp, or temp_sibling(target) when empty) is
//      created exclusively and never through a link; an entry left at that
//      name (a crash's leftover, a planted link) is removed first, and a
//      link's target is never touched;
//   2. content is written whole and flushed to the disk;
//   3. the temporary file is renamed over target and the folder flushed.
// On failure the temporary file is gone and target is as it was. Writers of
// one temporary name (so of one target) take turns within the process;
// writers in other processes must hold a lock of their own.
std::expected<void, Failure> write(const std::filesystem::path& target, std::string_view content,
                                   mode_t mode, const std::filesystem::path& temp = {});

// Flushes the file's data to the disk, repeated while interrupted. Answers 0
// or the errno value of the failure.
int full_flush(int fd);

}  // namespace vellora::atomic_file
