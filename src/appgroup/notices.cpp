#include "src/appgroup/notices.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/fuse/left_at_origin.h"
#include "platform/fuse/recovery.h"
#include "platform/fuse/sign_in_notice.h"
#include "src/appgroup/folder.h"
#include "src/base/atomic_file.h"
#include "src/base/json.h"
#include "src/base/unique_fd.h"
#include "src/base/util.h"

namespace vellora::appgroup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileName = "notices.log";
// What one take reads at most: thousands of notices. The host never writes
// more between two takes of a running window; anything past it is dropped.
constexpr std::size_t kMaxTake = 1 << 20;
// Notices that could not be written wait in memory, at most this many, and
// are tried again with the next notice and after this pause.
constexpr std::size_t kMaxWaiting = 10000;
constexpr std::chrono::seconds kRetryPause{5};

// What a line holds, each member told apart from its absence.
struct Parsed {
  std::optional<std::string> drive, path, reason, saved, kind, connection, hidden;
};

constexpr json::Field<Parsed> kFields[] = {
    {"drive", true, [](json::Reader& r, Parsed& n) { return json::store(r.string(), n.drive); }},
    {"path", false, [](json::Reader& r, Parsed& n) { return json::store(r.string(), n.path); }},
    {"reason", false, [](json::Reader& r, Parsed& n) { return json::store(r.string(), n.reason); }},
    {"saved", false, [](json::Reader& r, Parsed& n) { return json::store(r.string(), n.saved); }},
    {"kind", false, [](json::Reader& r, Parsed& n) { return json::store(r.string(), n.kind); }},
    {"connection", false, [](json::Reader& r, Parsed& n) { return json::store(r.string(), n.connection); }},
    {"hidden", false, [](json::Reader& r, Parsed& n) { return json::store(r.string(), n.hidden); }},
};

// The lock both processes take around an append and a take; released when
// the descriptor closes, also when a process dies holding it.
bool lock_file(int fd) {
  while (::flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) return false;
  return true;
}

// Whether the file's last byte is a line feed (an empty file counts as ended).
bool ends_with_line_feed(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return true;
  char last = '\n';
  return ::pread(fd, &last, 1, st.st_size - 1) == 1 && last == '\n';
}

}  // namespace

fs::path notices_path() { return group_dir() / kFileName; }

std::string render_notice(const Notice& n) {
  std::string out = "{\"drive\":" + json::quote(n.drive) + ",\"path\":" + json::quote(n.path) +
                    ",\"reason\":" + json::quote(n.reason) + ",\"saved\":" + json::quote(n.saved);
  if (n.kind == kLeftAtOriginNotice)
    return out + ",\"kind\":" + json::quote(n.kind) + ",\"hidden\":" + json::quote(n.hidden) + "}";
  if (!n.kind.empty()) out += ",\"kind\":" + json::quote(n.kind) + ",\"connection\":" + json::quote(n.connection);
  return out + "}";
}

std::optional<Notice> parse_notice(std::string_view line) {
  Parsed p;
  auto read = json::read_document(line, false, [&](json::Reader& r) {
    return json::read_record(r, "struct Notice", kFields, p, json::Reader::Form::map);
  });
  if (!read) return std::nullopt;
  auto text = [](std::optional<std::string>& v) { return v ? std::move(*v) : std::string(); };
  const std::string kind = text(p.kind);
  if (kind.empty()) {
    if (!p.path || !p.reason || !p.saved) return std::nullopt;
  } else if (kind == kLeftAtOriginNotice) {
    if (!p.path || p.path->empty() || !p.reason || !p.hidden || p.hidden->empty()) return std::nullopt;
    return Notice{text(p.drive), text(p.path), text(p.reason), {}, kind, {}, text(p.hidden)};
  } else if (kind != kSignInNotice || !p.connection || p.connection->empty()) {
    return std::nullopt;  // a kind this window does not know
  }
  return Notice{text(p.drive), text(p.path), text(p.reason), text(p.saved), kind, text(p.connection)};
}

namespace {

// The notices file opened for appending. Anything but a regular file at its
// place (a link, a FIFO) is not the file both processes write: it is taken
// away and a new file made, so notices neither follow a link nor block.
std::expected<UniqueFd, std::string> open_for_append(const fs::path& path) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd fd(::open(path.c_str(), kFlags | (attempt ? O_EXCL : 0), 0600));
    int err = fd ? 0 : errno;
    struct stat st {};
    if (fd && ::fstat(fd.get(), &st) != 0) err = errno;
    if (fd && !err && S_ISREG(st.st_mode)) return fd;
    if (fd && !err) err = EINVAL;  // open, but not a regular file
    if (err != ELOOP && err != ENXIO && err != EINVAL) return std::unexpected(path.string() + ": " + util::os_error(err));
    if (attempt == 0 && ::unlink(path.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(path.string() + ": " + util::os_error(errno));
    if (attempt == 1) return std::unexpected(path.string() + ": " + util::os_error(err));
  }
  return std::unexpected(path.string() + ": " + util::os_error(EINVAL));
}

// Notices that could not be written yet, oldest first, and the thread that
// tries them again while any wait.
struct Waiting {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<Notice> notices;
  bool retrying = false;  // the retrier runs
  std::jthread retrier;

  // Writes what waits, in order, then `next` (if any); what fails waits on.
  // Answers the first error.
  std::optional<std::string> flush_locked(const Notice* next) {
    if (next) {
      if (notices.size() >= kMaxWaiting) {
        util::log("couldn't keep a notice for the window of \"" + next->path + "\" of " + next->drive +
                  ": too many wait");
      } else {
        notices.push_back(*next);
      }
    }
    while (!notices.empty()) {
      if (auto told = append_notice(notices.front()); !told) return told.error();
      notices.pop_front();
    }
    return std::nullopt;
  }

  void start_retrier_locked() {
    if (retrying) return;
    if (retrier.joinable()) retrier.join();  // ended: it left the lock for good
    retrying = true;
    retrier = std::jthread([this](std::stop_token stop) {
      std::unique_lock lock(mu);
      while (!stop.stop_requested()) {
        cv.wait_for(lock, stop, kRetryPause, [] { return false; });
        if (stop.stop_requested() || !flush_locked(nullptr)) break;
      }
      retrying = false;
    });
  }
};

Waiting& waiting() {
  static Waiting w;
  return w;
}

}  // namespace

Status append_notice(const Notice& notice) {
  if (auto made = ensure_group_dir(); !made) return made;
  const fs::path path = notices_path();
  auto fd = open_for_append(path);
  if (!fd) return std::unexpected(fd.error());
  if (!lock_file(fd->get())) return std::unexpected(path.string() + ": " + util::os_error(errno));
  std::string line = render_notice(notice) + "\n";
  if (!ends_with_line_feed(fd->get())) line.insert(line.begin(), '\n');
  if (int err = util::write_all(fd->get(), line)) return std::unexpected(path.string() + ": " + util::os_error(err));
  if (int err = atomic_file::full_flush(fd->get()))
    return std::unexpected(path.string() + ": " + util::os_error(err));
  return {};
}

namespace {

// Appends the notice after any that wait; when that fails it waits too.
void tell_window(const Notice& notice) {
  auto& w = waiting();
  std::lock_guard lock(w.mu);
  if (auto failed = w.flush_locked(&notice)) {
    util::log("couldn't tell the window of \"" + notice.path + "\" of " + notice.drive +
              " yet (tried again later): " + *failed);
    w.start_retrier_locked();
  }
}

}  // namespace

void tell_window_of_kept_files() {
  platform::fp::fuse::set_recovery_listener([](const platform::fp::fuse::RecoveredFile& kept) {
    tell_window({kept.drive, kept.path, kept.reason, kept.saved.string()});
  });
  platform::fp::fuse::set_sign_in_listener([](const platform::fp::fuse::SignInNeeded& drive) {
    tell_window({drive.drive, {}, "the server refused the connection's sign-in", {}, std::string(kSignInNotice),
                 drive.connection});
  });
  platform::fp::fuse::set_left_at_origin_listener([](const platform::fp::fuse::LeftAtOrigin& left) {
    tell_window({left.drive, left.path, left.reason, {}, std::string(kLeftAtOriginNotice), {}, left.hidden});
  });
}

std::vector<Notice> take_notices() {
  std::vector<Notice> out;
  const fs::path path = notices_path();
  // Never blocks on a FIFO or follows a link put at its place.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !lock_file(fd.get())) return out;
  std::string text;
  char buf[16 * 1024];
  while (text.size() < kMaxTake) {
    ssize_t got = ::read(fd.get(), buf, std::min(sizeof buf, kMaxTake - text.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buf, static_cast<std::size_t>(got));
  }
  if (text.size() >= kMaxTake && ::fstat(fd.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kMaxTake)
    util::log(path.string() + " held " + std::to_string(st.st_size) + " bytes; only the notices in its first " +
              std::to_string(kMaxTake) + " are shown");
  // Appends hold the lock, so only a host killed mid-append leaves a line
  // without its line feed: it is dropped with the rest.
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    if (auto n = parse_notice(std::string_view(text).substr(start, end - start))) out.push_back(std::move(*n));
  (void)::ftruncate(fd.get(), 0);
  return out;
}

}  // namespace vellora::appgroup
