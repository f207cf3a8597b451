// The request log of the local WebDAV servers: when VELLORA_DAV_LOG names a
// file, every server of the process appends one line per accepted
// connection, answered request and closed connection. Every failure is
// silent; without the variable nothing is written.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vellora::dav {
struct ServerEvent;
}

namespace vellora::mount {

// Appends "<local time> <text>\n" to the log file, if there is one.
// Callable from any thread; never fails.
void dav_log(std::string_view text);

// The log file: VELLORA_DAV_LOG as read at the first call (none when unset
// or not valid UTF-8), kept for the life of the process.
const std::optional<std::string>& dav_log_path();

// One line appended to `file` (opened for this line only, created 0666 less
// the umask, never truncated); failures are ignored.
void append_log_line(const std::string& file, std::string_view text,
                     std::chrono::system_clock::time_point now);

// Local time of day "HH:MM:SS.mmm" (fraction cut, not rounded).
std::string format_log_time(std::chrono::system_clock::time_point t);

// A duration in its largest whole unit: "2s", "1.5s", "41.203ms", "250µs", "0ns".
std::string format_elapsed(std::chrono::nanoseconds d);

// The log text of a server event, with the path token of the request path
// replaced by "<token>":
//   "accept 127.0.0.1:50123"
//   "PROPFIND /<token>/Photos/ -> 207 Multi-Status in 41.203ms"
//   "close [::1]:50123 Ok(())" / "close 127.0.0.1:50123 Err(...)"
std::string event_text(const dav::ServerEvent& event, std::string_view token);

}  // namespace vellora::mount
