// Claiming a free local name: the first of name, "stem 2.ext", "stem 3.ext",
// ... at which nothing stands, made there at once (O_EXCL, links not
// followed) so that two downloads at the same time never share a name and
// nothing that stood there is ever written through or replaced; or given to
// a finished file by a hard link, which fails on a taken name where a rename
// would replace it.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

namespace vellora::backend {

// A file or folder made by claim_free_name.
struct Claim {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;

  // Removes the claim (an empty file or folder), unless something else
  // stands at its path by now.
  void release() const;
};

struct ClaimError {
  std::string path;  // the path whose creation failed
  int err = 0;       // its errno
};

// An empty file (or folder) made at exactly path; EEXIST when anything, a
// dangling link included, stands there.
std::expected<Claim, ClaimError> claim_name(const std::string& path, bool folder);

// In folder dir, an empty file (or folder) under name or its first free
// numbered_name. Any failure other than "taken" ends the search.
std::expected<Claim, ClaimError> claim_free_name(const std::string& dir, std::string_view name,
                                                 bool folder);

// Gives the finished file `file` (in dir) the name `name` in dir, or with
// numbered its first free numbered_name, and takes its old name away: the
// path it now has. A name taken meanwhile, by anything, is passed over
// (numbered) or fails with EEXIST, and is never replaced. Linking rather
// than renaming over an empty claim also spares the flush of the file's
// data that some file systems (ext4) make inside a rename that replaces a
// file. Where the file system has no hard links, the name is claimed and
// the file renamed over its own claim.
std::expected<std::string, ClaimError> link_free_name(const std::string& file, const std::string& dir,
                                                      std::string_view name, bool numbered);

}  // namespace vellora::backend
