// File-system calls that differ from the original platform: the quarantine
// mark of downloaded files. (The full flush to the medium is
// atomic_file::full_flush in src/base.)
#pragma once

#include <string>

namespace vellora::platform {

// Marks a downloaded file the way the desktop marks files from the network
// (a user extended attribute). Answers 0 or the errno value.
int set_quarantine(const std::string& path, const std::string& value);

}  // namespace vellora::platform
