// The kinds that the providers' failures carry, made by real requests against
// the scripted loopback server: callers such as the served filesystem act on
// the kind, never on the sentence.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "src/http/http.h"
#include "src/storage/s3/s3.h"
#include "src/storage/webdav/webdav.h"
#include "support/http_fake_server.h"
#include "support/temp_env.h"

namespace vellora {
namespace {

using Kind = Error::Kind;

// The scripted server, started at the first use and stopped at exit.
test::FakeHttpServer& server() {
  static test::FakeHttpServer s;
  static const bool started = s.start();
  EXPECT_TRUE(started) << "cannot start tests/scripts/http_fake_server.py";
  return s;
}

s3::S3Client s3_client() { return s3::S3Client::create(server().url(""), "", "ak", "sk"); }

// Every request path "/<code>" answers that status.
webdav::WebDavClient statuses() { return webdav::make_client(server().url("/status"), "u", "p"); }

// The failure of a call, whatever it answers on success.
template <class T>
Result<void> outcome(Result<T> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

TEST(ErrorKinds, ProviderAnswers) {
  struct Case {
    const char* what;
    std::function<Result<void>()> run;
    Error::Form form;
    Kind kind;
  } cases[] = {
      {"S3 NoSuchKey", [] { return outcome(s3::read(s3_client(), "s3", "/missing")); },
       Error::Form::S3, Kind::NotFound},
      {"WebDAV 401", [] { return outcome(webdav::list(statuses(), "/401")); }, Error::Form::WebDav,
       Kind::Auth},
      {"WebDAV 403", [] { return outcome(webdav::list(statuses(), "/403")); }, Error::Form::WebDav,
       Kind::Forbidden},
      {"WebDAV 404", [] { return outcome(webdav::list(statuses(), "/404")); }, Error::Form::WebDav,
       Kind::NotFound},
      {"WebDAV 405 to MKCOL", [] { return webdav::mkdir(statuses(), "/405"); },
       Error::Form::WebDav, Kind::Exists},
      {"WebDAV 409 to MKCOL", [] { return webdav::mkdir(statuses(), "/409"); },
       Error::Form::WebDav, Kind::Conflict},
      {"WebDAV 500", [] { return webdav::remove(statuses(), "/500", false); },
       Error::Form::WebDav, Kind::Other},
      {"WebDAV 429", [] { return webdav::remove(statuses(), "/429", false); },
       Error::Form::WebDav, Kind::Other},
      // The name refused: never mended by sending it again.
      {"WebDAV 400", [] { return webdav::mkdir(statuses(), "/400"); }, Error::Form::WebDav, Kind::Invalid},
      {"WebDAV 414", [] { return webdav::mkdir(statuses(), "/414"); }, Error::Form::WebDav, Kind::Invalid},
      {"WebDAV 422", [] { return webdav::mkdir(statuses(), "/422"); }, Error::Form::WebDav, Kind::Invalid},
      {"nobody listening",
       [] { return outcome(webdav::list(webdav::make_client("http://127.0.0.1:1", "u", "p"), "/")); },
       Error::Form::Http, Kind::Transport},
  };
  for (const auto& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().form, c.form) << c.what << ": " << r.error().fmt();
    EXPECT_EQ(r.error().kind, c.kind) << c.what << ": " << r.error().fmt();
  }
}

TEST(ErrorKinds, ALocalFileFailingMidBodyIsNoTransportFailure) {
  // A folder opens for reading but fails at the first read, after the
  // request has started.
  test::TempDir dir;
  const std::string folder = dir.path().string();
  http::Request req("PUT", server().url("/echo"));
  req.body = http::UploadSource{.path = folder, .length = 10};
  auto sent = http::Client().send(std::move(req));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), Error::http(folder + ": Is a directory", Kind::Other));
}

}  // namespace
}  // namespace vellora
