// Small process-wide helpers: time texts, random identifiers, OS error texts and
// the diagnostic line on standard error.
#pragma once

#include <array>
#include <expected>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellora::util {

using SystemTime = std::chrono::system_clock::time_point;

// UTC, RFC 3339 with exactly three fraction digits and "Z".
std::string format_rfc3339(SystemTime t);
// UTC, RFC 3339 in whole seconds with the offset written "+00:00"
// ("1970-01-01T00:00:00+00:00"); none for a time outside the years 0 to 9999.
std::optional<std::string> format_rfc3339_seconds(std::int64_t unix_seconds);
std::string now_rfc3339();
// Accepts RFC 3339 texts with any number of fraction digits and a "Z" or
// numeric offset; none when the text is not such a time.
std::optional<SystemTime> parse_rfc3339(std::string_view text);

// n bytes from the system's entropy source; stops the process when there is
// none (no safe names or keys can be made then).
void fill_random(std::uint8_t* data, std::size_t n);

// 16 bytes from getentropy with the RFC 4122 version-4 and variant bits set.
std::array<std::uint8_t, 16> uuid_v4_bytes();
// The same, as 32 lower-case hex digits without hyphens.
std::string uuid_hex();

std::string hex_lower(const std::uint8_t* data, std::size_t n);

// The operating system's description of an errno value.
std::string os_error(int errnum);
// os_error(errnum) + " (os error {errnum})", how failed local file work is
// reported to the user.
std::string os_error_numbered(int errnum);
// os_error(errno), read at the call.
std::string last_os_error();

// Writes "[vellora] " + message + "\n" to standard error in one write.
void log(std::string_view message);
// Writes message + "\n" as it stands (for the "vellora settings: " style lines).
void log_raw(std::string_view message);

// Writes all of data to fd, repeating interrupted and partial writes;
// answers 0, or the errno value of the failure (EIO for a write that took
// nothing).
int write_all(int fd, std::string_view data);
// The same at an offset, leaving the file position alone.
int pwrite_all(int fd, std::string_view data, std::uint64_t offset);
// Reads up to n bytes at an offset, repeating interrupted and short reads
// until n bytes or the end of the file; answers how many, or the errno value.
std::expected<std::size_t, int> pread_full(int fd, char* buf, std::size_t n, std::uint64_t offset);
// Copies the file `from` over `to` (made with from's permission bits when
// missing); answers 0 or the errno value of the failure as the system gave
// it (ENOSPC for a full disk, where std::filesystem::copy_file says EIO).
int copy_file(const std::string& from, const std::string& to);

// The whole file as bytes, read to its end (so /proc files too), or the
// errno value of the failure.
std::expected<std::string, int> read_file_errno(const std::string& path);
// The same with the system's description of the failure.
std::expected<std::string, std::string> read_file(const std::string& path);

// The user's home folder: HOME when set and not empty, else the password
// database entry of the real user; none when neither gives one.
std::optional<std::string> home_dir();

// Raises the soft limit of open descriptors to the hard one: every mounted
// drive serves its clients over sockets, and the usual soft limit of 1,024
// is soon reached by many clients of many drives. Answers the new soft limit.
std::uint64_t raise_open_file_limit();

// Creates the folder (parents as needed) private to the user: the leaf gets
// 0700 from the start, whatever the umask, and an existing leaf loses its
// group and other bits. The system's description on failure.
std::expected<void, std::string> make_private_dir(const std::string& path);

// A leading "~/" (or a lone "~") becomes the home folder; otherwise, or
// without a home folder, the text unchanged.
std::string expand_home(std::string_view path);

}  // namespace vellora::util
