/*
 * Turns events of the local WebDAV servers into lines of text and appends them, each after a local
 * time of day, to a log file named by the environment. event_text words an event; dav_log takes a
 * text, adds the moment of the call and leaves the writing to append_log_line. The only state kept
 * is the path, read once, so a later change of the variable has no effect. The file is opened and
 * closed for each line.
 */
#include "src/mount/request_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "davserver/server.h"
#include "src/base/text.h"
#include "src/base/unique_fd.h"

namespace vellora::mount {

const std::optional<std::string>& dav_log_path() {
  // A function-local static is initialised once, and callers that arrive
  // during the first read wait for it.
  static const std::optional<std::string> path = []() -> std::optional<std::string> {
    const char* v = std::getenv("VELLORA_DAV_LOG");
    if (!v || !text::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
  }();
  return path;
}

void dav_log(std::string_view text) {
  const auto& path = dav_log_path();
  if (!path) return;
  append_log_line(*path, text, std::chrono::system_clock::now());
}

void append_log_line(const std::string& file, std::string_view text,
                     std::chrono::system_clock::time_point now) {
  // O_APPEND puts each write at the current end of the file, so writers do not overwrite one
  // another, and a log removed meanwhile is created anew by the next line.
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return;
  std::string line = format_log_time(now);
  line += ' ';
  line += text;
  line += '\n';
  // One write per line, so that lines of different threads never interleave.
  std::string_view left = line;
  // A short write goes on with the rest and an interrupted one is tried again; any other failure
  // drops what is left of the line.
  while (!left.empty()) {
    ssize_t n = ::write(fd.get(), left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string format_log_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds down before 1970 too, so the milliseconds stay between 0 and 999: -0.25 s gives
  // second -1 and 750 ms.
  auto secs = floor<seconds>(t);
  auto millis = duration_cast<milliseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(millis));
  return buf;
}

std::string format_elapsed(std::chrono::nanoseconds d) {
  std::uint64_t n = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  struct Unit {
    std::uint64_t size;
    int digits;
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\xC2\xB5s"}};
  for (const auto& u : kUnits) {
    if (n < u.size) continue;
    std::string out = std::to_string(n / u.size);
    // The rest is padded to the unit's width before its trailing zeros go: 1'050'000'000 ns leaves
    // 50'000'000, written 050000000 and cut to 05, which gives "1.05s" and not "1.5s".
    if (std::uint64_t rest = n % u.size; rest != 0) {
      char frac[16];
      std::snprintf(frac, sizeof frac, "%0*llu", u.digits, static_cast<unsigned long long>(rest));
      std::string f(frac);
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
    return out + u.name;
  }
  return std::to_string(n) + "ns";
}

std::string event_text(const dav::ServerEvent& e, std::string_view token) {
  using Kind = dav::ServerEvent::Kind;
  switch (e.kind) {
    case Kind::accept:
      return "accept " + e.peer;
    case Kind::close:
      return "close " + e.peer + " " + (e.error ? "Err(" + *e.error + ")" : std::string("Ok(())"));
    case Kind::request: {
      std::string path = e.path.empty() ? "/" : e.path;
      // An empty token would match at each position. After a hit the search goes on 7 characters
      // further, the length of the replacement, so inserted text is not searched again.
      if (!token.empty()) {
        for (std::size_t at = path.find(token); at != std::string::npos;
             at = path.find(token, at + 7))
          path.replace(at, token.size(), "<token>");
      }
      std::string_view reason = dav::reason_phrase(e.status);
      return e.method + " " + path + " -> " + std::to_string(e.status) + " " +
             (reason.empty() ? std::string("<unknown status code>") : std::string(reason)) +
             " in " + format_elapsed(e.elapsed);
    }
  }
  return {};
}

}  // namespace vellora::mount
