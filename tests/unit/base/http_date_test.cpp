/*
 * Checks the conversion between HTTP date text and clock time, and from RFC 2822 dates to RFC 3339
 * text. format() and parse() form a pair that works in whole seconds of GMT. rfc2822_to_rfc3339()
 * is separate: it turns text into text, keeps the offset that was written and follows different
 * rules on case, spacing, weekdays and leap seconds. Both readers answer nullopt for input they do
 * not accept.
 */
#include "src/base/http_date.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vellora::http_date {
namespace {

using namespace std::chrono;

TEST(HttpDate, FormatIsTheFixedFormInWholeSeconds) {
  // The extra 900 ms must be dropped, not rounded: the text says 37 seconds, and reading it back
  // gives the time floored to seconds.
  const SystemTime t = sys_days{1994y / 11 / 6} + 8h + 49min + 37s + 900ms;
  EXPECT_EQ(format(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parse(format(t)), floor<seconds>(t));
  // One second before the epoch checks that times with a negative count still give the right day
  // and weekday.
  EXPECT_EQ(format(SystemTime{} - 1s), "Wed, 31 Dec 1969 23:59:59 GMT");
  EXPECT_EQ(format(sys_days{2024y / 2 / 29} + 23h + 59min + 59s), "Thu, 29 Feb 2024 23:59:59 GMT");
}

TEST(HttpDate, ParseTakesTheFixedFormOnly) {
  const SystemTime nov6 = sys_days{1994y / 11 / 6} + 8h + 49min + 37s;
  // Some liberties are accepted: a one-digit day, UTC for GMT, white space around the whole text
  // and a wrong weekday. Case and inner spacing must match. Second 60 is read as the next second,
  // so 23:59:60 on 31 December 2016 becomes midnight of 1 January 2017, while 61 is refused. The
  // years 1900 and 2100 pass; 1899 and 2999 do not.
  struct Case {
    std::string in;
    std::optional<SystemTime> out;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", nov6},
      {"Sun, 6 Nov 1994 08:49:37 GMT", nov6},
      {"Sun, 06 Nov 1994 08:49:37 UTC", nov6},
      {" \tSun, 06 Nov 1994 08:49:37 GMT\r\n", nov6},
      {"Mon, 06 Nov 1994 08:49:37 GMT", nov6},  // the weekday is not checked
      {"Thu, 29 Feb 2024 23:59:59 GMT", sys_days{2024y / 2 / 29} + 23h + 59min + 59s},
      {"Sat, 31 Dec 2016 23:59:60 GMT", sys_days{2017y / 1 / 1} + 0s},  // a leap second
      {"Fri, 31 Dec 2100 23:59:59 GMT", sys_days{2100y / 12 / 31} + 23h + 59min + 59s},
      {"Mon, 01 Jan 1900 00:00:00 GMT", sys_days{1900y / 1 / 1} + 0s},
      // Other forms: ISO, the obsolete HTTP forms (RFC 850, asctime), RFC 2822 liberties.
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun Nov  6 08:49:37 1994", std::nullopt},
      {"06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"sun, 06 nov 1994 08:49:37 gmt", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 +0100", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 EST", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"Sun,  06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994  08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT junk", std::nullopt},
      {"Sun, 006 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 19945 08:49:37 GMT", std::nullopt},
      // Impossible dates and times.
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Fri, 30 Feb 2024 10:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:61 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      // Outside the clock's range.
      {"Tue, 31 Dec 2999 23:59:59 GMT", std::nullopt},
      {"Fri, 31 Dec 9999 23:59:59 GMT", std::nullopt},
      {"Sun, 31 Dec 1899 23:59:59 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.in), c.out) << c.in;
}

TEST(HttpDate, Rfc2822AsRfc3339WithItsOwnOffset) {
  // The time of day is not converted to UTC: midnight EST stays 00:00:00 and gains -05:00. Missing
  // seconds become 00, and unlike in parse() the weekday, if given, must be right, and second 60
  // is refused. Short years are widened: 99 gives 1999, 49 gives 2049, and the three-digit 109 is
  // added to 1900 and gives 2009. The offset +0160 fails because its minutes exceed 59.
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"Tue, 15 Nov 1994 08:12:31 GMT", "1994-11-15T08:12:31+00:00"},
      {"15 Nov 1994 08:12:31 GMT", "1994-11-15T08:12:31+00:00"},
      {"tue, 15 nov 1994 08:12:31 gmt", "1994-11-15T08:12:31+00:00"},
      {"  Tue ,15  Nov 1994 08:12:31 GMT\n", "1994-11-15T08:12:31+00:00"},
      {"Tue, 15 Nov 1994 08:12 +0130", "1994-11-15T08:12:00+01:30"},
      {"Tue, 15 Nov 1994 08:12:31 -0000", "1994-11-15T08:12:31+00:00"},
      {"Sat, 29 Feb 2020 23:59:59 UT", "2020-02-29T23:59:59+00:00"},
      {"Sun, 01 Mar 2020 00:00:00 EST", "2020-03-01T00:00:00-05:00"},
      {"Sun, 01 Mar 2020 00:00:00 pdt", "2020-03-01T00:00:00-07:00"},
      {"Fri, 01 Mar 99 00:00:00 GMT", std::nullopt},  // 1999-03-01 was a Monday
      {"Mon, 01 Mar 99 00:00:00 GMT", "1999-03-01T00:00:00+00:00"},
      {"Mon, 01 Mar 49 00:00:00 GMT", "2049-03-01T00:00:00+00:00"},
      {"Sun, 01 Mar 109 00:00:00 GMT", "2009-03-01T00:00:00+00:00"},
      {"Sat, 29 Feb 2021 00:00:00 GMT", std::nullopt},
      {"Tue, 15 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Tue, 15 Nov 1994 08:12:60 GMT", std::nullopt},
      {"Tue, 15 Nov 1994 08:12:31 +0160", std::nullopt},
      {"Tue, 15 Nov 1994 08:12:31", std::nullopt},
      {"Tue, 15 Nov 1994 08:12:31 XYZ", std::nullopt},
      {"Tue, 15 Nov 1994 08:12:31 UTC", std::nullopt},  // not an RFC 2822 zone name
      {"Tue, 15 Nov 1994 08:12:31 GMT junk", std::nullopt},
      {"Tuesday, 15 Nov 1994 08:12:31 GMT", std::nullopt},
      {"Tue 15 Nov 1994 08:12:31 GMT", std::nullopt},
      {"1994-11-15T08:12:31Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc2822_to_rfc3339(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vellora::http_date
