// The request log of the local WebDAV servers: line formats, the file it
// appends to, and the setting read once per process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

#include "davserver/server.h"
#include "src/mount/request_log.h"
#include "support/temp_env.h"

namespace vellora::mount {
namespace {

using namespace std::chrono;
using test::read_file;

// The unit is the largest one that leaves a value of at least 1, and trailing zeros of the
// fraction are cut: 41,203,000 ns is 41.203ms and one nanosecond more is 41.203001ms. Seconds are
// the top unit, so 125 s does not turn into minutes, and a negative time is shown as 0ns. The
// bytes C2 B5 are the micro sign in UTF-8.
TEST(RequestLog, ElapsedTimesInTheirLargestUnit) {
  struct Case {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0ns"},
      {999ns, "999ns"},
      {1000ns, "1\xC2\xB5s"},
      {250'000ns, "250\xC2\xB5s"},
      {1'500ns, "1.5\xC2\xB5s"},
      {41'203'000ns, "41.203ms"},
      {41'203'001ns, "41.203001ms"},
      {2s, "2s"},
      {1500ms, "1.5s"},
      {1s + 1ns, "1.000000001s"},
      {125s, "125s"},
      {-5ns, "0ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_elapsed(c.d), c.text) << c.d.count();
}

// TZ for one scope, with the C library's zone state following it.
struct ScopedZone {
  // The variable is set in the initializer, before the body calls tzset, which reads it.
  explicit ScopedZone(const char* zone) : env(std::in_place, "TZ", std::string(zone)) { ::tzset(); }
  ~ScopedZone() {
    // TZ has to be put back before tzset runs again. That is why env is an optional: a plain
    // member would be destroyed only after this body, too late for the call.
    env.reset();
    ::tzset();
  }
  std::optional<test::ScopedEnv> env;
};

TEST(RequestLog, LocalTimeOfDayWithMillisecondsCut) {
  std::optional<ScopedZone> zone(std::in_place, "UTC");
  // 7999 microseconds are 7.999 ms, and the log shows 007 because the rest is cut off and not
  // rounded.
  auto t = system_clock::time_point(seconds(9 * 3600 + 5 * 60 + 3) + microseconds(7999));
  EXPECT_EQ(format_log_time(t), "09:05:03.007");
  EXPECT_EQ(format_log_time(system_clock::time_point(hours(24 * 365) + hours(23) + minutes(59) +
                                                     seconds(59) + milliseconds(999))),
            "23:59:59.999");
  // POSIX zone strings count westward, so "UTC-2" is two hours ahead of UTC and 09:05 becomes
  // 11:05. emplace destroys the old zone before it sets the new one.
  zone.emplace("UTC-2");
  EXPECT_EQ(format_log_time(t), "11:05:03.007");
}

TEST(RequestLog, EventTexts) {
  // The token is what gives access to a drive, so the log text shows <token> in its place wherever
  // it occurs in the path. Anything else is kept as sent, including percent escapes and a token
  // that is not this drive's.
  const std::string token = "0123456789abcdef0123456789abcdef";
  dav::ServerEvent accept{dav::ServerEvent::Kind::accept, "127.0.0.1:50123", {}, {}, 0, {}, {}};
  EXPECT_EQ(event_text(accept, token), "accept 127.0.0.1:50123");

  dav::ServerEvent req{dav::ServerEvent::Kind::request, "[::1]:4", "PROPFIND",
                       "/" + token + "/Photos/", 207, 41'203'000ns, {}};
  EXPECT_EQ(event_text(req, token), "PROPFIND /<token>/Photos/ -> 207 Multi-Status in 41.203ms");
  req.method = "GET";
  req.path = "/" + token + "/Docs/a%20b/" + token;  // every occurrence
  req.status = 404;
  req.elapsed = 0ns;
  EXPECT_EQ(event_text(req, token), "GET /<token>/Docs/a%20b/<token> -> 404 Not Found in 0ns");
  req.path = "/othertoken/x";
  // 799 has no standard reason phrase, so this reaches the fallback text.
  req.status = 799;
  EXPECT_EQ(event_text(req, token), "GET /othertoken/x -> 799 <unknown status code> in 0ns");

  dav::ServerEvent close{dav::ServerEvent::Kind::close, "[::1]:50124", {}, {}, 0, {}, {}};
  EXPECT_EQ(event_text(close, token), "close [::1]:50124 Ok(())");
  // The same event with an error text switches the ending from Ok(()) to Err(...).
  close.error = "Connection reset by peer";
  EXPECT_EQ(event_text(close, token), "close [::1]:50124 Err(Connection reset by peer)");
}

TEST(RequestLog, AppendsLinesAndCreatesTheFileWithTheUmask) {
  test::TempDir tmp;
  const auto& dir = tmp.path();
  auto file = dir / "dav.log";
  // A new file asks for mode 0666, and a umask of 022 leaves 0644. The umask belongs to the whole
  // process, so the old one is put back after the writes.
  mode_t old = ::umask(022);
  auto t = system_clock::now();
  append_log_line(file.string(), "accept 127.0.0.1:1", t);
  append_log_line(file.string(), "close 127.0.0.1:1 Ok(())", t);
  ::umask(old);
  EXPECT_EQ(test::file_mode(file), 0644u);
  std::string stamp = format_log_time(t);
  EXPECT_EQ(read_file(file), stamp + " accept 127.0.0.1:1\n" + stamp + " close 127.0.0.1:1 Ok(())\n");

  // Deleted while running: the next line creates it again.
  std::filesystem::remove(file);
  append_log_line(file.string(), "again", t);
  EXPECT_EQ(read_file(file), stamp + " again\n");

  // A missing folder or an empty path: nothing is written, nothing is made.
  append_log_line((dir / "missing" / "dav.log").string(), "x", t);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  append_log_line("", "x", t);
}

// The setting is read once per process, so each case runs in a fresh one
// (a death test of the "threadsafe" style runs the test again in a new
// process). That process finds the parent's folder in the environment.
class RequestLogProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (const char* inherited = std::getenv("VELLORA_LOG_TEST_DIR")) {
      dir = inherited;
    } else {
      // Only the parent creates and owns the folder. The child takes the path from the
      // environment, so both sides look at the same files.
      own.emplace();
      dir = own->path();
      env.emplace("VELLORA_LOG_TEST_DIR", dir.string());
    }
  }
  std::optional<test::TempDir> own;
  std::optional<test::ScopedEnv> env;
  std::filesystem::path dir;
};

TEST_F(RequestLogProcess, SettingIsReadOnceAndKept) {
  const auto first = dir / "first.log";
  const auto second = dir / "second.log";
  // The block runs in the child, whose first dav_log call fixes the path. Changing or removing the
  // variable later has no effect, so the three lines land in first.log, which the parent then
  // reads.
  EXPECT_EXIT(
      {
        ::setenv("VELLORA_DAV_LOG", first.c_str(), 1);
        dav_log("one");
        ::setenv("VELLORA_DAV_LOG", second.c_str(), 1);
        dav_log("two");
        ::unsetenv("VELLORA_DAV_LOG");
        dav_log("three");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::string text = read_file(first);
  EXPECT_NE(text.find(" one\n"), std::string::npos);
  EXPECT_NE(text.find(" two\n"), std::string::npos);
  EXPECT_NE(text.find(" three\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(second));
}

TEST_F(RequestLogProcess, UnsetOrEmptyWritesNothing) {
  const auto later = dir / "later.log";
  // A failed EXPECT inside the child would not be counted in the parent, so the child reports what
  // dav_log_path() holds through its exit code.
  EXPECT_EXIT(
      {
        ::unsetenv("VELLORA_DAV_LOG");
        dav_log("nothing");
        ::setenv("VELLORA_DAV_LOG", later.c_str(), 1);  // too late: already read
        dav_log("still nothing");
        std::exit(dav_log_path().has_value() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(std::filesystem::exists(later));
  // An empty setting differs from an unset one: the path is present but empty, and still nothing
  // is written.
  EXPECT_EXIT(
      {
        ::setenv("VELLORA_DAV_LOG", "", 1);
        dav_log("nothing");
        std::exit(dav_log_path() == std::optional<std::string>("") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // A path that is not valid UTF-8 is treated as if the variable were not set.
  EXPECT_EXIT(
      {
        ::setenv("VELLORA_DAV_LOG", (dir.string() + "/bad\xFF.log").c_str(), 1);
        dav_log("nothing");
        std::exit(dav_log_path().has_value() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  // One look at the folder covers the three children above, since a stray log file from any of
  // them would be left here.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

}  // namespace
}  // namespace vellora::mount
