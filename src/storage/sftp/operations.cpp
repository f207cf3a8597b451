#include "src/storage/sftp/operations.h"

#include <fcntl.h>
#include <libssh2.h>
#include <libssh2_sftp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <functional>

#include "src/base/unique_fd.h"
#include "src/base/util.h"
#include "src/storage/download_sink.h"
#include "src/storage/ftp/ftp.h"
#include "src/storage/http_helpers.h"
#include "src/storage/listing.h"
#include "src/storage/paging.h"
#include "src/storage/paths.h"
#include "src/storage/sftp/read_ahead.h"
#include "src/storage/sftp/session.h"
#include "src/storage/sftp/ssh_error.h"

namespace vellora::sftp {
namespace {

constexpr std::size_t kPiece = 262144;
// Bytes of a write kept handed to libssh2 beyond what the server has
// acknowledged. libssh2 sends a write's whole buffer as requests before it
// waits for the first answer and returns once that one is in, so a buffer
// that is topped up after each answer keeps the pipe full; a fixed buffer
// written to its end drains it to nothing every time. Above the server's
// channel window (OpenSSH: 2 MiB) the rest waits in libssh2.
constexpr std::size_t kWriteAhead = 4u << 20;
// Room to read into before what is handed over moves to the buffer's front:
// twice the bytes handed over, so that each byte is moved once at most.
constexpr std::size_t kWriteBuffer = 2 * kWriteAhead;
// libssh2 keeps about four times a read's buffer requested ahead (up to four
// channel windows), so one large buffer keeps several reads in flight.
constexpr std::size_t kReadBuffer = 2u << 20;
// Pieces read ahead of the one being handed on.
constexpr std::size_t kReadBuffers = 3;
// The first read asks for little: libssh2 sends all of a read's requests
// before it takes any answer, so a first read of kReadBuffer holds the first
// bytes back until megabytes are requested.
constexpr std::size_t kFirstRead = 32768;
// Far above any name a file system allows; libssh2 1.10 drops an entry
// whose name does not fit, so a listing that meets one fails instead.
constexpr std::size_t kNameBuffer = 65536;
constexpr long kRenameFlags =
    LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC | LIBSSH2_SFTP_RENAME_NATIVE;

class Handle {
 public:
  explicit Handle(LIBSSH2_SFTP_HANDLE* h) : h_(h) {}
  ~Handle() { (void)close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  LIBSSH2_SFTP_HANDLE* get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  int close() {
    if (!h_) return 0;
    int rc = libssh2_sftp_close_handle(h_);
    h_ = nullptr;
    return rc;
  }

 private:
  LIBSSH2_SFTP_HANDLE* h_;
};

Handle open_remote(const Channel& ch, const std::string& path, unsigned long flags, long mode,
                   int type) {
  return Handle(libssh2_sftp_open_ex(ch.sftp, path.c_str(), static_cast<unsigned int>(path.size()),
                                     flags, mode, type));
}

Error remote_error(std::string_view prefix, const Channel& ch, int rc = 0) {
  return ssh_error(prefix, last_failure(ch.ssh, ch.sftp, rc));
}

std::optional<LIBSSH2_SFTP_ATTRIBUTES> stat_remote(const Channel& ch, const std::string& path,
                                                   int type) {
  LIBSSH2_SFTP_ATTRIBUTES attrs{};
  if (libssh2_sftp_stat_ex(ch.sftp, path.c_str(), static_cast<unsigned int>(path.size()), type,
                           &attrs) != 0)
    return std::nullopt;
  return attrs;
}

// A plain SSH_FXP_RENAME (libssh2 sends the flags only from version 5 on,
// where none means "fail when the target exists"): never posix-rename.
int rename_remote(const Channel& ch, const std::string& from, const std::string& to,
                  long flags = kRenameFlags) {
  return libssh2_sftp_rename_ex(ch.sftp, from.c_str(), static_cast<unsigned int>(from.size()),
                                to.c_str(), static_cast<unsigned int>(to.size()), flags);
}

void unlink_remote(const Channel& ch, const std::string& path) {
  (void)libssh2_sftp_unlink_ex(ch.sftp, path.c_str(), static_cast<unsigned int>(path.size()));
}

// Reads up to n bytes of the local file, repeating an interrupted read; 0
// at its end.
std::expected<std::size_t, int> read_local(int fd, char* buffer, std::size_t n) {
  while (true) {
    ssize_t got = ::read(fd, buffer, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

// Hands out the next piece of a write's content into the buffer: its
// length, 0 at the end.
using PieceSource = std::function<Result<std::size_t>(char* buffer, std::size_t capacity)>;

// Moves the finished temporary file over the target. Servers that speak
// SFTP version 3 (OpenSSH among them) refuse to rename onto an existing
// file; the old file is then moved aside first and put back when the new
// one cannot take its place, so the target is never lost.
//
// A making that must not replace stops at that refusal: the rename fails
// for an existing target in the server itself, so a file another client
// made meanwhile stays (kind Exists), and the temporary file goes.
Result<void> put_in_place(const Channel& ch, const std::string& temp, const std::string& target,
                          backend::Existing how) {
  const bool refuse = how == backend::Existing::refuse;
  int rc = rename_remote(ch, temp, target, refuse ? 0 : kRenameFlags);
  if (rc == 0) return {};
  Error first = remote_error("SFTP rename: ", ch, rc);
  auto existing = stat_remote(ch, target, LIBSSH2_SFTP_LSTAT);
  if (refuse) {
    unlink_remote(ch, temp);
    if (existing) first.kind = Error::Kind::Exists;
    return std::unexpected(std::move(first));
  }
  // Nothing stands in the way, or a folder does: the refusal is final.
  if (!existing || ((existing->flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) &&
                    LIBSSH2_SFTP_S_ISDIR(existing->permissions))) {
    unlink_remote(ch, temp);
    return std::unexpected(std::move(first));
  }
  const std::string aside = ftp::temp_name(target, ftp::random_id());
  if (int moved = rename_remote(ch, target, aside); moved != 0) {
    Error e = remote_error("SFTP rename: ", ch, moved);
    unlink_remote(ch, temp);
    return std::unexpected(std::move(e));
  }
  if (int placed = rename_remote(ch, temp, target); placed != 0) {
    Error e = remote_error("SFTP rename: ", ch, placed);
    // The old file goes back. Should that fail too, both files stay where
    // they are (the new content under its temporary name), so nothing is
    // lost.
    if (rename_remote(ch, aside, target) == 0) unlink_remote(ch, temp);
    return std::unexpected(std::move(e));
  }
  unlink_remote(ch, aside);
  return {};
}

Result<void> put_file(const SftpClient& client, const std::string& temp, const std::string& target,
                      const PieceSource& next_piece, backend::Existing existing) {
  return with_session(client, [&](Channel& ch) -> Result<void> {
    Handle file = open_remote(ch, temp, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC,
                              0644, LIBSSH2_SFTP_OPENFILE);
    if (!file) return std::unexpected(remote_error("SFTP create: ", ch));
    auto fail = [&](Error e) -> Result<void> {
      (void)file.close();
      unlink_remote(ch, temp);
      return std::unexpected(std::move(e));
    };
    // [begin, end) of the buffer: handed to libssh2 and not yet acknowledged
    // (it skips what it has already sent), then bytes new to it.
    auto buffer = std::make_unique_for_overwrite<char[]>(kWriteBuffer);
    std::size_t begin = 0, end = 0;
    bool source_done = false;
    while (true) {
      // Topped up in steps of at least kPiece: each call turns the bytes new
      // to libssh2 into requests, and small steps would make small requests.
      // A step ends at kPiece, so the first bytes go out before kWriteAhead
      // of them have arrived.
      if (!source_done && end - begin + kPiece <= kWriteAhead) {
        std::size_t fresh = 0;
        while (!source_done && end - begin < kWriteAhead && fresh < kPiece) {
          if (kWriteBuffer - end < kPiece) {
            std::memmove(buffer.get(), buffer.get() + begin, end - begin);
            end -= begin;
            begin = 0;
          }
          auto n = next_piece(buffer.get() + end, std::min(kWriteBuffer - end, kWriteAhead - (end - begin)));
          if (!n) {
            // libssh2 still waits for the answers to what it sent of the
            // buffer and takes them only through the same write call: closing
            // the handle first stalls the session until its time-out, and the
            // temporary file then stays behind.
            while (begin < end) {
              ssize_t acked = libssh2_sftp_write(file.get(), buffer.get() + begin, end - begin);
              if (acked <= 0) break;
              begin += static_cast<std::size_t>(acked);
            }
            return fail(n.error());
          }
          if (*n == 0) source_done = true;
          end += *n;
          fresh += *n;
        }
      }
      if (begin == end) break;
      ssize_t acked = libssh2_sftp_write(file.get(), buffer.get() + begin, end - begin);
      if (acked < 0) return fail(remote_error("SFTP write: ", ch, static_cast<int>(acked)));
      if (acked == 0) return fail(Error::other("SFTP write: the server took nothing", Error::Kind::Transport));
      begin += static_cast<std::size_t>(acked);
    }
    if (int rc = file.close(); rc != 0) {
      Error e = remote_error("SFTP write: ", ch, rc);
      unlink_remote(ch, temp);
      return std::unexpected(std::move(e));
    }
    // The new content keeps the old file's mode (a private file stays
    // private); a new file keeps the mode it was created with.
    if (auto old = stat_remote(ch, target, LIBSSH2_SFTP_STAT);
        old && (old->flags & LIBSSH2_SFTP_ATTR_PERMISSIONS)) {
      LIBSSH2_SFTP_ATTRIBUTES mode{};
      mode.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
      mode.permissions = old->permissions & 07777;
      (void)libssh2_sftp_stat_ex(ch.sftp, temp.c_str(), static_cast<unsigned int>(temp.size()),
                                 LIBSSH2_SFTP_SETSTAT, &mode);
    }
    return put_in_place(ch, temp, target, existing);
  });
}

std::string listing_prefix(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  return std::string(path);
}

Attributes attributes_of(const LIBSSH2_SFTP_ATTRIBUTES& a) {
  Attributes out;
  if (a.flags & LIBSSH2_SFTP_ATTR_SIZE) out.size = a.filesize;
  if (a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) out.permissions = static_cast<std::uint32_t>(a.permissions);
  if (a.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) {
    out.atime = a.atime;
    out.mtime = a.mtime;
  }
  return out;
}

std::optional<std::string> time_text(std::optional<std::uint64_t> secs) {
  if (!secs || *secs > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return util::format_rfc3339_seconds(static_cast<std::int64_t>(*secs));
}

}  // namespace

std::string mode_string(bool is_dir, std::uint32_t mode) {
  std::string out;
  out.reserve(10);
  out += is_dir ? 'd' : (mode & 0xF000) == 0xA000 ? 'l' : '-';
  static constexpr char kLetters[] = {'r', 'w', 'x'};
  for (int bit = 8; bit >= 0; --bit)
    out += (mode >> bit) & 1 ? kLetters[(8 - bit) % 3] : '-';
  return out;
}

std::optional<Entry> make_entry(std::string_view raw_name, const Attributes& a,
                                std::string_view prefix) {
  std::string name = backend::utf8_lossy(raw_name);
  if (!backend::listable_name(name)) return std::nullopt;
  Entry e;
  e.is_dir = a.permissions && (*a.permissions & 0xF000) == 0x4000;
  e.size = a.size && !e.is_dir ? *a.size : 0;
  e.modified = time_text(a.mtime);
  if (!e.modified) e.modified = time_text(a.atime);
  if (a.permissions) e.perms = mode_string(e.is_dir, *a.permissions);
  e.path = prefix.empty() ? "/" + name : "/" + std::string(prefix) + "/" + name;
  e.name = std::move(name);
  return e;
}

Result<std::vector<Entry>> list(const SftpClient& client, std::string_view path) {
  const std::string remote = server_path(client.start_folder, path);
  const std::string prefix = listing_prefix(path);
  std::vector<Entry> entries;
  auto done = with_session(client, [&](Channel& ch) -> Result<void> {
    Handle dir = open_remote(ch, remote, 0, 0, LIBSSH2_SFTP_OPENDIR);
    if (!dir) return std::unexpected(remote_error("SFTP list: ", ch));
    std::string name(kNameBuffer, '\0');
    std::size_t names = 0;
    while (true) {
      LIBSSH2_SFTP_ATTRIBUTES attrs{};
      int n = libssh2_sftp_readdir_ex(dir.get(), name.data(), name.size(), nullptr, 0, &attrs);
      if (n == 0) break;
      if (n < 0) return std::unexpected(remote_error("SFTP list: ", ch, n));
      if (++names > backend::kMaxListingEntries)
        return std::unexpected(backend::too_many_entries("SFTP list"));
      if (auto e = make_entry(std::string_view(name.data(), static_cast<std::size_t>(n)),
                              attributes_of(attrs), prefix))
        entries.push_back(std::move(*e));
    }
    return {};
  });
  if (!done) return std::unexpected(done.error());
  backend::sort_entries(entries);
  return entries;
}

Result<Entry> stat(const SftpClient& client, std::string_view path) {
  const std::string prefix = listing_prefix(path);
  const auto slash = prefix.rfind('/');
  const std::string_view name =
      slash == std::string::npos ? std::string_view(prefix) : std::string_view(prefix).substr(slash + 1);
  const std::string_view parent =
      slash == std::string::npos ? std::string_view() : std::string_view(prefix).substr(0, slash);
  if (name.empty() || name == "." || name == "..")
    return std::unexpected(Error::other("SFTP stat: not an item", Error::Kind::NotFound));
  const std::string remote = server_path(client.start_folder, path);
  Result<Entry> found = std::unexpected(Error::other("SFTP stat: not an item", Error::Kind::NotFound));
  auto done = with_session(client, [&](Channel& ch) -> Result<void> {
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    int rc = libssh2_sftp_stat_ex(ch.sftp, remote.c_str(), static_cast<unsigned int>(remote.size()),
                                  LIBSSH2_SFTP_LSTAT, &attrs);
    if (rc != 0) {
      Error e = remote_error("SFTP stat: ", ch, rc);
      // A missing item is an answer, not a broken session: the session stays.
      if (e.kind != Error::Kind::NotFound) return std::unexpected(std::move(e));
      found = std::unexpected(std::move(e));
      return {};
    }
    if (auto entry = make_entry(name, attributes_of(attrs), parent)) found = std::move(*entry);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return found;
}

Result<std::string> read(const SftpClient& client, std::string_view path,
                         std::optional<std::uint64_t> cap) {
  const std::string remote = server_path(client.start_folder, path);
  std::string content;
  auto done = with_session(client, [&](Channel& ch) -> Result<void> {
    Handle file = open_remote(ch, remote, LIBSSH2_FXF_READ, 0644, LIBSSH2_SFTP_OPENFILE);
    if (!file) return std::unexpected(remote_error("SFTP open: ", ch));
    if (cap) {
      LIBSSH2_SFTP_ATTRIBUTES attrs{};
      if (libssh2_sftp_fstat_ex(file.get(), &attrs, 0) == 0 &&
          (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) && attrs.filesize > *cap)
        return std::unexpected(backend::size_cap_error(attrs.filesize, *cap));
    }
    std::string buffer(kPiece, '\0');
    while (true) {
      ssize_t n = libssh2_sftp_read(file.get(), buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) return std::unexpected(remote_error("SFTP read: ", ch, static_cast<int>(n)));
      content.append(buffer.data(), static_cast<std::size_t>(n));
      // A file that grew after the size was asked for stops here as well.
      if (cap && content.size() > *cap)
        return std::unexpected(backend::size_cap_error(content.size(), *cap));
    }
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return content;
}

Result<void> write(const SftpClient& client, std::string_view path, std::string_view content) {
  const std::string target = server_path(client.start_folder, path);
  const std::string temp = ftp::temp_name(target, ftp::random_id());
  std::size_t offset = 0;
  return put_file(client, temp, target, [&](char* buffer, std::size_t capacity) -> Result<std::size_t> {
    std::size_t n = std::min(capacity, content.size() - offset);
    std::copy_n(content.data() + offset, n, buffer);
    offset += n;
    return n;
  }, backend::Existing::replace);
}

Result<void> upload(const SftpClient& client, std::string_view path, const std::string& local_path,
                    std::stop_token stop, backend::Existing existing) {
  UniqueFd local(::open(local_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!local) return std::unexpected(Error::os(local_path, errno));
  const std::string target = server_path(client.start_folder, path);
  const std::string temp = ftp::temp_name(target, ftp::random_id());
  return put_file(client, temp, target, [&](char* buffer, std::size_t capacity) -> Result<std::size_t> {
    if (stop.stop_requested()) return std::unexpected(backend::upload_stopped());
    auto n = read_local(local.get(), buffer, capacity);
    if (!n) return std::unexpected(Error::os("SFTP write", n.error()));
    return *n;
  }, existing);
}

Result<void> download(const SftpClient& client, std::string_view path,
                      const std::string& local_path) {
  auto got = fetch(client, path, local_path, {});
  if (!got) return std::unexpected(got.error());
  return {};
}

Result<std::uint64_t> fetch(const SftpClient& client, std::string_view path,
                            const std::string& local_path, const backend::DownloadOptions& options) {
  std::optional<std::uint64_t> want;
  if (options.range) want = options.range->count;
  auto sink = backend::DownloadSink::open(local_path, options, 0, want, "SFTP read");
  if (!sink) return std::unexpected(sink.error());
  const std::string remote = server_path(client.start_folder, path);
  std::uint64_t count = 0;
  auto done = with_session(client, [&](Channel& ch) -> Result<void> {
    Handle file = open_remote(ch, remote, LIBSSH2_FXF_READ, 0644, LIBSSH2_SFTP_OPENFILE);
    if (!file) return std::unexpected(remote_error("SFTP open: ", ch));
    if (options.range) libssh2_sftp_seek64(file.get(), options.range->first);
    // Declared after the file: the reads end before the handle closes.
    ReadAhead ahead(
        [&](char* buffer, std::size_t n) {
          return static_cast<long>(libssh2_sftp_read(file.get(), buffer, n));
        },
        kFirstRead, kReadBuffer, kReadBuffers);
    bool at_end = false;
    for (;;) {
      auto piece = ahead.ready();
      if (!piece) {
        // Arrival paused: what is gathered goes on at once.
        auto go_on = sink->take({});
        if (!go_on) return std::unexpected(go_on.error());
        if (!*go_on) break;
        piece = ahead.next();
      }
      if (piece->empty()) {
        at_end = true;
        break;
      }
      auto go_on = sink->take(*piece);
      if (!go_on) return std::unexpected(go_on.error());
      if (!*go_on) break;
    }
    ahead.stop();
    if (long rc = ahead.status(); at_end && rc < 0) {
      sink->keep_gathered();
      return std::unexpected(remote_error("SFTP read: ", ch, static_cast<int>(rc)));
    }
    auto finished = sink->finish();
    if (!finished) return std::unexpected(finished.error());
    count = *finished;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return count;
}

Result<void> upload_stream(const SftpClient& client, std::string_view path,
                           const std::function<Result<std::size_t>(char* buf, std::size_t max)>& read,
                           backend::Existing existing) {
  const std::string target = server_path(client.start_folder, path);
  const std::string temp = ftp::temp_name(target, ftp::random_id());
  return put_file(client, temp, target, read, existing);
}

Result<void> mkdir(const SftpClient& client, std::string_view path) {
  const std::string remote = server_path(client.start_folder, path);
  return with_session(client, [&](Channel& ch) -> Result<void> {
    int rc = libssh2_sftp_mkdir_ex(ch.sftp, remote.c_str(), static_cast<unsigned int>(remote.size()),
                                   0755);
    if (rc == 0) return {};
    Error e = remote_error("SFTP mkdir: ", ch, rc);
    // Version 3 servers answer a plain "failure" for a name that is taken.
    if (e.kind == Error::Kind::Other && stat_remote(ch, remote, LIBSSH2_SFTP_LSTAT))
      e.kind = Error::Kind::Exists;
    return std::unexpected(std::move(e));
  });
}

Result<void> remove(const SftpClient& client, std::string_view path, bool is_dir) {
  const std::string remote = server_path(client.start_folder, path);
  return with_session(client, [&](Channel& ch) -> Result<void> {
    const auto len = static_cast<unsigned int>(remote.size());
    int rc = is_dir ? libssh2_sftp_rmdir_ex(ch.sftp, remote.c_str(), len)
                    : libssh2_sftp_unlink_ex(ch.sftp, remote.c_str(), len);
    if (rc != 0) return std::unexpected(remote_error("SFTP remove: ", ch, rc));
    return {};
  });
}

}  // namespace vellora::sftp
