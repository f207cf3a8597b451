/*
 * Reads and writes the dates of HTTP headers, and turns RFC 2822 dates into RFC 3339 text. One
 * Reader handles both grammars: it walks the text from left to right, collects the pieces into
 * Fields, and checks ranges and the calendar once the whole text has been consumed. The public
 * functions then either turn the fields into a time point or print them with their own offset.
 * Text that breaks the chosen grammar gives no value, not a partial date.
 */
#include "src/base/http_date.h"

#include <array>
#include <cstdio>
#include <ctime>

namespace vellora::http_date {
namespace {

// Sunday comes first because the index must agree with tm_wday and with the C encoding of
// std::chrono::weekday.
constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Counted from 0 like tm_mon; the reader adds 1 for the calendar month.
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same(std::string_view a, std::string_view b, bool any_case) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (any_case ? lower(a[k]) != lower(b[k]) : a[k] != b[k]) return false;
  return true;
}

// The position of name in names, or -1; full equality is needed, so "June" does not match "Jun".
template <std::size_t N>
int index_of(std::string_view name, const std::array<std::string_view, N>& names, bool any_case) {
  for (std::size_t k = 0; k < N; ++k)
    if (same(name, names[k], any_case)) return static_cast<int>(k);
  return -1;
}

// The two grammars differ in how strictly they read the same pieces: the
// fixed HTTP form wants its exact spelling and single spaces, RFC 2822 is
// read as loosely as its obsolete syntax allows.
enum class Grammar { http, rfc2822 };

// The clock values are local to the offset as written; nothing here is shifted to UTC.
struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int offset = 0;  // minutes east of UTC
};

// A cursor over the caller's text, which must outlive the reader. The cursor moves forward only,
// so a reader is good for one read().
class Reader {
 public:
  Reader(std::string_view text, Grammar g) : s_(text), http_(g == Grammar::http) {
    while (!s_.empty() && is_space(s_.front())) s_.remove_prefix(1);
    while (!s_.empty() && is_space(s_.back())) s_.remove_suffix(1);
  }

  std::optional<Fields> read() {
    Fields f;
    int weekday = -1;
    // An empty word means the text does not begin with a letter: RFC 2822 may leave the weekday
    // out, the HTTP form may not.
    if (std::string_view w = word(); !w.empty()) {
      weekday = index_of(w, kDays, !http_);
      if (weekday < 0) return std::nullopt;
      if (http_) {
        if (!eat(',') || !eat(' ')) return std::nullopt;
      } else {
        skip_space();
        if (!eat(',')) return std::nullopt;
        skip_space();
      }
    } else if (http_) {
      return std::nullopt;
    }
    if (number(f.day, 2) == 0 || !gap()) return std::nullopt;
    // An unknown name gives -1, which the added 1 turns into 0, the value refused below.
    f.month = index_of(word(), kMonths, !http_) + 1;
    if (f.month == 0 || !gap()) return std::nullopt;
    int year_digits = number(f.year, 4);
    if (http_ ? year_digits != 4 : year_digits < 2) return std::nullopt;
    // Two digits pivot at 50: 49 becomes 2049 and 50 becomes 1950. Three digits count from 1900,
    // so 103 becomes 2003.
    if (year_digits == 2) f.year += f.year < 50 ? 2000 : 1900;  // obsolete two-digit years
    if (year_digits == 3) f.year += 1900;
    if (!gap()) return std::nullopt;
    if (number(f.hour, 2) != 2 || !eat(':') || number(f.minute, 2) != 2) return std::nullopt;
    // Looks at the colon without consuming it, since the next line eats it. In RFC 2822 a missing
    // colon leaves the seconds at 0.
    if (http_ && s_.substr(i_, 1) != ":") return std::nullopt;  // seconds are not optional
    if (eat(':') && number(f.second, 2) != 2) return std::nullopt;
    if (!gap()) return std::nullopt;
    auto zone = http_ ? gmt() : zone_minutes();
    if (!zone) return std::nullopt;
    f.offset = *zone;
    skip_space();
    // Anything left after the zone refuses the whole text.
    if (i_ != s_.size()) return std::nullopt;

    // The HTTP form admits second 60, a leap second, which parse carries into the next minute.
    if (f.hour > 23 || f.minute > 59 || f.second > (http_ ? 60 : 59)) return std::nullopt;
    const std::chrono::year_month_day ymd = date(f);
    // Refuses days the month does not have, such as 30 Feb, and must come before the conversion to
    // sys_days below.
    if (!ymd.ok()) return std::nullopt;
    if (http_ && (f.year < 1900 || f.year > 2200)) return std::nullopt;
    // A weekday that contradicts the date is refused in RFC 2822 only; the HTTP form needs a valid
    // name but does not compare it.
    if (!http_ && weekday >= 0 &&
        std::chrono::weekday(std::chrono::sys_days(ymd)).c_encoding() !=
            static_cast<unsigned>(weekday))
      return std::nullopt;
    return f;
  }

  static std::chrono::year_month_day date(const Fields& f) {
    return {std::chrono::year(f.year), std::chrono::month(static_cast<unsigned>(f.month)),
            std::chrono::day(static_cast<unsigned>(f.day))};
  }

 private:
  void skip_space() {
    while (i_ < s_.size() && is_space(s_[i_])) ++i_;
  }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Between two pieces: one space in the HTTP form, any white space (or none)
  // in RFC 2822.
  bool gap() {
    if (http_) return eat(' ');
    skip_space();
    return true;
  }
  // The run of ASCII letters at the cursor; empty, with the cursor unmoved, when there is none.
  std::string_view word() {
    std::size_t start = i_;
    while (i_ < s_.size() && ((s_[i_] >= 'a' && s_[i_] <= 'z') || (s_[i_] >= 'A' && s_[i_] <= 'Z')))
      ++i_;
    return s_.substr(start, i_ - start);
  }
  // At most max_digits digits into out; how many were read.
  int number(int& out, int max_digits) {
    int n = 0;
    out = 0;
    // Surplus digits stay unread and fail the next step: in "123:" the hour takes 12, and the 3 is
    // not the expected colon.
    while (i_ < s_.size() && n < max_digits && s_[i_] >= '0' && s_[i_] <= '9') {
      out = out * 10 + (s_[i_] - '0');
      ++i_;
      ++n;
    }
    return n;
  }
  std::optional<int> gmt() {
    std::string_view name = word();
    if (name == "GMT" || name == "UTC") return 0;
    return std::nullopt;
  }
  // "+hhmm" / "-hhmm" or a named zone of RFC 2822, as minutes east of UTC.
  std::optional<int> zone_minutes() {
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) {
      int sign = s_[i_] == '-' ? -1 : 1;
      ++i_;
      int hhmm = 0;
      if (number(hhmm, 4) != 4) return std::nullopt;
      // "-0530" is read as 530, split into 5 and 30, and gives -330.
      int h = hhmm / 100, m = hhmm % 100;
      if (m > 59) return std::nullopt;
      return sign * (h * 60 + m);
    }
    std::string_view name = word();
    struct Named {
      std::string_view name;
      int hours;
    };
    static constexpr Named kNamed[] = {{"UT", 0},   {"GMT", 0},  {"Z", 0},    {"EST", -5},
                                       {"EDT", -4}, {"CST", -6}, {"CDT", -5}, {"MST", -7},
                                       {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
    for (const auto& z : kNamed)
      if (same(name, z.name, true)) return z.hours * 60;
    return std::nullopt;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  bool http_;
};

}  // namespace

// Spells the names from the tables above rather than through strftime, so the result does not
// depend on the locale.
std::string format(SystemTime t) {
  using namespace std::chrono;
  // Rounds down, not towards zero, so a time before 1970 with a fraction falls in the second that
  // contains it.
  std::time_t secs = static_cast<std::time_t>(floor<seconds>(t.time_since_epoch()).count());
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                kDays[static_cast<std::size_t>(tm.tm_wday)].data(), tm.tm_mday,
                kMonths[static_cast<std::size_t>(tm.tm_mon)].data(), tm.tm_year + 1900,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<SystemTime> parse(std::string_view text) {
  auto f = Reader(text, Grammar::http).read();
  if (!f) return std::nullopt;
  using namespace std::chrono;
  // No offset is applied because the HTTP grammar accepts only GMT or UTC, both zero.
  return SystemTime{sys_days(Reader::date(*f)).time_since_epoch() + hours(f->hour) +
                    minutes(f->minute) + seconds(f->second)};
}

// Keeps the local time and states its offset instead of converting: "Tue, 10 Jun 2003 04:00:00
// EST" gives "2003-06-10T04:00:00-05:00".
std::optional<std::string> rfc2822_to_rfc3339(std::string_view text) {
  auto f = Reader(text, Grammar::rfc2822).read();
  if (!f) return std::nullopt;
  int off = f->offset;
  // The sign is taken out before the division, since -30 minutes would otherwise yield an hour of
  // 0 and lose it.
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", f->year, f->month,
                f->day, f->hour, f->minute, f->second, sign, off / 60, off % 60);
  return std::string(buf);
}

}  // namespace vellora::http_date
