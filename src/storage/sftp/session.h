// SSH sessions of SFTP connections: opening one (TCP, handshake, host-key
// check, one authentication method), and the session step every operation
// runs in. Everything here blocks; it runs on the blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/base/unique_fd.h"
#include "src/storage/sftp/sftp.h"

struct _LIBSSH2_SESSION;
struct _LIBSSH2_SFTP;

namespace vellora::sftp {

// libssh2's limit for every blocking call: handshake, authentication and
// each SFTP request.
inline constexpr long kTimeoutMs = 30000;

// An open, authenticated SSH session and its socket. Freed without a
// disconnect message; the socket is closed after the session.
//
// The SFTP channel is opened by the first operation and kept for the ones
// after it, like the session: opening one costs three exchanges with the
// server and closing it one more, as much as a small file's whole upload.
// Operations run one at a time under the slot's lock, and any failure drops
// the session with its channel, so a kept channel is always a sound one.
struct Session {
  _LIBSSH2_SESSION* ssh = nullptr;
  _LIBSSH2_SFTP* sftp = nullptr;
  UniqueFd fd;
  Session() = default;
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
};

// What an operation works with: the session and the SFTP channel opened for it.
struct Channel {
  _LIBSSH2_SESSION* ssh = nullptr;
  _LIBSSH2_SFTP* sftp = nullptr;
};

// Opens, verifies and authenticates a session. key is the "key" field (a key
// file path, may be empty); secret is the stored secret.
Result<std::shared_ptr<Session>> connect(const std::string& host, std::uint16_t port,
                                         const std::string& user, const std::string& secret,
                                         const std::string& key);

// The key_bookmark saved with the first sftp connection whose trimmed "key"
// field equals the trimmed key; none for an empty key or no such connection.
std::optional<std::string> key_from_bookmark(std::string_view key);

// True when the secret, after its leading white space, starts a PEM block
// ("-----BEGIN"): it is then a private key, else a password.
bool secret_is_private_key(std::string_view secret);

// Runs op under the connection's session lock on the session's SFTP
// channel, connecting (and opening the channel) first when the slot is
// empty. A failed channel or operation empties the slot, so the next
// operation connects anew.
Result<void> with_session(const SftpClient& client, const std::function<Result<void>(Channel&)>& op);

}  // namespace vellora::sftp
