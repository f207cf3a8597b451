// A test's way to stop the host at a step no outside observer can catch in
// time. With VELLORA_FILES_CRASH_FILE naming a file that holds a step's name,
// the process removes the file and kills itself with SIGKILL when it reaches
// that step, once per arming. With the file holding "pause <step>", the
// process marks the step reached (the file "<file>.<step>" appears) and waits
// there while the file still says so (at most ten minutes), so the test can
// act with the step under way. Unset (always, outside the crash tests), a
// step costs one check of a flag read at the first step.
#pragma once

#include <string_view>

namespace vellora::platform::fp::fuse {

// The steps armed by name.
inline constexpr std::string_view kCrashAtCompaction = "journal-compaction";
inline constexpr std::string_view kCrashAtUploadLanded = "upload-landed";
// An upload has taken its file and is about to read it; it has ended.
inline constexpr std::string_view kAtUploadStart = "upload-start";
inline constexpr std::string_view kAtUploadEnd = "upload-end";

void crash_point(std::string_view step);

}  // namespace vellora::platform::fp::fuse
