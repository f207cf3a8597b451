#include "src/storage/ftp/operations.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <memory>

#include "src/base/util.h"
#include "src/storage/copy_stream.h"
#include "src/storage/download_sink.h"
#include "src/storage/ftp/control.h"
#include "src/storage/ftp/list_parser.h"
#include "src/storage/http_helpers.h"
#include "src/storage/listing.h"
#include "src/storage/paging.h"

namespace vellora::ftp {
namespace {

constexpr std::size_t kWritePiece = 262144;
constexpr std::size_t kReadChunk = 65536;
// A download takes up to this much per recv: with kReadChunk, a drive GET of
// 1 GiB over pyftpdlib took 1.3x rclone's time, with this 0.8x (each recv is
// a system call, and they are dear on a virtual machine).
constexpr std::size_t kDownloadRecv = backend::kDownloadPiece;

// The job's own failure (an exception) as an error value; the session has
// been dropped by with_session.
template <class F>
auto run_job(F&& job) -> decltype(job()) {
  try {
    return job();
  } catch (const std::exception& e) {
    return std::unexpected(Error::other(std::string("FTP task: ") + e.what()));
  } catch (...) {
    return std::unexpected(Error::other("FTP task: unknown failure"));
  }
}

// Refuses names that send_command would refuse before anything of the
// operation goes out (not even a connect or a PASV); the cached session is
// dropped as after any failure.
Result<void> check_names(const FtpClient& client, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (has_line_break(name)) {
      std::lock_guard lock(client.slot->mu);
      client.slot->session.reset();
      return std::unexpected(line_break_error());
    }
  }
  return {};
}

Error local_error(const std::string& path, int errnum) {
  return Error::other(path + ": " + util::os_error(errnum),
                      errnum == ENOENT ? Error::Kind::NotFound : Error::Kind::Other);
}

Error copy_error(const backend::CopyError& e) { return io_error(e.errnum); }

Result<Reply> reply_of_class(Session& session, std::string_view command, int cls_a, int cls_b) {
  if (auto sent = send_command(session, command); !sent) return std::unexpected(sent.error());
  auto reply = read_reply(session.reader);
  if (!reply) return std::unexpected(reply.error());
  if (reply->code / 100 != cls_a && reply->code / 100 != cls_b) return std::unexpected(reply_error(*reply));
  return reply;
}

// The reply after a transfer; the data connection is closed first.
Result<void> final_reply(Session& session, UniqueFd& data) {
  data.reset();
  auto reply = read_reply(session.reader);
  if (!reply) return std::unexpected(reply.error());
  if (reply->code / 100 != 2) return std::unexpected(reply_error(*reply));
  return {};
}

struct Collected {
  std::string bytes;
  std::uint64_t seen = 0;
  bool over_cap = false;
};

// The data connection read to its end, or until more than cap bytes came.
Result<Collected> collect(const UniqueFd& data, std::optional<std::uint64_t> cap) {
  Collected out;
  for (;;) {
    std::size_t at = out.bytes.size();
    out.bytes.resize(at + kReadChunk);
    ssize_t n = ::recv(data.get(), out.bytes.data() + at, kReadChunk, 0);
    if (n < 0) {
      out.bytes.resize(at);
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    out.bytes.resize(at + static_cast<std::size_t>(n));
    out.seen += static_cast<std::uint64_t>(n);
    if (n == 0) return out;
    if (cap && out.seen > *cap) {
      out.over_cap = true;
      return out;
    }
  }
}

// The LIST data parsed line by line as it arrives, so that only the entries
// are held; a listing past the shared bound, or a line no server writes,
// ends it with an error.
Result<std::vector<Entry>> read_listing(const UniqueFd& data, std::string_view folder) {
  std::vector<Entry> entries;
  std::string pending;
  std::size_t lines = 0;
  auto take_line = [&](std::string_view line) -> Result<void> {
    if (++lines > backend::kMaxListingEntries) return std::unexpected(backend::too_many_entries("FTP"));
    if (auto e = parse_list_line(backend::utf8_lossy(line), folder)) entries.push_back(std::move(*e));
    return {};
  };
  std::string chunk(kReadChunk, '\0');
  for (;;) {
    ssize_t n = ::recv(data.get(), chunk.data(), chunk.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    if (n == 0) break;
    std::string_view got(chunk.data(), static_cast<std::size_t>(n));
    while (!got.empty()) {
      auto lf = got.find('\n');
      if (lf == std::string_view::npos) {
        pending.append(got);
        break;
      }
      pending.append(got.substr(0, lf));
      got.remove_prefix(lf + 1);
      if (auto ok = take_line(pending); !ok) return std::unexpected(ok.error());
      pending.clear();
    }
    if (pending.size() > LineReader::kMaxLine)
      return std::unexpected(Error::other("FTP: a line of the listing is longer than 64 KiB; stopped"));
  }
  if (!pending.empty()) {
    if (auto ok = take_line(pending); !ok) return std::unexpected(ok.error());
  }
  return entries;
}

Result<void> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t piece = std::min(bytes.size(), kWritePiece);
    ssize_t n = ::send(fd, bytes.data(), piece, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(n == 0 ? io_error_text("failed to write whole buffer") : io_error(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Where a write or upload got to, for its clean-up.
struct StoreState {
  bool stor_sent = false;
  std::optional<Aside> aside;
};

using SendData = std::function<Result<void>(int data_fd)>;

// STOR to the temporary name, the data, then the rename over the target.
Result<void> store(Session& session, const std::string& temp, const std::string& target,
                   const SendData& send_data, StoreState& state) {
  auto data = open_passive(session);
  if (!data) return std::unexpected(data.error());
  state.stor_sent = true;
  auto stor = reply_of_class(session, "STOR " + temp, 1, 2);
  if (!stor) return std::unexpected(stor.error());
  if (auto sent = send_data(data->get()); !sent) return sent;
  // The end of the data is what makes the server finish the file.
  (void)::shutdown(data->get(), SHUT_WR);
  data->reset();
  if (stor->code / 100 == 1) {
    if (auto done = final_reply(session, *data); !done) return done;
  }
  return rename_replace(session, temp, target, state.aside);
}

// After a failed write or upload: puts an old target back if it was left
// aside, and removes the temporary file. Its outcome does not matter to the
// caller, who reports the first failure.
void discard_temp(const FtpClient& client, const std::string& temp, const std::optional<Aside>& aside) {
  (void)run_job([&]() -> Result<void> {
    return with_session(client, [&](Session& s) -> Result<void> {
      if (aside && aside->restore) {
        auto back = expect(s, "RNFR " + aside->name, 3);
        if (back) back = expect(s, "RNTO " + aside->target, 2);
        if (!back) {
          // Both copies stay: the new content under the temporary name, the
          // old one aside.
          util::log("FTP: " + aside->target + " could not be put back; its old content is in " +
                    aside->name + ", the new one in " + temp);
          return back;
        }
      } else if (aside) {
        if (auto sent = send_command(s, "DELE " + aside->name); !sent) return sent;
        if (auto r = read_reply(s.reader); !r) return std::unexpected(r.error());
      }
      if (auto sent = send_command(s, "DELE " + temp); !sent) return sent;
      if (auto r = read_reply(s.reader); !r) return std::unexpected(r.error());
      return {};
    });
  });
}

Result<void> write_through_temp(const FtpClient& client, std::string_view path, const SendData& send_data) {
  const std::string target = server_path(client.start_folder, path);
  const std::string temp = temp_name(target, random_id());
  if (auto ok = check_names(client, {temp, target}); !ok) return ok;
  StoreState state;
  auto done = run_job([&]() -> Result<void> {
    return with_session(client, [&](Session& s) { return store(s, temp, target, send_data, state); });
  });
  // Before STOR went out there is nothing to clean up.
  if (!done && (state.stor_sent || state.aside)) discard_temp(client, temp, state.aside);
  return done;
}

std::string_view without_outer_slashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::vector<Entry>> list(const FtpClient& client, std::string_view path) {
  const std::string remote = server_path(client.start_folder, path);
  const std::string folder(without_outer_slashes(path));
  if (auto ok = check_names(client, {remote}); !ok) return std::unexpected(ok.error());
  return run_job([&]() -> Result<std::vector<Entry>> {
    return with_session(client, [&](Session& s) -> Result<std::vector<Entry>> {
      auto data = open_passive(s);
      if (!data) return std::unexpected(data.error());
      if (auto r = reply_of_class(s, "LIST " + remote, 1, 1); !r) return std::unexpected(r.error());
      auto entries = read_listing(*data, folder);
      if (!entries) return std::unexpected(entries.error());
      if (auto done = final_reply(s, *data); !done) return std::unexpected(done.error());
      backend::sort_entries(*entries);
      return std::move(*entries);
    });
  });
}

Result<std::string> read(const FtpClient& client, std::string_view path, std::optional<std::uint64_t> cap) {
  const std::string remote = server_path(client.start_folder, path);
  if (auto ok = check_names(client, {remote}); !ok) return std::unexpected(ok.error());
  return run_job([&]() -> Result<std::string> {
    return with_session(client, [&](Session& s) -> Result<std::string> {
      auto data = open_passive(s);
      if (!data) return std::unexpected(data.error());
      auto opened = reply_of_class(s, "RETR " + remote, 1, 1);
      if (!opened) return std::unexpected(opened.error());
      // The server's announced size stops a transfer that could never fit;
      // the count stops one that announced nothing. Either way the session
      // is dropped with the transfer half done.
      const auto announced = announced_size(opened->text);
      if (cap && announced && *announced > *cap)
        return std::unexpected(backend::size_cap_error(*announced, *cap));
      auto got = collect(*data, cap);
      if (!got) return std::unexpected(got.error());
      if (got->over_cap) return std::unexpected(backend::size_cap_error(announced.value_or(got->seen), *cap));
      if (auto done = final_reply(s, *data); !done) return std::unexpected(done.error());
      return std::move(got->bytes);
    });
  });
}

Result<void> write(const FtpClient& client, std::string_view path, std::string_view content) {
  return write_through_temp(client, path, [content](int fd) { return send_all(fd, content); });
}

Result<void> download(const FtpClient& client, std::string_view path, const std::string& local_path) {
  auto got = fetch(client, path, local_path, {});
  if (!got) return std::unexpected(got.error());
  return {};
}

Result<std::uint64_t> fetch(const FtpClient& client, std::string_view path,
                            const std::string& local_path, const backend::DownloadOptions& options) {
  const std::string remote = server_path(client.start_folder, path);
  if (auto ok = check_names(client, {remote}); !ok) return std::unexpected(ok.error());
  const std::uint64_t first = options.range ? options.range->first : 0;
  std::optional<std::uint64_t> want;
  if (options.range) want = options.range->count;
  // The local file exists (empty) before the server is asked for anything.
  auto sink = backend::DownloadSink::open(local_path, options, 0, want, kIoFailure);
  if (!sink) return std::unexpected(sink.error());
  return run_job([&]() -> Result<std::uint64_t> {
    return with_session(client, [&](Session& s) -> Result<std::uint64_t> {
      auto data = open_passive(s);
      if (!data) return std::unexpected(data.error());
      std::uint64_t skip = 0;
      if (first > 0) {
        auto rest = reply_of_class(s, "REST " + std::to_string(first), 3, 3);
        if (!rest) {
          // A refusal leaves the session as it was; only a broken one fails.
          if (rest.error().form != Error::Form::Api) return std::unexpected(rest.error());
          skip = first;
        }
      }
      if (skip > 0) {
        auto again = backend::DownloadSink::open(local_path, options, skip, want, kIoFailure);
        if (!again) return std::unexpected(again.error());
        *sink = std::move(*again);
      }
      if (auto r = reply_of_class(s, "RETR " + remote, 1, 1); !r) return std::unexpected(r.error());
      const auto buffer = std::make_unique_for_overwrite<char[]>(kDownloadRecv);
      bool more = true;
      while (more) {
        // Without waiting first: nothing there means arrival paused, and
        // what is gathered goes on at once.
        ssize_t n = ::recv(data->get(), buffer.get(), kDownloadRecv, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          auto go_on = sink->take({});
          if (!go_on) return std::unexpected(go_on.error());
          more = *go_on;
          if (!more) break;
          n = ::recv(data->get(), buffer.get(), kDownloadRecv, 0);
        }
        if (n < 0) {
          if (errno == EINTR) continue;
          int e = errno;
          sink->keep_gathered();
          return std::unexpected(io_error(e));
        }
        if (n == 0) break;
        auto go_on = sink->take(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
        if (!go_on) return std::unexpected(go_on.error());
        more = *go_on;
      }
      if (more) {
        // The whole file came: the server's final word decides.
        if (auto done = final_reply(s, *data); !done) {
          sink->keep_gathered();
          return std::unexpected(done.error());
        }
        return sink->finish();
      }
      // Enough before the end: the data connection is closed early and the
      // server's answer to that (226, 426 or 451) read and set aside. A
      // server that does not answer soon costs the session, not the download.
      auto count = sink->finish();
      if (!count) return count;
      data->reset();
      bool answered = set_timeouts(s.socket.get(), kEndedEarlyReply).has_value() &&
                      read_reply(s.reader).has_value() &&
                      set_timeouts(s.socket.get(), kControlTimeout).has_value();
      if (!answered) s.broken = true;
      return count;
    });
  });
}

Result<void> upload_stream(const FtpClient& client, std::string_view path,
                           const std::function<Result<std::size_t>(char* buf, std::size_t max)>& read) {
  return write_through_temp(client, path, [&read](int fd) -> Result<void> {
    std::string buffer(kWritePiece, '\0');
    for (;;) {
      auto n = fill_piece(read, buffer.data(), buffer.size());
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return {};
      if (auto sent = send_all(fd, std::string_view(buffer.data(), *n)); !sent) return sent;
    }
  });
}

Result<std::size_t> fill_piece(const std::function<Result<std::size_t>(char* buf, std::size_t max)>& read,
                               char* buffer, std::size_t capacity) {
  std::size_t at = 0;
  while (at < capacity) {
    auto n = read(buffer + at, capacity - at);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    at += *n;
  }
  return at;
}

Result<void> upload(const FtpClient& client, std::string_view path, const std::string& local_path,
                    std::stop_token stop) {
  UniqueFd local(::open(local_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!local) return std::unexpected(local_error(local_path, errno));
  return write_through_temp(client, path, [&local, &stop](int fd) -> Result<void> {
    if (auto copied = backend::copy_stream(local.get(), fd, stop); !copied)
      return std::unexpected(stop.stop_requested() ? backend::upload_stopped() : copy_error(copied.error()));
    return {};
  });
}

Result<void> mkdir(const FtpClient& client, std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  const std::string remote = server_path(client.start_folder, path);
  if (auto ok = check_names(client, {remote}); !ok) return ok;
  return run_job([&]() -> Result<void> {
    return with_session(client, [&](Session& s) -> Result<void> {
      return expect(s, "MKD " + remote, 2);
    });
  });
}

Result<void> remove(const FtpClient& client, std::string_view path, bool is_dir) {
  const std::string remote = server_path(client.start_folder, path);
  if (auto ok = check_names(client, {remote}); !ok) return ok;
  return run_job([&]() -> Result<void> {
    return with_session(client, [&](Session& s) -> Result<void> {
      return expect(s, std::string(is_dir ? "RMD " : "DELE ") + remote, 2);
    });
  });
}

}  // namespace vellora::ftp
