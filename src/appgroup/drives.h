// drives.json in the app-group folder: the drive list through which the File
// Provider extension finds each mounted drive's local server. The application
// writes it; both processes read it with parse_drives. The drive URL's path
// token is the only thing that guards that server, so the folder is 0700 and
// the file 0600.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/error.h"

namespace vellora::appgroup {

struct Drive {
  std::string name;
  std::string url;

  bool operator==(const Drive&) const = default;
};

// Keyed by the File Provider domain identifier (the connection's identifier).
using DriveMap = std::map<std::string, Drive>;

std::filesystem::path drives_path();

// The file's exact bytes: pretty JSON with two-space steps, "{}" when empty,
// no final line feed.
std::string render_drives(const DriveMap& drives);
// None when the text is not a drive list: one object of records that each
// have exactly one text "name" and one text "url" (other members ignored).
// A drive listed twice keeps its later record.
std::optional<DriveMap> parse_drives(std::string_view text);

// Empty when the file is missing, unreadable or not a drive list.
DriveMap read_drives();
// The drive of a domain (exact, case-sensitive key), read afresh; none when
// the list has no such drive or cannot be read: one malformed record makes
// every lookup fail.
std::optional<Drive> drive_info(std::string_view domain);
// Through drives.tmp (atomic_file::write); the error is the system's text.
Status write_drives(const DriveMap& drives);

// Read-modify-write cycles, serialised process-wide so that one drive's
// change never overwrites another's.
// Adds or replaces one drive.
Status put_drive(const std::string& id, const Drive& drive);
// Removes one drive; the file is not written when it had none. Failures are
// ignored.
void remove_drive(const std::string& id);

}  // namespace vellora::appgroup
