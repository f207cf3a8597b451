/*
 * Wraps system calls and small conversions for the rest of the program: times to and from text,
 * random bytes and their hex form, errno texts, log lines, whole-file reads and writes, and the
 * user's folders. Failures come back as values, except that missing entropy aborts the process.
 * The I/O loops share one pattern: EINTR repeats the call, a partial result advances the position,
 * and any other error ends the work. Descriptors opened here sit in a UniqueFd, so early returns
 * close them.
 */
#include "src/base/util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ctime>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <filesystem>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

#include "src/base/unique_fd.h"

namespace vellora::util {

std::string format_rfc3339(SystemTime t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  auto secs = static_cast<std::time_t>(ms / 1000);
  int frac = static_cast<int>(ms % 1000);
  // Division rounds toward zero, so times before 1970 can leave a negative remainder. At -1 ms,
  // secs is 0 and frac is -1; they become -1 and 999, which prints as 1969-12-31T23:59:59.999Z.
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // Room for any int in every field, though gmtime keeps them short.
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

std::optional<std::string> format_rfc3339_seconds(std::int64_t unix_seconds) {
  // Beyond these bounds the year has more than four digits (or gmtime would
  // overflow its int year).
  constexpr std::int64_t kFirst = -62167219200;  // 0000-01-01T00:00:00
  constexpr std::int64_t kLast = 253402300799;   // 9999-12-31T23:59:59
  if (unix_seconds < kFirst || unix_seconds > kLast) return std::nullopt;
  auto secs = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (gmtime_r(&secs, &tm) == nullptr) return std::nullopt;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buf);
}

std::string now_rfc3339() { return format_rfc3339(std::chrono::system_clock::now()); }

namespace {
// Reads exactly n decimal digits at pos, with no sign or space allowed. The range is checked
// first, so callers may pass a pos near the end of the text. out is written only on success.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}
}  // namespace

std::optional<SystemTime> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The order matters: the length test must come before the direct reads of s[4] to s[16], which
  // rely on it.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, se))
    return std::nullopt;
  // Second 60 admits a leap second; timegm carries it over, so 23:59:60 becomes 00:00:00 of the
  // next day.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // The first fraction digit is worth 100,000,000 ns and each later one a tenth of the one
    // before: ".25" adds 200,000,000 and 50,000,000. After nine digits scale is 0, so further
    // digits are accepted but add nothing.
    std::int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int offset_min = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om))
      return std::nullopt;
    // The sign covers hours and minutes together: "-05:30" gives -330.
    offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the zone makes the whole text invalid.
  if (pos != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // timegm reads the fields as UTC; mktime would apply the machine's own time zone.
  std::time_t secs = timegm(&tm);
  using namespace std::chrono;
  // The clock counts nanoseconds in 64 bits (1677 to 2262); a time outside
  // that is refused rather than wrapped (year 9999 would read as 1816).
  constexpr std::int64_t kLast = duration_cast<seconds>(SystemTime::duration::max()).count() - 1;
  // The margin of one second at both ends leaves room for the fraction added below, so the sum
  // cannot overflow.
  constexpr std::int64_t kFirst = duration_cast<seconds>(SystemTime::duration::min()).count() + 1;
  // Local time minus its offset is UTC: 12:00 at +02:00 loses 7,200 seconds and becomes 10:00.
  const std::int64_t at = static_cast<std::int64_t>(secs) - std::int64_t{offset_min} * 60;
  if (at < kFirst || at > kLast) return std::nullopt;
  return SystemTime(seconds(at)) + duration_cast<system_clock::duration>(nanoseconds(nanos));
}

void fill_random(std::uint8_t* data, std::size_t n) {
  // getentropy takes at most 256 bytes a call and does not fail on a working
  // system; a machine whose entropy source is gone cannot make safe names or
  // keys, so stop.
  while (n > 0) {
    const std::size_t chunk = n < 256 ? n : 256;
    if (getentropy(data, chunk) != 0) {
      if (errno == EINTR) continue;
      log("no entropy available: " + last_os_error());
      std::abort();
    }
    data += chunk;
    n -= chunk;
  }
}

std::array<std::uint8_t, 16> uuid_v4_bytes() {
  std::array<std::uint8_t, 16> b{};
  fill_random(b.data(), b.size());
  // The high half of byte 6 becomes 4, the version (0xAB turns into 0x4B), and the top two bits of
  // byte 8 become 10, the variant (0xFF turns into 0xBF). The other 122 bits stay random.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return b;
}

std::string hex_lower(const std::uint8_t* data, std::size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(hex[data[i] >> 4]);
    out.push_back(hex[data[i] & 15]);
  }
  return out;
}

std::string uuid_hex() {
  auto b = uuid_v4_bytes();
  return hex_lower(b.data(), b.size());
}

std::string os_error(int errnum) {
  char buf[256];
  // GNU strerror_r returns the message pointer, which may not be buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return msg;
}

std::string os_error_numbered(int errnum) {
  return os_error(errnum) + " (os error " + std::to_string(errnum) + ")";
}

// Call this right after the failure, since another library call in between may change errno.
std::string last_os_error() { return os_error(errno); }

void log_raw(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  // One write keeps concurrent lines whole.
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A failed log write is dropped, as there is no other place to report it.
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
}

void log(std::string_view message) {
  std::string line = "[vellora] ";
  line += message;
  log_raw(line);
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A write that takes nothing and sets no error would otherwise repeat forever.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int copy_file(const std::string& from, const std::string& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return errno;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return errno;
  // The mode counts only when the file is created, and the umask still applies to it. An existing
  // target keeps its mode but is emptied here, so a later failure leaves it incomplete.
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777));
  // The return value is taken from errno before the destructor of in runs, so closing that
  // descriptor cannot disturb it.
  if (!out) return errno;
  // In the kernel where it can; else (another file system type, an old
  // kernel) through a buffer, from where it stopped.
  for (;;) {
    // Null offsets make the kernel advance both file positions. That is what lets the buffer loop
    // below continue after a partly finished kernel copy.
    const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, std::size_t{1} << 30, 0);
    if (n > 0) continue;
    // Zero means the end of the source. Closing explicitly gives the caller an error that shows up
    // only at close, which the destructor would swallow.
    if (n == 0) return out.close();
    if (errno == EINTR) continue;
    // These four values say that the call cannot serve this pair of files, so the slower loop
    // takes over. Others, such as ENOSPC, are real failures and go to the caller.
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return errno;
    break;
  }
  std::vector<char> buf(std::size_t{256} << 10);
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return out.close();
    if (int err = write_all(out.get(), std::string_view(buf.data(), static_cast<std::size_t>(n)))) return err;
  }
}

int pwrite_all(int fd, std::string_view data, std::uint64_t offset) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

std::expected<std::size_t, int> pread_full(int fd, char* buf, std::size_t n, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, buf + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(errno);
    // End of file: a count below n tells the caller that the file stops there, and is not an
    // error.
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return done;
}

std::expected<std::string, int> read_file_errno(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<std::string, std::string> read_file(const std::string& path) {
  auto bytes = read_file_errno(path);
  if (!bytes) return std::unexpected(os_error(bytes.error()));
  return std::move(*bytes);
}

std::uint64_t raise_open_file_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur < r.rlim_max) {
    rlimit raised = r;
    raised.rlim_cur = r.rlim_max;
    // Raising the soft limit up to the hard one needs no privilege. If it is refused, r keeps the
    // old values, so the answer is still the limit in force.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  return static_cast<std::uint64_t>(r.rlim_cur);
}

std::expected<void, std::string> make_private_dir(const std::string& path) {
  std::error_code ec;
  auto parent = std::filesystem::path(path).parent_path();
  // A bare name has no parent; ec then stays clear and the check below passes.
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected(ec.message());
  // An existing entry is no failure yet; the stat below decides whether it is a folder. stat
  // follows symbolic links, so a link to a folder is accepted. An existing 0755 folder then
  // becomes 0700, and 0550 becomes 0500.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_os_error());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error(ENOTDIR));
  // Only group and other bits go: the owner's own bits (a folder made
  // read-only on purpose) are left as they are.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), st.st_mode & 0700) != 0)
    return std::unexpected(last_os_error());
  return {};
}

std::optional<std::string> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when the system names no size, hence the fallback.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  // A user without an entry gives return value 0 with a null result, so both are tested. pw_dir
  // points into buf and must be copied before buf goes.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
      *result->pw_dir)
    return std::string(result->pw_dir);
  return std::nullopt;
}

std::string expand_home(std::string_view path) {
  if (path == "~" || path.starts_with("~/")) {
    // Dropping only the "~" keeps the slash: with home /home/u, "~/a" becomes /home/u/a. Forms
    // such as "~name" do not reach this line.
    if (auto home = home_dir()) return *home + std::string(path.substr(1));
  }
  return std::string(path);
}

}  // namespace vellora::util
