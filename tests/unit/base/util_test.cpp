/*
 * Tests the small helpers for time stamps, descriptor writes, identifiers and Unicode text, and
 * the bridge that runs blocking work for coroutines. The helper tests are mostly tables of input
 * and expected answer. The two runtime tests depend on threads: one takes values and an exception
 * through co_await, the other fills the pool with jobs that cannot end until all of them have
 * started.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "src/base/runtime_asio.h"
#include "src/base/text.h"
#include "src/base/util.h"

namespace vellora {
namespace {

TEST(Util, Rfc3339HasThreeFractionDigitsAndZ) {
  using namespace std::chrono;
  util::SystemTime t = sys_days{2026y / 3 / 1} + 10h + 0min + 0s + 7ms;
  EXPECT_EQ(util::format_rfc3339(t), "2026-03-01T10:00:00.007Z");
  EXPECT_EQ(util::format_rfc3339(util::SystemTime{}), "1970-01-01T00:00:00.000Z");
  auto now = util::now_rfc3339();
  // 19 characters up to the seconds, the dot at index 19, three digits and the Z make 24.
  ASSERT_EQ(now.size(), 24u);
  EXPECT_EQ(now[19], '.');
  EXPECT_EQ(now.back(), 'Z');
  EXPECT_EQ(util::parse_rfc3339(util::format_rfc3339(t)), t);
  // The offset is taken off: 11:00 at +01:00 is 10:00 UTC, the same instant as t.
  EXPECT_EQ(util::parse_rfc3339("2026-03-01T11:00:00.007+01:00"), t);
  EXPECT_FALSE(util::parse_rfc3339("2026-03-01"));
  EXPECT_FALSE(util::parse_rfc3339("yesterday"));
}

TEST(Util, Rfc3339OutsideTheClockIsRefusedNotWrapped) {
  using namespace std::chrono;
  // A signed 64-bit count of nanoseconds from 1970 ends about 0.85 s into 2262-04-11T23:47:16, so
  // a fraction added to that second could overflow, and the second is refused as a whole. At the
  // lower end the count starts about 0.15 s after 1677-09-21T00:12:43, which puts that whole
  // second outside.
  struct Case {
    const char* text;
    bool parsed;
  } cases[] = {
      {"2262-04-11T23:47:15Z", true},  // the last whole second with room for a fraction
      {"2262-04-11T23:47:16Z", false},
      {"2262-04-12T00:00:00+01:00", true},  // the offset brings it back inside
      {"9999-12-31T23:59:59Z", false},
      {"1677-09-21T00:12:45Z", true},
      {"1677-09-21T00:12:43Z", false},
      {"0000-01-01T00:00:00Z", false},
  };
  for (const auto& c : cases) {
    auto t = util::parse_rfc3339(c.text);
    EXPECT_EQ(t.has_value(), c.parsed) << c.text;
    // Never a wrapped time on the wrong side of 1970.
    if (t && std::string_view(c.text) > "2000") {
      // A count that had wrapped past the upper end would be negative here. The year filter above
      // is a plain text comparison, which works because the years have four digits.
      EXPECT_GT(t->time_since_epoch().count(), 0);
    }
  }
}

TEST(Util, Rfc3339WholeSecondsWithNumericOffset) {
  struct Case {
    std::int64_t secs;
    // nullopt where the year would not fit in four digits: 253402300799 is the last second of
    // 9999, and -62167219201 lies one second before the year 0000 begins.
    std::optional<std::string> text;
  } cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1'700'000'000, "2023-11-14T22:13:20+00:00"},
      {4'294'967'295, "2106-02-07T06:28:15+00:00"},  // the largest SFTP v3 time
      {-1, "1969-12-31T23:59:59+00:00"},
      {253'402'300'799, "9999-12-31T23:59:59+00:00"},
      {253'402'300'800, std::nullopt},
      {-62'167'219'201, std::nullopt},
      {INT64_MAX, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(util::format_rfc3339_seconds(c.secs), c.text) << c.secs;
}

TEST(Util, WriteAllWritesEverythingOrAnswersTheError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string big(200000, 'x');  // more than a pipe takes at once
  // The reader has to run beside the writer. With nobody draining the pipe, write_all would block
  // as soon as the pipe was full.
  std::thread reader([&] {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(got, big);
  });
  EXPECT_EQ(util::write_all(fds[1], big), 0);
  ::close(fds[1]);
  // Closing the write end just above gives the reader its end of file; without that, read would
  // keep waiting and this join would not return.
  reader.join();
  ::close(fds[0]);
  // Each write to /dev/full fails with ENOSPC, which shows that write_all answers the errno value
  // itself and 0 for success.
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_EQ(util::write_all(full, "abc"), ENOSPC);
  ::close(full);
  EXPECT_EQ(util::write_all(-1, "abc"), EBADF);
  EXPECT_EQ(util::write_all(-1, ""), 0);  // nothing to write, nothing tried
}

TEST(Util, UuidIsVersion4HexAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = util::uuid_hex();
    ASSERT_EQ(id.size(), 32u);
    for (char c : id) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    // Digit 12 holds the UUID version. Digit 16 holds the variant, whose two top bits are 10,
    // which leaves 8, 9, a or b.
    EXPECT_EQ(id[12], '4');
    EXPECT_TRUE(std::string("89ab").find(id[16]) != std::string::npos) << id;
    EXPECT_TRUE(seen.insert(id).second);
  }
}

TEST(Text, CanonicalEquivalence) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"caf\u00e9", "cafe\u0301", true},         // composed and decomposed
      {"\u00c5", "\u212b", true},                 // the angstrom sign is a singleton
      {"e\u0301\u0323", "e\u0323\u0301", true},   // marks in canonical order
      {"cafe", "caf\u00e9", false},
      {"\u00e9", "\u00c9", false},                // case is not normalisation
      {"\ufb01", "fi", false},                     // compatibility only
      {"a\xff", "a\xfe", false},                  // invalid UTF-8: bytes decide
      {"a\xff", "a\xff", true},
  };
  // Plain byte comparison would not do: the composed word in the first case has 5 bytes, the
  // decomposed one 6.
  for (const auto& c : cases) EXPECT_EQ(text::canonically_equal(c.a, c.b), c.equal) << c.a;
}

TEST(Text, FullLowerCasingAndWhiteSpaceTrim) {
  EXPECT_EQ(text::to_lower("ABC"), "abc");
  EXPECT_EQ(text::to_lower("\u00C9T\u00C9"), "\u00e9t\u00e9");
  EXPECT_EQ(text::to_lower("\u0130"), "i\u0307");  // one character becomes two
  EXPECT_EQ(text::to_lower(""), "");
  EXPECT_EQ(text::trim(" \t\n\u00a0\u3000x y\u2028 "), "x y");
  EXPECT_EQ(text::trim("   "), "");
  EXPECT_EQ(text::trim("\u200bx"), "\u200bx");  // zero-width space is not White_Space
  EXPECT_TRUE(text::is_valid_utf8("h\u00e9"));
  EXPECT_FALSE(text::is_valid_utf8("\xff"));
  EXPECT_EQ(text::white_space_at(" x"), 1u);
  // The answer is the byte length of the white space character at the start of the text, or 0 if
  // there is none: U+00A0 takes two bytes in UTF-8, U+3000 three.
  EXPECT_EQ(text::white_space_at("\u00a0x"), 2u);
  EXPECT_EQ(text::white_space_at("\u3000"), 3u);
  EXPECT_EQ(text::white_space_at("\u200bx"), 0u);
  EXPECT_EQ(text::white_space_at("x "), 0u);
  EXPECT_EQ(text::white_space_at(""), 0u);
  EXPECT_EQ(text::white_space_at("\xc2"), 0u);  // cut off inside a character
}

TEST(Text, CutsOnlyBetweenCharacters) {
  struct Case {
    std::string_view text;
    // A limit in bytes, not characters. With max 2 the cut would fall inside the two-byte é after
    // "a", so only "a" is left; a four-byte emoji with max 3 leaves nothing.
    std::size_t max;
    std::string_view head;
  } cases[] = {
      {"abc", 5, "abc"},       {"abc", 3, "abc"},          {"abc", 2, "ab"},
      {"a\u00e9b", 2, "a"},    {"a\u00e9b", 3, "a\u00e9"},  {"\u2602\u2602", 5, "\u2602"},
      {"\U0001F600x", 3, ""},  {"\U0001F600x", 4, "\U0001F600"}, {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::cut_utf8(c.text, c.max), c.head) << c.text << " " << c.max;
}

TEST(Runtime, BlockingBridgeReturnsValuesAndExceptions) {
  // Has to come before the coroutine is spawned: fut.get() blocks this thread, so other threads
  // must be running the io context.
  runtime::start();
  auto fut = boost::asio::co_spawn(
      runtime::io(),
      []() -> boost::asio::awaitable<int> {
        int a = co_await runtime::blocking([] { return 20; });
        co_await runtime::blocking([] {});
        try {
          // The exception is thrown inside the blocking job and comes out of co_await here. The
          // result is 42 only if both the 20 and the added 22 arrive.
          co_await runtime::blocking([]() -> int { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error&) {
          a += 22;
        }
        co_return a;
      },
      boost::asio::use_future);
  EXPECT_EQ(fut.get(), 42);
}

TEST(Runtime, BlockingPoolGrowsPastBusyJobs) {
  // Jobs that wait on each other must not wait behind one another.
  constexpr int kJobs = 64;
  std::atomic<int> arrived{0};
  std::promise<void> all;
  // Shared, because 64 threads wait on it and each job holds its own copy.
  auto done = all.get_future().share();
  std::atomic<int> finished{0};
  for (int i = 0; i < kJobs; ++i) {
    runtime::spawn_blocking([&, done] {
      // The atomic increment gives the value 64 to exactly one job, so set_value runs once; a
      // second call would throw.
      if (++arrived == kJobs) all.set_value();
      done.wait();
      ++finished;
    });
  }
  // No job gets past its wait until all 64 have started, so a pool that stopped at fewer threads
  // would never get here. The time limit turns that hang into a failure.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  while (finished < kJobs) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_LE(runtime::blocking_stats().threads, runtime::kMaxBlockingThreads);
}

}  // namespace
}  // namespace vellora
