/*
 * Turns filesystem failures into HTTP statuses and short texts, and supplies the default way to
 * open an item for reading and the entity tag built from its length and modification time.
 */
#include "davserver/fs.h"

#include <cstdio>

#include "src/base/upload_token.h"

namespace vellora::dav {

int http_status(FsError e) {
  switch (e) {
    case FsError::not_implemented: return 501;
    case FsError::general_failure: return 500;
    case FsError::exists: return 405;
    case FsError::not_found: return 404;
    case FsError::forbidden: return 403;
    case FsError::insufficient_storage: return 507;
    case FsError::too_large: return 413;
    case FsError::bad_gateway: return 502;
    case FsError::parent_gone: return 409;
    case FsError::name_refused: return 400;
    case FsError::credentials_refused: return 511;
    case FsError::cancelled: return upload_token::kCancelledStatus;
  }
  // Reached only by a value that is none of the enumerators; with no default case above, a
  // compiler can warn when a new one is left out.
  return 500;
}

std::string_view to_string(FsError e) {
  switch (e) {
    case FsError::not_implemented: return "not implemented";
    case FsError::general_failure: return "general failure";
    case FsError::exists: return "exists";
    case FsError::not_found: return "not found";
    case FsError::forbidden: return "forbidden";
    case FsError::insufficient_storage: return "insufficient storage";
    case FsError::too_large: return "too large";
    case FsError::bad_gateway: return "bad gateway";
    case FsError::parent_gone: return "parent gone";
    case FsError::name_refused: return "name refused";
    case FsError::credentials_refused: return "credentials refused";
    case FsError::cancelled: return "cancelled";
  }
  return "general failure";
}

// Lookup and opening are two calls, so the item can change in between: the Meta describes it as
// looked up, and the GET handler takes the length to send from the open file instead.
FsResult<OpenedRead> FileSystem::open_read(const std::string& path) {
  auto m = metadata(path);
  if (!m) return std::unexpected(m.error());
  // A folder succeeds with a null file, so callers must check is_dir before using it.
  if (m->is_dir) return OpenedRead{std::move(*m), nullptr};
  auto file = open(path, OpenOptions{.read = true});
  if (!file) return std::unexpected(file.error());
  return OpenedRead{std::move(*m), std::move(*file)};
}

std::optional<std::string> make_etag(std::uint64_t len, std::optional<SystemTime> modified,
                                     bool is_dir) {
  using namespace std::chrono;
  // A negative count would wrap to a huge number in the unsigned casts below.
  if (!modified || modified->time_since_epoch().count() < 0) return std::nullopt;
  auto since = modified->time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  // Whole seconds and the remainder are converted separately, and anything under a microsecond is
  // dropped: 1.5 s gives 1500000, so a 10-byte file gets "a-16e360".
  auto micros = static_cast<std::uint64_t>(secs.count()) * 1000000u +
                static_cast<std::uint64_t>(duration_cast<nanoseconds>(since - secs).count()) / 1000u;
  // Two 64-bit values in hex take at most 16 digits each, so with the dash and the terminator 34
  // bytes are enough.
  char buf[48];
  if (!is_dir && len > 0)
    std::snprintf(buf, sizeof buf, "%llx-%llx", static_cast<unsigned long long>(len),
                  static_cast<unsigned long long>(micros));
  else
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(micros));
  return std::string(buf);
}

}  // namespace vellora::dav
