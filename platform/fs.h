// File-system calls that differ from the original platform: the full flush to
// the medium and the quarantine mark of downloaded files.
#pragma once

#include <string>

namespace vellora::platform {

// Flushes the file's data to the physical medium; repeated while interrupted.
// Answers 0 or the errno value of the failure.
int full_flush(int fd);

// Marks a downloaded file the way the desktop marks files from the network
// (a user extended attribute). Answers 0 or the errno value.
int set_quarantine(const std::string& path, const std::string& value);

}  // namespace vellora::platform
