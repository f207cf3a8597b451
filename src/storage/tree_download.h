// Downloading a remote file or a whole remote folder tree into a new local
// place, for drag-out: nothing that stood on the local disk before is
// replaced, and no listed name leads outside the place.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "src/storage/backend.h"

namespace vellora::backend {

// Downloads `remote` to the new local path `local`. A file is downloaded
// into a hidden file beside it and takes its name only once whole
// (download_new_file); a folder is created (missing
// parents too) and filled with the remote tree below it, walked with an
// explicit stack, one listing and one file at a time. A place that exists
// already fails the whole item. Entries whose names are not safe
// (mega::valid_name) are skipped; names taken inside the new tree (two
// entries of one listing with the same name) get the next numbered name.
// Every file is marked as downloaded. The first failure ends the walk and
// what was written stays. Failures: the system's text with " (os error N)",
// or the storage error's sentence.
std::expected<void, std::string> download_tree(const Backend& backend, std::string_view remote,
                                               const std::string& local, bool is_dir);

}  // namespace vellora::backend
