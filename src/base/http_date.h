// Dates as HTTP and WebDAV carry them: the fixed form HTTP sends
// ("Sun, 06 Nov 1994 08:49:37 GMT") and the looser RFC 2822 date-times some
// WebDAV servers put in listings. One reader serves both.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vellora::http_date {

using SystemTime = std::chrono::system_clock::time_point;

// "Sun, 06 Nov 1994 08:49:37 GMT", cut to whole seconds.
std::string format(SystemTime t);

// An HTTP date in the fixed form: weekday and month names as written above,
// a day of one or two digits, a four-digit year from 1900 to 2200 (the
// clock's range ends in 2262), seconds up to 60, the zone "GMT" or "UTC";
// white space around it is ignored. The weekday is not checked against the
// date. None for any other text, the obsolete HTTP forms included.
std::optional<SystemTime> parse(std::string_view text);

// An RFC 2822 date-time ("Tue, 15 Nov 1994 08:12:31 GMT", names in any case,
// optional weekday that must match the date, two- to four-digit years,
// optional seconds, numeric or named zones) as RFC 3339 with its own offset
// ("1994-11-15T08:12:31+00:00"); none when it is not one.
std::optional<std::string> rfc2822_to_rfc3339(std::string_view text);

}  // namespace vellora::http_date
