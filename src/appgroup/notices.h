// notices.log in the app-group folder: what the extension host tells the
// user through the window, one record a line: a file the drive could not
// send and kept in the recovery folder, a file it could not keep that stays
// at the origin under a hidden name, or a connection whose storage refused
// its sign-in (its files kept until the user signs in again). The host
// appends;
// the application takes the lines it has not shown yet and empties the
// file, both under a lock on the file, so a record is shown once and none
// is lost to a take that overlaps an append. The file survives either
// process, so a window that starts later still shows what came meanwhile.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"

namespace vellora::appgroup {

// The kind of a notice that asks the user to sign in again.
inline constexpr std::string_view kSignInNotice = "sign_in";
// The kind of a notice of a file that could not be kept and stays at the
// origin under a hidden name.
inline constexpr std::string_view kLeftAtOriginNotice = "left_at_origin";

struct Notice {
  std::string drive;   // the drive's display name
  std::string path;    // the file's place in the drive ("a/b.txt")
  std::string reason;  // why it was not sent, a sentence for the user
  std::string saved;   // where the copy is now
  std::string kind;        // empty: a kept file; kSignInNotice: sign in again
  std::string connection;  // the connection's identifier (sign in again)
  std::string hidden;      // the name it stays under at the origin (left at origin)

  bool operator==(const Notice&) const = default;
};

std::filesystem::path notices_path();

// One line of the file, without its line feed: a compact JSON object.
std::string render_notice(const Notice& notice);
// None when the line is not a notice (a kept file needs all four texts, a
// sign-in notice the drive and the connection, a file left at the origin its
// place, reason and hidden name; other members are passed over).
std::optional<Notice> parse_notice(std::string_view line);

// Appends one record (0600, the group folder made as needed) and flushes it
// to the disk. A line a crash left torn is closed first, so it never
// swallows the new record. The error is the system's text.
Status append_notice(const Notice& notice);

// Makes every file the drive keeps in the recovery folder (in this
// process), every file it could not keep and leaves at the origin, and every
// drive whose storage refuses its sign-in, a notice for
// the window: the extension host calls it once at start. A notice that
// cannot be written is logged.
void tell_window_of_kept_files();

// The records appended since the last take, oldest first, and the file
// emptied; torn or foreign lines are dropped. Empty when there is no file.
std::vector<Notice> take_notices();

}  // namespace vellora::appgroup
