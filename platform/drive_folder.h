// The folder a drive shows in, around its mount: made ready before the drive
// is mounted there and taken away once it is not, so that no plain folder of
// the local disk stands where the drive was (a program saving there would
// write to the disk, and the next mount would hide what it wrote).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace vellora::platform {

// Makes `folder` an empty folder to mount over: a dead mount left there is
// cleared and a missing folder is made (0700, its parent must exist). A
// folder that holds files already (saved while the drive was not mounted) is
// renamed to the first free sibling "<name> (local files)", "<name> (local
// files 2)", ... and made again empty, so nothing of it is hidden by the
// mount. Answers where such files went, none when there were none; the error
// says why the folder cannot be used. A folder that is a live mount is left
// as it is.
std::expected<std::optional<std::filesystem::path>, std::string> prepare_drive_folder(
    const std::filesystem::path& folder);

// Removes the folder when it is empty (a folder still mounted, or holding
// anything, stays).
void release_drive_folder(const std::filesystem::path& folder);

}  // namespace vellora::platform
