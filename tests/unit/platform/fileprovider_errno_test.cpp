// What a filesystem call answers when the extension fails: the drive
// server's answers, through the extension's error and the errno table, as
// the caller of open(), unlink() or readdir() sees them.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "extension/errors.h"
#include "platform/fileprovider_types.h"

namespace vellora::platform::fp {
namespace {

int errno_seen(const ext::Error& e) { return errno_of(ext::fp_error(e)); }

// The failures a caller can act on stay apart; everything that says only
// that the server could not serve now is EIO, which a caller may try again.
TEST(FileProviderErrno, WhatTheDriveServerAnsweredReachesTheCallerAs) {
  using T = ext::Transport;
  struct Case {
    const char* what;
    ext::Error error;
    int errnum;
  } cases[] = {
      {"404", ext::Error::not_found(), ENOENT},
      {"409: a folder on the way is gone", ext::Error::status(409), ENOENT},
      {"403", ext::Error::forbidden(), EACCES},
      {"511 or 401: the sign-in refused", ext::Error::credentials(), EKEYREJECTED},
      {"400", ext::Error::status(400), EINVAL},
      {"414", ext::Error::status(414), EINVAL},
      {"422", ext::Error::status(422), EINVAL},
      {"507", ext::Error::status(507), EDQUOT},
      {"412", ext::Error::status(412), EIO},
      {"408", ext::Error::status(408), EIO},
      {"429", ext::Error::status(429), EIO},
      {"502", ext::Error::status(502), EIO},
      {"no server for the drive", ext::Error::unreachable(), EIO},
      {"connection lost", ext::Error::transport_error(T::connection_lost, "reset"), EIO},
      {"broken multistatus", ext::Error::bad_response("no href"), EIO},
      {"local file", ext::Error::local("disk full"), EIO},
      // Errors of the platform pass through unchanged.
      {"not empty", ext::Error::file_provider(kErrorDirectoryNotEmpty), ENOTEMPTY},
      {"a create's name taken", ext::Error::file_provider(kErrorFilenameCollision), EEXIST},
      {"deletion refused", ext::Error::file_provider(kErrorDeletionRejected), EACCES},
      {"cancelled by the user", ext::Error::cocoa(kCocoaUserCancelled), EINTR},
      {"unsupported", ext::Error::cocoa(kCocoaFeatureUnsupported), ENOTSUP},
  };
  for (const auto& c : cases)
    EXPECT_EQ(errno_seen(c.error), c.errnum) << c.what << ": " << std::strerror(errno_seen(c.error));
}

// A code means something only in its own domain, and a code nobody knows is
// a plain I/O error rather than a guess.
TEST(FileProviderErrno, ACodeCountsOnlyInItsOwnDomain) {
  EXPECT_EQ(errno_of({ErrorDomain::file_provider, kErrorNoSuchItem}), ENOENT);
  EXPECT_EQ(errno_of({ErrorDomain::cocoa, kErrorNoSuchItem}), EIO);
  EXPECT_EQ(errno_of({ErrorDomain::cocoa, kCocoaFileWriteNoPermission}), EACCES);
  EXPECT_EQ(errno_of({ErrorDomain::file_provider, kCocoaFileWriteNoPermission}), EIO);
  EXPECT_EQ(errno_of({ErrorDomain::cocoa, 9999}), EIO);
  EXPECT_EQ(errno_of({ErrorDomain::file_provider, 0}), EIO);
}

}  // namespace
}  // namespace vellora::platform::fp
