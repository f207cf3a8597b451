/*
 * Opens authenticated SSH sessions and runs storage operations on a cached one. with_session locks
 * the connection's slot, calls connect when the slot is empty, opens the SFTP channel on first use
 * and passes both to the operation. connect works in a fixed order: host-key preference, socket,
 * handshake, host-key check, authentication, so no credential is sent before the host key is
 * accepted. Whichever step fails, the Session destructor releases what was opened so far.
 */
#include "src/storage/sftp/session.h"

#include <libssh2.h>
#include <libssh2_sftp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/bookmark.h"
#include "src/base/base64.h"
#include "src/base/tcp.h"
#include "src/base/text.h"
#include "src/base/util.h"
#include "src/config/config.h"
#include "src/storage/sftp/host_keys.h"
#include "src/storage/sftp/ssh_error.h"

namespace vellora::sftp {
namespace {

// The library's global setup is not thread-safe, so call_once makes simultaneous first connections
// wait for a single run.
void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { (void)libssh2_init(0); });
}

// libssh2 sends with plain send(); a peer that has gone away would raise
// SIGPIPE and end the whole program.
ssize_t send_quietly(libssh2_socket_t fd, const void* buffer, size_t length, int flags,
                     void** /*abstract*/) {
  ssize_t n = ::send(fd, buffer, length, flags | MSG_NOSIGNAL);
  // libssh2 expects a negative errno from a send callback, not -1 with errno set; that is how it
  // tells EAGAIN from a real failure.
  return n < 0 ? -errno : n;
}

Result<UniqueFd> open_socket(const std::string& host, std::uint16_t port) {
  auto s = tcp::connect(host, port);
  if (s) return std::move(*s);
  std::string why = s.error().stage == tcp::ConnectFailure::Stage::NoAddress
                        ? "could not resolve to any addresses"
                        : s.error().text;
  return std::unexpected(Error::other("SFTP connect: " + why, Error::Kind::Transport));
}

// Keeps a broken connection apart from a refused login: Transport stays Transport, and whatever
// else failure_kind returns becomes Auth.
Error::Kind auth_kind(const SshFailure& f) {
  return failure_kind(f) == Error::Kind::Transport ? Error::Kind::Transport : Error::Kind::Auth;
}

// The key file to use: the bookmarked file when a bookmark resolves, else
// the key path with "~/" expanded.
std::string key_file(const std::string& key) {
  // No saved bookmark, undecodable base64 or an unresolved bookmark all fall through to the typed
  // path.
  if (auto mark = key_from_bookmark(key)) {
    if (auto data = base64::decode(text::trim(*mark))) {
      if (auto resolved = platform::resolve_bookmark(*data)) return resolved->string();
    }
  }
  return expand_home(key);
}

// Tries exactly one method. A key file that exists decides the result alone, and its failure is
// returned without trying the secret. With no key, or a path that stat cannot find, the secret is
// used instead, as a private key if it looks like one and otherwise as a password.
Result<void> authenticate(LIBSSH2_SESSION* ssh, const std::string& user, const std::string& secret,
                          const std::string& key) {
  const auto user_len = static_cast<unsigned int>(user.size());
  // An empty passphrase, never none: libssh2 1.10 hands a missing one to
  // strlen when it meets an encrypted PEM key.
  const char* no_passphrase = "";
  if (!key.empty()) {
    const std::string path = key_file(key);
    struct stat st {};
    if (!path.empty() && ::stat(path.c_str(), &st) == 0) {
      // The null argument is the public key file; libssh2 then derives the public key from the
      // private one.
      int rc = libssh2_userauth_publickey_fromfile_ex(ssh, user.c_str(), user_len, nullptr,
                                                      path.c_str(), no_passphrase);
      if (rc != 0) {
        auto f = last_failure(ssh, nullptr, rc);
        return std::unexpected(
            Error::other("SFTP auth (key " + path + "): " + failure_text(f), auth_kind(f)));
      }
      return {};
    }
  }
  if (secret_is_private_key(secret)) {
    int rc = libssh2_userauth_publickey_frommemory(ssh, user.c_str(), user.size(), nullptr, 0,
                                                   secret.data(), secret.size(), no_passphrase);
    if (rc != 0) {
      auto f = last_failure(ssh, nullptr, rc);
      return std::unexpected(Error::other("SFTP auth (key): " + failure_text(f), auth_kind(f)));
    }
    return {};
  }
  int rc = libssh2_userauth_password_ex(ssh, user.c_str(), user_len, secret.c_str(),
                                        static_cast<unsigned int>(secret.size()), nullptr);
  if (rc != 0) {
    auto f = last_failure(ssh, nullptr, rc);
    return std::unexpected(Error::other("SFTP auth: " + failure_text(f), auth_kind(f)));
  }
  return {};
}

}  // namespace

// The socket (a member) closes after the session is freed.
Session::~Session() {
  // The channel lives inside the session, so it is shut down while the session still exists.
  // Either pointer may be null when opening stopped partway.
  if (sftp) libssh2_sftp_shutdown(sftp);
  if (ssh) libssh2_session_free(ssh);
}

bool secret_is_private_key(std::string_view secret) {
  std::string_view trimmed = text::trim(secret);
  // Leaves before the pointer subtraction below, which needs a trimmed view that points into
  // secret.
  if (trimmed.empty()) return false;
  // trim also cuts the end; only the leading white space is skipped here.
  std::string_view rest = secret.substr(static_cast<std::size_t>(trimmed.data() - secret.data()));
  // For two spaces followed by "-----BEGIN", the trimmed view starts at offset 2, so rest begins
  // at the first dash. A marker further inside the text does not count.
  return rest.starts_with("-----BEGIN");
}

// Compares trimmed key texts, not the files they lead to. A matching connection with an empty
// bookmark does not end the search; a later one with the same key can still supply it. A failed
// load of the connections counts as no bookmark.
std::optional<std::string> key_from_bookmark(std::string_view key) {
  const std::string_view wanted = text::trim(key);
  if (wanted.empty()) return std::nullopt;
  auto list = config::load_connections();
  if (!list) return std::nullopt;
  for (const auto& c : *list) {
    if (c.type != ConnType::Sftp) continue;
    if (text::trim(c.field("key")) != wanted) continue;
    if (std::string mark(c.field("key_bookmark")); !mark.empty()) return mark;
  }
  return std::nullopt;
}

Result<std::shared_ptr<Session>> connect(const std::string& host, std::uint16_t port,
                                         const std::string& user, const std::string& secret,
                                         const std::string& key) {
  init_library();
  auto session = std::make_shared<Session>();
  session->ssh = libssh2_session_init_ex(nullptr, nullptr, nullptr, nullptr);
  // There is no session to ask for its last error here, so the failure is put together by hand.
  if (!session->ssh)
    return std::unexpected(Error::other(
        "SFTP: " + failure_text({SshFailure::Source::Session, LIBSSH2_ERROR_ALLOC,
                                 "Unable to allocate a session"})));
  libssh2_session_set_blocking(session->ssh, 1);
  libssh2_session_set_timeout(session->ssh, kTimeoutMs);
  libssh2_session_callback_set(session->ssh, LIBSSH2_CALLBACK_SEND,
                               reinterpret_cast<void*>(&send_quietly));

  // Must come before the handshake, which is where the host-key method is negotiated. The result
  // is ignored: if the preference cannot be set, the handshake goes ahead without it.
  if (std::string methods = host_key_preference(session->ssh, host, port); !methods.empty())
    (void)libssh2_session_method_pref(session->ssh, LIBSSH2_METHOD_HOSTKEY, methods.c_str());

  auto fd = open_socket(host, port);
  if (!fd) return std::unexpected(fd.error());
  // The session object keeps ownership of the socket; libssh2 only borrows the descriptor, so it
  // must stay open as long as the ssh handle is used.
  session->fd = std::move(*fd);
  if (int rc = libssh2_session_handshake(session->ssh, session->fd.get()); rc != 0) {
    auto f = last_failure(session->ssh, nullptr, rc);
    return std::unexpected(Error::other("SFTP handshake: " + failure_text(f), Error::Kind::Transport));
  }
  // Has to stay between handshake and authentication: the server's key is known only after the
  // first, and the second may send the password.
  if (auto checked = verify_host_key(session->ssh, host, port); !checked)
    return std::unexpected(checked.error());
  if (auto authed = authenticate(session->ssh, user, secret, key); !authed)
    return std::unexpected(authed.error());
  return session;
}

Result<void> with_session(const SftpClient& client,
                          const std::function<Result<void>(Channel&)>& op) {
  // The lock is held through connecting and the whole operation, so a slow transfer delays others
  // on the same slot.
  SessionSlot& slot = *client.slot;
  std::lock_guard lock(slot.mu);
  if (!slot.session) {
    auto opened = connect(client.host, client.port, client.user, client.secret, client.key_path);
    if (!opened) return std::unexpected(opened.error());
    slot.session = std::move(*opened);
  }
  Session& session = *slot.session;
  if (!session.sftp) {
    session.sftp = libssh2_sftp_init(session.ssh);
    if (!session.sftp) {
      // The error is taken before the reset, because last_failure reads it from the session that
      // the reset lets go.
      Error e = ssh_error("SFTP: ", last_failure(session.ssh));
      slot.session.reset();
      return std::unexpected(std::move(e));
    }
  }
  // Holds borrowed pointers only; op must not keep them after it returns, since a failure drops
  // the session behind them.
  Channel channel{session.ssh, session.sftp};
  Result<void> done = op(channel);
  // Any failure may have left the session in an unknown state; the next
  // operation starts from a new connection.
  if (!done) slot.session.reset();
  return done;
}

}  // namespace vellora::sftp
