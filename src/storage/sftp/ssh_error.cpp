/*
 * Turns a failed libssh2 call into an application error. last_failure copies the error state of
 * the session or its channel into an SshFailure, whose source decides how the code is read;
 * failure_text and failure_kind both branch on it, and ssh_error joins their results. That state
 * lives in libssh2 and later calls can overwrite it, so it has to be read before the session is
 * used again.
 */
#include "src/storage/sftp/ssh_error.h"

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <array>

namespace vellora::sftp {

std::string_view status_name(long status) {
  // Indexed by the status number itself, so the order is fixed and the empty slot 0 must stay.
  static constexpr std::array<std::string_view, 22> kNames = {
      "",  // 0 is success and never reported
      "end of file",
      "no such file",
      "permission denied",
      "failure",
      "bad message",
      "no connection",
      "connection lost",
      "operation unsupported",
      "invalid handle",
      "no such path",
      "file already exists",
      "file is write protected",
      "no media available",
      "no space on filesystem",
      "quota exceeded",
      "unknown principal",
      "lock conflict",
      "directory not empty",
      "not a directory",
      "invalid filename",
      "link loop",
  };
  // Checked before the cast, since a negative status would turn into a huge index. With 22 slots,
  // 21 gives "link loop" and 22 is already unknown.
  if (status < 1 || status >= static_cast<long>(kNames.size())) return "unknown error";
  return kNames[static_cast<std::size_t>(status)];
}

std::string failure_text(const SshFailure& f) {
  if (f.source == SshFailure::Source::Sftp)
    return "[SFTP(" + std::to_string(f.code) + ")] " + std::string(status_name(f.code));
  return "[Session(" + std::to_string(f.code) + ")] " +
         (f.message.empty() ? std::string("no other error listed") : f.message);
}

Error::Kind failure_kind(const SshFailure& f) {
  using K = Error::Kind;
  // The two number ranges have separate meanings, so this switch returns on every path and an SFTP
  // status never reaches the session codes below.
  if (f.source == SshFailure::Source::Sftp) {
    switch (f.code) {
      case LIBSSH2_FX_NO_SUCH_FILE:
      case LIBSSH2_FX_NO_SUCH_PATH:
        return K::NotFound;
      case LIBSSH2_FX_PERMISSION_DENIED:
      case LIBSSH2_FX_WRITE_PROTECT:
        return K::Forbidden;
      case LIBSSH2_FX_FILE_ALREADY_EXISTS:
        return K::Exists;
      case LIBSSH2_FX_DIR_NOT_EMPTY:
        return K::Conflict;
      case LIBSSH2_FX_NO_CONNECTION:
      case LIBSSH2_FX_CONNECTION_LOST:
        return K::Transport;
      default:
        return K::Other;
    }
  }
  switch (f.code) {
    case LIBSSH2_ERROR_AUTHENTICATION_FAILED:
    case LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED:
    case LIBSSH2_ERROR_PASSWORD_EXPIRED:
    case LIBSSH2_ERROR_FILE:  // the key file could not be read or decrypted
    case LIBSSH2_ERROR_KEYFILE_AUTH_FAILED:
    case LIBSSH2_ERROR_METHOD_NOT_SUPPORTED:
      return K::Auth;
    case LIBSSH2_ERROR_SOCKET_NONE:
    case LIBSSH2_ERROR_BANNER_RECV:
    case LIBSSH2_ERROR_BANNER_SEND:
    case LIBSSH2_ERROR_INVALID_MAC:
    case LIBSSH2_ERROR_KEX_FAILURE:
    case LIBSSH2_ERROR_SOCKET_SEND:
    case LIBSSH2_ERROR_KEY_EXCHANGE_FAILURE:
    case LIBSSH2_ERROR_TIMEOUT:
    case LIBSSH2_ERROR_DECRYPT:
    case LIBSSH2_ERROR_SOCKET_DISCONNECT:
    case LIBSSH2_ERROR_PROTO:
    case LIBSSH2_ERROR_CHANNEL_CLOSED:
    case LIBSSH2_ERROR_CHANNEL_EOF_SENT:
    case LIBSSH2_ERROR_CHANNEL_FAILURE:
    case LIBSSH2_ERROR_SOCKET_TIMEOUT:
    case LIBSSH2_ERROR_SOCKET_RECV:
    case LIBSSH2_ERROR_ENCRYPT:
    case LIBSSH2_ERROR_BAD_SOCKET:
      return K::Transport;
    default:
      return K::Other;
  }
}

SshFailure last_failure(LIBSSH2_SESSION* session, LIBSSH2_SFTP* channel, int rc) {
  SshFailure f;
  char* message = nullptr;
  int length = 0;
  // The last argument 0 makes libssh2 lend its own buffer: the message must not be freed here and
  // is copied before returning. Without a session the last error counts as 0.
  int last = session ? libssh2_session_last_error(session, &message, &length, 0) : 0;
  const int code = rc != 0 ? rc : last;
  // Without a channel the SFTP status cannot be asked for, so the failure stays a Session one with
  // this code.
  if (code == LIBSSH2_ERROR_SFTP_PROTOCOL && channel) {
    f.source = SshFailure::Source::Sftp;
    f.code = static_cast<long>(libssh2_sftp_last_error(channel));
    return f;
  }
  f.code = code;
  // The message belongs to the session's last error; a caller's rc that
  // differs from it has no message of its own.
  if (message && length > 0 && (rc == 0 || rc == last))
    f.message.assign(message, static_cast<std::size_t>(length));
  return f;
}

Error ssh_error(std::string_view prefix, const SshFailure& failure) {
  return Error::other(std::string(prefix) + failure_text(failure), failure_kind(failure));
}

}  // namespace vellora::sftp
