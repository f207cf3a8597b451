// The one wording of SSH and SFTP failures: "[Session(n)] message" for a
// failure libssh2 reports itself, "[SFTP(n)] status name" for a status the
// SFTP server sent; and the error kind each stands for.
#pragma once

#include <string>
#include <string_view>

#include "src/base/error.h"

struct _LIBSSH2_SESSION;
struct _LIBSSH2_SFTP;

namespace vellora::sftp {

struct SshFailure {
  enum class Source { Session, Sftp };
  Source source = Source::Session;
  long code = 0;        // libssh2's negative error number, or the SFTP status
  std::string message;  // libssh2's last message (Session only); may be empty
};

// The name of an SFTP status ("no such file"); "unknown error" for a number
// outside 1 to 21.
std::string_view status_name(long status);

// "[Session(-18)] Authentication failed ..." or "[SFTP(2)] no such file";
// a Session failure without a message reads "no other error listed".
std::string failure_text(const SshFailure& failure);

// NotFound, Forbidden, Exists, Conflict, Auth, Transport or Other.
Error::Kind failure_kind(const SshFailure& failure);

// What went wrong last on the session: the SFTP status when the failure was
// one (rc, or the session's last error number, is LIBSSH2_ERROR_SFTP_PROTOCOL
// and the channel is given), else libssh2's error number and message. rc is
// the failed call's result; 0 reads the session's last error number.
SshFailure last_failure(_LIBSSH2_SESSION* session, _LIBSSH2_SFTP* channel = nullptr, int rc = 0);

// Error::other(prefix + failure_text) with the failure's kind.
Error ssh_error(std::string_view prefix, const SshFailure& failure);

}  // namespace vellora::sftp
