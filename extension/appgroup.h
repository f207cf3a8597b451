// The extension's read-only view of the folder it shares with the
// application: the drive list, the quit marker and the memory limit. Every
// call reads the files afresh; every failure gives the neutral answer (no
// drive, not quit, 512 MB) without a message.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellora::ext {

inline constexpr std::string_view kAppGroup = "K3M9QX7T2R.net.vellora";

// Memory limits in megabytes.
inline constexpr int kDefaultMemoryMB = 512;
inline constexpr int kMinMemoryMB = 128;
inline constexpr int kMaxMemoryMB = 4096;

// One drive of drives.json.
struct DriveInfo {
  std::string name;
  std::string url;
  bool operator==(const DriveInfo&) const = default;
};

// <home>/Library/Group Containers/K3M9QX7T2R.net.vellora, the folder the
// application writes; none when the user has no home folder.
std::optional<std::filesystem::path> group_dir();

// True when the quit marker exists (a file or anything else of that name).
bool quit_by_user();

// The drive of a domain (exact, case-sensitive key). None when the file is
// missing or unreadable, or when any entry in it is malformed.
std::optional<DriveInfo> drive_info(std::string_view domain);

// The user's memory limit from the shared settings copy, within 128..4096;
// 512 when the file, its JSON or an integer "memory_limit_mb" is missing.
int read_memory_limit_mb();

// The same decoding on given texts, for the tests.
std::optional<DriveInfo> drive_info_from(std::string_view json, std::string_view domain);
int memory_limit_from(std::string_view json);

}  // namespace vellora::ext
