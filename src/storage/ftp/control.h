// The FTP control connection: the cached, logged-in session of a client and
// the steps every operation is made of (commands, login, passive data
// connections, rename over a target). Everything blocks the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/base/error.h"
#include "src/base/unique_fd.h"
#include "src/storage/ftp/ftp.h"
#include "src/storage/ftp/reply.h"

namespace vellora::ftp {

inline constexpr std::chrono::seconds kControlTimeout{60};
inline constexpr std::chrono::seconds kDataTimeout{300};
// How long the answer to a transfer the client ended early may take; a
// server that stays silent costs the session instead.
inline constexpr std::chrono::seconds kEndedEarlyReply{5};

// One logged-in control connection. Dropping it closes the socket; no QUIT.
struct Session {
  explicit Session(UniqueFd s) : socket(std::move(s)), reader(socket.get()) {}
  UniqueFd socket;
  LineReader reader;
  // Set by an operation that succeeded although the connection broke at
  // its very end: the session is not kept for the next one.
  bool broken = false;
};

// Send and receive time-outs of a socket.
Result<void> set_timeouts(int fd, std::chrono::seconds limit);

// Whether a failure of an operation on a session kept from before says the
// server had closed that session meanwhile (most servers close one idle for
// a few minutes, some with a 421 first): the operation failed at its first
// exchange, with the connection gone or a 421 as its first reply. replies is
// the number of replies the operation read.
bool stale_session(const Error& e, std::uint64_t replies);
void log_reconnect(const Error& e);

// Resolves host and port and connects to the first address that takes the
// connection; control time-outs set.
Result<UniqueFd> connect(const std::string& host, std::uint16_t port);

// True for text holding CR, LF or NUL: sent, the line break would end the
// command early and let the rest of a name run as a command of its own.
bool has_line_break(std::string_view text);
// The refusal of such a name.
Error line_break_error();

// Sends "command CR LF"; a command with a line break is refused before
// anything is sent.
Result<void> send_command(Session& session, std::string_view command);

// Sends the command and requires a reply of the class (code / 100).
Result<void> expect(Session& session, std::string_view command, int reply_class);

// USER (and PASS on 331), CWD to the start folder, TYPE I.
Result<void> login(const FtpClient& client, Session& session);

// A new session: connect, greeting, login.
Result<std::unique_ptr<Session>> open_session(const FtpClient& client);

// PASV, and a data connection to the control peer's address on the port of
// the answer, with the data time-outs set.
Result<UniqueFd> open_passive(Session& session);

// What a failed rename_replace may leave behind: the old target moved aside
// to a hidden name, and whether it still has to go back (restore) or only
// be removed.
struct Aside {
  std::string name;
  std::string target;
  bool restore = false;
};

// RNFR/RNTO from -> to. A refused RNTO (a server that does not rename over
// an existing file) moves the target aside to a hidden name, renames again
// and then deletes the aside copy; when that rename is refused as well the
// aside copy goes back and the refusal is returned. The target is never
// deleted before the new file stands in its place. When the exchange breaks
// off in between, *left says what lies where.
Result<void> rename_replace(Session& session, const std::string& from, const std::string& to,
                            std::optional<Aside>& left);

// Runs op(session) on the client's cached session under the slot's lock,
// opening one first when the slot is empty. A failure (or an exception)
// closes the session, so the next operation starts afresh. When a session
// kept from an earlier operation turns out to be closed by the server, the
// operation runs once more on a new session: nothing of it reached the
// server the first time.
template <class F>
auto with_session(const FtpClient& client, F&& op) -> decltype(op(std::declval<Session&>())) {
  std::lock_guard lock(client.slot->mu);
  bool kept = client.slot->session != nullptr;
  for (;;) {
    if (!client.slot->session) {
      auto opened = open_session(client);
      if (!opened) return std::unexpected(opened.error());
      client.slot->session = std::move(*opened);
    }
    Session& session = *client.slot->session;
    const std::uint64_t replies_before = session.reader.replies();
    try {
      auto result = op(session);
      const std::uint64_t replies = session.reader.replies() - replies_before;
      if (result && !session.broken) return result;
      client.slot->session.reset();
      if (!result && kept && stale_session(result.error(), replies)) {
        log_reconnect(result.error());
        kept = false;
        continue;
      }
      return result;
    } catch (...) {
      client.slot->session.reset();
      throw;
    }
  }
}

}  // namespace vellora::ftp
