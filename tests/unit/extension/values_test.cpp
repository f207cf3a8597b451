// The extension's small values: entry versions and names, drive path helpers,
// request URLs, status checks, the errors handed to the host and loopback
// URLs. The shared files as the extension reads them: tests/unit/appgroup.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "extension/dav.h"
#include "extension/entry.h"
#include "extension/errors.h"
#include "support/temp_env.h"

namespace vellora::ext {
namespace {

using namespace std::chrono;
namespace fp = platform::fp;

// Checks values and functions by computing them, mostly from tables of inputs and exact results;
// no request is sent. Together they follow a request of the drive: a path becomes a URL under a
// loopback base, the answer's status becomes success or an Error, a lost connection is mapped to
// unreachable, and fp_error turns the Error into the one the host gets. Entry versions,
// identifiers, the download folder and the host's Progress are checked on their own.
TEST(DavEntry, VersionIsEtagElseSizeAndWholeSeconds) {
  const SystemTime s = sys_seconds(seconds(1700000000));
  struct Case {
    std::optional<std::string> etag;
    std::int64_t size;
    std::optional<SystemTime> modified;
    std::string version;
  };
  // An etag wins even when size and time are known. Without one the version is size, dash, whole
  // seconds, with 0 for a missing time. In the last row -2 s + 250 ms is -1.75 s, which is cut to
  // -1 where rounding down would give -2; "1--1" is size 1, the dash and -1.
  const Case cases[] = {
      {"\"e1\"", 500, s, "\"e1\""},
      {std::nullopt, 500, s + milliseconds(750), "500-1700000000"},
      {std::nullopt, 500, std::nullopt, "500-0"},
      {std::nullopt, 0, s, "0-1700000000"},
      // Before 1970 the fraction is cut toward zero, not down.
      {std::nullopt, 1, sys_seconds(seconds(-2)) + milliseconds(250), "1--1"},
  };
  for (const auto& c : cases) {
    DavEntry e{"/a", false, c.size, c.modified, c.etag};
    EXPECT_EQ(e.version(), c.version);
  }
}

TEST(DavEntry, NameAndPathHelpers) {
  // The root's name is empty, which is why make_item is given a display name for it.
  EXPECT_EQ((DavEntry{"/"}).name(), "");
  EXPECT_EQ((DavEntry{"/a/b"}).name(), "b");
  EXPECT_EQ((DavEntry{"//a//b//"}).name(), "b");

  // The root is its own parent, so a walk upwards must stop at "/" and not wait for an empty path.
  // A path without a leading slash stays relative ("a/b" gives "a") until one piece is left, whose
  // parent is "/".
  const std::pair<const char*, const char*> parents[] = {
      {"/a/b", "/a"}, {"/a", "/"}, {"/", "/"}, {"a", "/"}, {"a/b", "a"}, {"/a/b/c", "/a/b"}};
  for (const auto& [p, want] : parents) EXPECT_EQ(parent_path(p), want) << p;

  // The root already ends in a slash, so none is added; "//x" would be a different key in the
  // state.
  EXPECT_EQ(join("/", "x"), "/x");
  EXPECT_EQ(join("/a", "x"), "/a/x");
  EXPECT_EQ(join("/a/", "x"), "/a//x");  // nothing normalised
}

TEST(DavEntry, NewIdentifiersAreUpperCaseVersion4Uuids) {
  std::string a = new_uuid();
  ASSERT_EQ(a.size(), 36u);
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Dashes at these places give groups of 8, 4, 4, 4 and 12 digits: 32 digits and 4 dashes make
    // the 36 characters.
    if (i == 8 || i == 13 || i == 18 || i == 23)
      EXPECT_EQ(a[i], '-');
    else
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(a[i])) || (a[i] >= 'A' && a[i] <= 'F'));
  }
  EXPECT_EQ(a[14], '4');
  // The first digit of the fourth group holds the UUID variant. Its two top bits are 10, which
  // leaves 8, 9, A or B; the digit at 14 is the version.
  EXPECT_NE(std::string("89AB").find(a[19]), std::string::npos);
  EXPECT_NE(a, new_uuid());
}

// The host's downloads land in a folder of the user's own: the fixed name
// in the shared /tmp could be made first by anyone, after which every fetch
// of the drive failed.
TEST(DownloadFolder, IsTheUsersOwnUnlessTmpdirSaysOtherwise) {
  test::TempDir dir;
  // The environment belongs to the whole process, so each variable is changed only for a scope.
  // HOME points into the temporary folder, and the expected path does not depend on who runs the
  // test.
  test::ScopedEnv home("HOME", (dir.path() / "home").string());
  // If this were set on the machine running the test, the cache folder could lie elsewhere than in
  // HOME/.cache.
  test::ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
  {
    test::ScopedEnv tmp("TMPDIR", std::nullopt);
    EXPECT_EQ(download_folder(), dir.path() / "home" / ".cache" / "vellora" / "vellora-files-tmp");
  }
  // With TMPDIR set the folder lies directly in it, without the "vellora" level used under the
  // cache folder.
  test::ScopedEnv tmp("TMPDIR", (dir.path() / "tmp").string());
  EXPECT_EQ(download_folder(), dir.path() / "tmp" / "vellora-files-tmp");
}

TEST(DavUrl, EncodesEachPieceUnderTheBase) {
  const std::string base = "http://127.0.0.1:8080/T/";
  // Empty pieces are dropped, so doubled and trailing slashes vanish and "" equals "/". Paths are
  // taken as raw text: "%" becomes "%25" and is never read as the start of an escape. Bytes
  // outside ASCII are encoded one by one, so the two bytes of the accented letter give %C3%A9. A
  // name of three dots is an ordinary name.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "http://127.0.0.1:8080/T/"},
      {"", "http://127.0.0.1:8080/T/"},
      {"/a/b", "http://127.0.0.1:8080/T/a/b"},
      {"//a///b/", "http://127.0.0.1:8080/T/a/b"},
      {"/a b", "http://127.0.0.1:8080/T/a%20b"},
      {"/a?b#c;d%e", "http://127.0.0.1:8080/T/a%3Fb%23c%3Bd%25e"},
      {"/caf\xC3\xA9", "http://127.0.0.1:8080/T/caf%C3%A9"},
      {"/!$&'()*+,-.:=_~@", "http://127.0.0.1:8080/T/!$&'()*+,-.:=_~@"},
      {"/a\"<>\\^`{|}", "http://127.0.0.1:8080/T/a%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"/...", "http://127.0.0.1:8080/T/..."},
  };
  for (const auto& [path, want] : cases) {
    auto got = Dav::url(path, base);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(*got, want) << path;
  }
  // A base without its trailing slash gets one.
  EXPECT_EQ(*Dav::url("/a", "http://127.0.0.1:8080/T"), "http://127.0.0.1:8080/T/a");
}

TEST(DavUrl, DotPiecesAndForeignBasesGiveNoUrl) {
  // URL handling commonly resolves "." and "..", so "/a/.." would reach another folder than the
  // one named. Such a path gets no URL at all, even when the dots stand in the middle.
  for (const char* path : {"/a/..", "/..", "/a/./b", "/."}) {
    auto got = Dav::url(path, "http://127.0.0.1:1/T/");
    ASSERT_FALSE(got) << path;
    // Status 400 is chosen with the host in mind: fp_error turns it into a refused file name.
    EXPECT_EQ(got.error(), Error::status(400)) << path;
  }
  EXPECT_EQ(Dav::url("/a", "not a url").error(), Error::status(400));
  // A well-formed URL, refused because its host is not a loopback address.
  EXPECT_EQ(Dav::url("/a", "http://example.com/T/").error(), Error::status(400));
}

TEST(DavCheck, StatusesToOutcomes) {
  // An empty optional stands for success. 401 and 511 both mean credentials, and 403 and 404 have
  // errors of their own. Other failures keep their number, so a caller can still tell 409 from
  // 412; a redirect such as 301 counts as a failure too.
  const std::pair<int, std::optional<Error>> cases[] = {
      {200, std::nullopt},           {201, std::nullopt},
      {204, std::nullopt},           {207, std::nullopt},
      {301, Error::status(301)},     {401, Error::credentials()},
      {511, Error::credentials()},   {409, Error::status(409)},
      {400, Error::status(400)},     {422, Error::status(422)},
      {403, Error::forbidden()},     {404, Error::not_found()},
      {405, Error::status(405)},     {410, Error::status(410)},
      {412, Error::status(412)},     {500, Error::status(500)},
      {502, Error::status(502)},
  };
  for (const auto& [status, want] : cases) {
    auto got = Dav::check(status);
    if (!want)
      EXPECT_TRUE(got) << status;
    else
      EXPECT_EQ(got.error(), *want) << status;
  }
}

TEST(Errors, HandedToTheHost) {
  const fp::Error unreachable{fp::ErrorDomain::file_provider, fp::kErrorServerUnreachable};
  const fp::Error unknown_write{fp::ErrorDomain::cocoa, fp::kCocoaFileWriteUnknown};
  const fp::Error not_authenticated{fp::ErrorDomain::file_provider, fp::kErrorNotAuthenticated};
  const fp::Error name_refused{fp::ErrorDomain::cocoa, fp::kCocoaFileWriteInvalidFileName};
  // Client errors (4xx) without a row of their own become an unknown write error. 408 and 429 are
  // exceptions: they pass with time, so they join 5xx, redirects and transport errors as
  // unreachable. Errors already made for the host, by file_provider() or cocoa(), go through
  // unchanged.
  const std::pair<Error, fp::Error> cases[] = {
      {Error::unreachable(), unreachable},
      {Error::not_found(), {fp::ErrorDomain::file_provider, fp::kErrorNoSuchItem}},
      {Error::forbidden(), {fp::ErrorDomain::cocoa, fp::kCocoaFileWriteNoPermission}},
      {Error::credentials(), not_authenticated},
      {Error::status(401), not_authenticated},
      {Error::status(511), not_authenticated},
      {Error::status(507), {fp::ErrorDomain::file_provider, fp::kErrorInsufficientQuota}},
      // The name refused.
      {Error::status(400), name_refused},
      {Error::status(414), name_refused},
      {Error::status(422), name_refused},
      // A folder on the way is gone.
      {Error::status(409), {fp::ErrorDomain::file_provider, fp::kErrorNoSuchItem}},
      {Error::status(404), unknown_write},  // a status, unlike not_found
      {Error::status(405), unknown_write},
      {Error::status(412), unknown_write},
      {Error::status(499), unknown_write},
      {Error::status(408), unreachable},
      {Error::status(429), unreachable},
      {Error::status(302), unreachable},
      {Error::status(500), unreachable},
      {Error::status(502), unreachable},
      {Error::status(503), unreachable},
      {Error::transport_error(Transport::cannot_connect, "x"), unreachable},
      {Error::transport_error(Transport::other, "x"), unreachable},
      {Error::bad_response("x"), unreachable},
      {Error::local("x"), unreachable},
      {Error::cancelled(), unreachable},
      {Error::file_provider(fp::kErrorDeletionRejected),
       {fp::ErrorDomain::file_provider, fp::kErrorDeletionRejected}},
      {Error::cocoa(fp::kCocoaFeatureUnsupported),
       {fp::ErrorDomain::cocoa, fp::kCocoaFeatureUnsupported}},
  };
  for (const auto& [error, want] : cases) EXPECT_EQ(fp_error(error), want) << describe(error);
}

TEST(Errors, LostConnectionsMeanUnreachable) {
  for (auto t : {Transport::cannot_connect, Transport::connection_lost, Transport::timed_out}) {
    Error e = Error::transport_error(t, "x");
    EXPECT_TRUE(e.connection_lost());
    // The kind of loss and its text are dropped, so callers have one value to compare with,
    // whichever of the three happened.
    EXPECT_EQ(Dav::mapped(e), Error::unreachable());
  }
  // Other errors come back equal to what went in. Transport::other is not a lost connection here,
  // although fp_error later reports it as unreachable as well.
  for (const Error& e : {Error::transport_error(Transport::other, "x"), Error::status(502),
                         Error::not_found(), Error::cancelled()}) {
    EXPECT_FALSE(e.connection_lost());
    EXPECT_EQ(Dav::mapped(e), e);
  }
}

TEST(LoopbackUrl, OnlyHttpOnTheLoopbackAddresses) {
  // The scheme may be in any case, the port may be missing, and a missing path reads as "/". The
  // text is kept exactly as given, capitals included.
  const std::pair<const char*, const char*> accepted[] = {
      {"http://127.0.0.1:8080/0123abcd/", "/0123abcd/"},
      {"HTTP://127.0.0.1:8080/T/", "/T/"},
      {"http://[::1]:65535/T/", "/T/"},
      {"http://127.0.0.1/T", "/T"},
      {"http://127.0.0.1:1", "/"},
  };
  for (const auto& [url, path] : accepted) {
    auto got = parse_loopback_url(url);
    ASSERT_TRUE(got) << url;
    EXPECT_EQ(got->path, path);
    EXPECT_EQ(got->text, url);
  }
  for (const char* url : {
           "https://127.0.0.1:8080/T/", "http://localhost:8080/T/", "http://10.0.0.1:8080/T/",
           "http://127.0.0.2:8080/T/", "http://127.0.0.1.example.com/T/",
           "http://127.0.0.1@example.com/T/", "http://user@127.0.0.1:8080/T/",
           "http://[::2]:8080/T/", "http://127.0.0.1:0/T/", "http://127.0.0.1:65536/T/",
           "http://127.0.0.1:80a/T/", "http://127.0.0.1:/T/", "http://127.0.0.1:8080/T/?q",
           "http://127.0.0.1:8080/T/#f", "http://127.0.0.1:8080/a b/", "http://127.0.0.1:8080/%zz/",
           "file:///etc/passwd", "ftp://127.0.0.1/T/", "", "127.0.0.1:8080/T/"}) {
    EXPECT_FALSE(parse_loopback_url(url)) << url;
  }
}

TEST(Progress, CancellationHandlerRunsOnceWheneverItIsInstalled) {
  fp::Progress before(1);
  int calls = 0;
  // Both Progress objects count into the same variable, so the total is 1 after the first and 2
  // after the second.
  before.set_cancellation_handler([&] { ++calls; });
  before.cancel();
  // A second cancel must not run the handler again, or whatever it stops would be stopped twice.
  before.cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(before.cancelled());

  // Installed after the cancellation: it runs at once.
  fp::Progress after(1);
  after.cancel();
  // Without the call at once, a cancellation that arrives before the handler is installed would be
  // lost and the work would run on.
  after.set_cancellation_handler([&] { ++calls; });
  EXPECT_EQ(calls, 2);

  fp::Progress units(1);
  EXPECT_FALSE(units.finished());
  // Finished means that the completed units have reached the total, here 1 of 1.
  units.set_completed_unit_count(units.total_unit_count());
  EXPECT_TRUE(units.finished());
  EXPECT_EQ(units.completed_unit_count(), 1);
}

}  // namespace
}  // namespace vellora::ext
