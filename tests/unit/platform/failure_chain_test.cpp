// The class of a failure is decided where the storage answers and reaches
// the presenter unchanged: through the served filesystem's answer, the
// drive server's status, the extension's error and the errno, each by its
// own table.
#include <gtest/gtest.h>

#include "davserver/fs.h"
#include "extension/dav.h"
#include "extension/errors.h"
#include "platform/fileprovider_types.h"
#include "platform/fuse/failure_class.h"
#include "src/mount/davfs.h"
#include "src/storage/dropbox/dropbox.h"
#include "src/storage/ftp/reply.h"

namespace vellora {
namespace {

using platform::fp::fuse::FailureClass;

// The storage's failure as the presenter hears it at the end of the chain.
FailureClass through_the_chain(const Error& e, int* status_out) {
  const int status = dav::http_status(davfs::map_error(e));
  *status_out = status;
  auto checked = ext::Dav::check(status);
  if (checked) return FailureClass::transient;  // never: a failure is no 2xx
  return platform::fp::fuse::failure_class(platform::fp::errno_of(ext::fp_error(checked.error())));
}

TEST(FailureChain, TheStoragesAnswerReachesThePresenterAsItsClass) {
  struct Case {
    const char* what;
    Error error;
    FailureClass cls;
  } cases[] = {
      // The storage failing now: kept and tried again.
      {"WebDAV 500", Error::webdav(500, ""), FailureClass::transient},
      {"WebDAV 503", Error::webdav(503, ""), FailureClass::transient},
      {"WebDAV 408", Error::webdav(408, ""), FailureClass::transient},
      {"WebDAV 429", Error::webdav(429, ""), FailureClass::transient},
      {"a full storage (507)", Error::webdav(507, ""), FailureClass::transient},
      {"the network", Error::http("connection reset"), FailureClass::transient},
      {"S3 RequestTimeout (400)", Error::s3(400, "<Error><Code>RequestTimeout</Code></Error>"),
       FailureClass::transient},
      {"Dropbox incorrect_offset (409)",
       dropbox::with_kind_of_summary(Error::api("Dropbox", 409, R"({"error_summary": "incorrect_offset/.."})")),
       FailureClass::transient},
      // The folder gone: found by place once, then kept for the user.
      {"WebDAV 404", Error::webdav(404, ""), FailureClass::folder_gone},
      {"WebDAV 409 (a PUT into a folder deleted)", Error::webdav(409, ""), FailureClass::folder_gone},
      {"S3 NoSuchBucket", Error::s3(404, "<Error><Code>NoSuchBucket</Code></Error>"), FailureClass::folder_gone},
      {"Dropbox path/not_found (409)",
       dropbox::with_kind_of_summary(Error::api("Dropbox", 409, R"({"error_summary": "path/not_found/.."})")),
       FailureClass::folder_gone},
      // Access or the name refused: kept for the user.
      {"WebDAV 403", Error::webdav(403, ""), FailureClass::refused},
      {"S3 AccessDenied", Error::s3(403, "<Error><Code>AccessDenied</Code></Error>"), FailureClass::refused},
      {"WebDAV 400", Error::webdav(400, ""), FailureClass::refused},
      {"WebDAV 414", Error::webdav(414, ""), FailureClass::refused},
      {"Box 422", Error::api("Box", 422, ""), FailureClass::refused},
      {"Dropbox disallowed_name (409)",
       dropbox::with_kind_of_summary(Error::api("Dropbox", 409, R"({"error_summary": "path/disallowed_name/"})")),
       FailureClass::refused},
      {"FTP 553 name not allowed", ftp::reply_error(553, "553 File name not allowed."), FailureClass::refused},
      // The sign-in refused: kept for as long as it takes.
      {"WebDAV 401", Error::webdav(401, ""), FailureClass::credentials},
      {"S3 ExpiredToken", Error::s3(400, "<Error><Code>ExpiredToken</Code></Error>"), FailureClass::credentials},
      {"S3 SignatureDoesNotMatch", Error::s3(403, "<Error><Code>SignatureDoesNotMatch</Code></Error>"),
       FailureClass::credentials},
      {"Graph 401", Error::api("OneDrive", 401, ""), FailureClass::credentials},
      {"FTP 530", ftp::reply_error(530, "530 Login incorrect."), FailureClass::credentials},
      {"a refresh token refused", Error::http("token refused", Error::Kind::Auth), FailureClass::credentials},
  };
  for (const auto& c : cases) {
    int status = 0;
    EXPECT_EQ(through_the_chain(c.error, &status), c.cls) << c.what << " (the drive server answered " << status << ")";
  }
}

}  // namespace
}  // namespace vellora
