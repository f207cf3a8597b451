#include "src/storage/ftp/control.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "src/base/tcp.h"
#include "src/base/util.h"

namespace vellora::ftp {

Result<void> set_timeouts(int fd, std::chrono::seconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count());
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return std::unexpected(io_error(errno));
  return {};
}

namespace {

// Sends a command and reads its reply whatever the code.
Result<Reply> command_reply(Session& session, std::string_view command) {
  if (auto sent = send_command(session, command); !sent) return std::unexpected(sent.error());
  return read_reply(session.reader);
}

bool refused(const Error& e) { return e.form == Error::Form::Api; }

Result<void> rename(Session& session, const std::string& from, const std::string& to) {
  if (auto r = expect(session, "RNFR " + from, 3); !r) return r;
  return expect(session, "RNTO " + to, 2);
}

}  // namespace

bool stale_session(const Error& e, std::uint64_t replies) {
  if (replies == 0) return e.kind == Error::Kind::Transport;
  return replies == 1 && e.form == Error::Form::Api && e.status == 421;
}

void log_reconnect(const Error& e) {
  util::log("FTP: the kept connection was closed by the server (" + e.fmt() + "); connecting again");
}

Result<UniqueFd> connect(const std::string& host, std::uint16_t port) {
  auto s = tcp::connect(host, port);
  if (!s) {
    switch (s.error().stage) {
      case tcp::ConnectFailure::Stage::Lookup:
        return std::unexpected(io_error_text("failed to lookup address information: " + s.error().text));
      case tcp::ConnectFailure::Stage::NoAddress:
        return std::unexpected(io_error_text("could not resolve to any addresses"));
      case tcp::ConnectFailure::Stage::Connect:
        return std::unexpected(io_error(s.error().errnum));
    }
  }
  if (auto t = set_timeouts(s->get(), kControlTimeout); !t) return std::unexpected(t.error());
  return std::move(*s);
}

bool has_line_break(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

Error line_break_error() { return Error::other("FTP: names with line breaks are not supported"); }

Result<void> send_command(Session& session, std::string_view command) {
  if (has_line_break(command)) return std::unexpected(line_break_error());
  std::string line(command);
  line += "\r\n";
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::send(session.socket.get(), line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(n == 0 ? io_error_text("failed to write whole buffer") : io_error(errno));
    off += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> expect(Session& session, std::string_view command, int reply_class) {
  auto reply = command_reply(session, command);
  if (!reply) return std::unexpected(reply.error());
  if (reply->code / 100 != reply_class) return std::unexpected(reply_error(*reply));
  return {};
}

Result<void> login(const FtpClient& client, Session& session) {
  const bool anonymous = client.user.empty();
  const std::string user = anonymous ? "anonymous" : client.user;
  // An anonymous login sends no password, whatever secret is stored.
  const std::string password = anonymous ? "" : client.password;
  auto greeted = command_reply(session, "USER " + user);
  if (!greeted) return std::unexpected(greeted.error());
  if (greeted->code == 331) {
    if (auto r = expect(session, "PASS " + password, 2); !r) return r;
  } else if (greeted->code / 100 != 2) {
    return std::unexpected(reply_error(*greeted));
  }
  if (!client.start_folder.empty()) {
    if (auto r = expect(session, "CWD " + client.start_folder, 2); !r) return r;
  }
  // Some servers refuse TYPE I and transfer bytes unchanged anyway.
  if (auto typed = command_reply(session, "TYPE I"); !typed) return std::unexpected(typed.error());
  return {};
}

Result<std::unique_ptr<Session>> open_session(const FtpClient& client) {
  auto socket = connect(client.host, client.port);
  if (!socket) return std::unexpected(socket.error());
  auto session = std::make_unique<Session>(std::move(*socket));
  auto greeting = read_reply(session->reader);
  if (!greeting) return std::unexpected(greeting.error());
  if (greeting->code / 100 != 2) return std::unexpected(reply_error(*greeting));
  if (auto in = login(client, *session); !in) return std::unexpected(in.error());
  return session;
}

Result<UniqueFd> open_passive(Session& session) {
  auto reply = command_reply(session, "PASV");
  if (!reply) return std::unexpected(reply.error());
  if (reply->code != 227) return std::unexpected(reply_error(*reply));
  auto port = parse_pasv(*reply);
  if (!port) return std::unexpected(port.error());

  // The data connection goes where the control connection goes: the address
  // in the answer may be private, wrong, or someone else's.
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(session.socket.get(), reinterpret_cast<sockaddr*>(&peer), &length) != 0)
    return std::unexpected(io_error(errno));
  if (peer.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in*>(&peer)->sin_port = htons(*port);
  else if (peer.ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port = htons(*port);
  else
    return std::unexpected(io_error(EAFNOSUPPORT));
  auto data = tcp::connect_address(reinterpret_cast<sockaddr*>(&peer), length);
  if (!data) return std::unexpected(io_error(data.error()));
  if (auto t = set_timeouts(data->get(), kDataTimeout); !t) return std::unexpected(t.error());
  return std::move(*data);
}

Result<void> rename_replace(Session& session, const std::string& from, const std::string& to,
                            std::optional<Aside>& left) {
  left.reset();
  auto first = rename(session, from, to);
  if (first || !refused(first.error())) return first;

  // The server would not rename over the target. Deleting the target first
  // would lose it for good if the next rename were refused too, so it only
  // moves aside until the new file stands in its place.
  const std::string aside = temp_name(to, random_id());
  if (auto moved = rename(session, to, aside); !moved) {
    // No target to move (or none that may move): the refusal was about
    // something else.
    if (!refused(moved.error())) return moved;
    return first;
  }
  left = Aside{aside, to, true};
  auto second = rename(session, from, to);
  if (!second) {
    if (!refused(second.error())) return second;
    if (rename(session, aside, to)) left.reset();
    return second;
  }
  left->restore = false;
  left.reset();  // the server's answer to the DELE does not matter
  if (auto removed = command_reply(session, "DELE " + aside); !removed) {
    // The new content stands in place: the write succeeded. Only the old
    // copy is left over, and this connection is of no further use.
    util::log("FTP: " + to + " was written, but its old copy " + aside +
              " could not be removed: " + removed.error().fmt());
    session.broken = true;
  }
  return {};
}

}  // namespace vellora::ftp
