// The LIST answer of an FTP server as listing entries.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "src/storage/entry.h"

namespace vellora::ftp {

// Parses Unix-style LIST lines (long "perms links owner group size month day
// time name" and short "perms owner size month day time name" layouts; any
// other line is a bare name) into entries of `folder` (the listed path
// without outer slashes), sorted in the listing order. A name is the rest of
// the line after the date column, spaces included; " -> target" is cut from
// links only. "total N", "." and ".." are skipped, and so are names holding
// "/" or NUL. The text is UTF-8.
std::vector<Entry> parse_list(std::string_view text, std::string_view folder);

// One line of it (without its LF; a CR before it is dropped): the entry, or
// none for a line that names nothing.
std::optional<Entry> parse_list_line(std::string_view line, std::string_view folder);

}  // namespace vellora::ftp
