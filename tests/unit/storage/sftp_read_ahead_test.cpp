// SFTP downloads read on a thread of their own: the next pieces are read
// while the caller still holds an earlier one, in order, with the asked
// sizes growing from the first read's, and a failure told after the bytes
// that came before it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/memory.h"
#include "src/storage/sftp/read_ahead.h"

namespace vellora::sftp {
namespace {

// A source of `total` bytes that records the size each read asked for and
// can fail once `fail_after` bytes were given.
struct FakeSource {
  std::string content;
  long fail_at = -1;  // bytes after which a read fails with -7
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::size_t> asked;
  std::size_t at = 0;

  explicit FakeSource(std::size_t total) {
    for (std::size_t i = 0; i < total; ++i) content.push_back(static_cast<char>('a' + i % 23));
  }
  long read(char* buffer, std::size_t n) {
    std::lock_guard lock(mu);
    asked.push_back(n);
    cv.notify_all();
    if (fail_at >= 0 && at >= static_cast<std::size_t>(fail_at)) return -7;
    const std::size_t k = std::min(n, content.size() - at);
    content.copy(buffer, k, at);
    at += k;
    return static_cast<long>(k);
  }
  // Waits until `reads` reads were made; false when they never come.
  bool wait_reads(std::size_t reads) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return asked.size() >= reads; });
  }
};

std::string drain(ReadAhead& ahead) {
  std::string out;
  for (;;) {
    std::string_view piece = ahead.next();
    if (piece.empty()) return out;
    out.append(piece);
  }
}

TEST(SftpReadAhead, ReadsOnWhileTheCallerHoldsAPiece) {
  FakeSource source(1000);
  ReadAhead ahead([&](char* b, std::size_t n) { return source.read(b, n); }, 10, 80, 3);
  std::string_view first = ahead.next();
  ASSERT_EQ(first, std::string_view(source.content).substr(0, 10));
  // The caller holds the first piece; the two other buffers fill meanwhile.
  ASSERT_TRUE(source.wait_reads(3));
  EXPECT_EQ(first, std::string_view(source.content).substr(0, 10));  // not overwritten
  std::string out(first);
  out += drain(ahead);
  EXPECT_EQ(out, source.content);
  EXPECT_EQ(ahead.status(), 0);
  std::lock_guard lock(source.mu);
  ASSERT_GE(source.asked.size(), 5u);
  EXPECT_EQ(std::vector<std::size_t>(source.asked.begin(), source.asked.begin() + 5),
            (std::vector<std::size_t>{10, 20, 40, 80, 80}));
}

TEST(SftpReadAhead, FailureAfterTheBytesBeforeIt) {
  FakeSource source(1000);
  source.fail_at = 150;
  ReadAhead ahead([&](char* b, std::size_t n) { return source.read(b, n); }, 50, 50, 2);
  EXPECT_EQ(drain(ahead), source.content.substr(0, 150));
  EXPECT_EQ(ahead.status(), -7);
}

TEST(SftpReadAhead, StopsWhileBuffersAreFull) {
  FakeSource source(1 << 20);
  {
    ReadAhead ahead([&](char* b, std::size_t n) { return source.read(b, n); }, 16, 16, 2);
    ASSERT_EQ(ahead.next().size(), 16u);
    ASSERT_TRUE(source.wait_reads(2));
    ahead.stop();
    EXPECT_EQ(ahead.status(), 0);
  }
  std::lock_guard lock(source.mu);
  EXPECT_LT(source.at, source.content.size());  // the rest was never read
}

// Buffers cost memory only as reads fill them: a download's first bytes do
// not wait for megabytes of buffers to be cleared.
TEST(SftpReadAhead, BuffersTakeNoMemoryBeforeReadsFillThem) {
  constexpr std::size_t kMost = 64u << 20;
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, release = false;
  auto before = platform::footprint_bytes();
  ASSERT_TRUE(before);
  {
    ReadAhead ahead(
        [&](char* b, std::size_t n) -> long {
          std::unique_lock lock(mu);
          asked = true;
          cv.notify_all();
          cv.wait(lock, [&] { return release; });
          b[0] = 'x';
          return n > 0 ? 1 : 0;
        },
        16, kMost, 3);
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return asked; }));
    }
    auto during = platform::footprint_bytes();
    ASSERT_TRUE(during);
    EXPECT_LT(*during, *before + kMost) << "three buffers of 64 MiB were filled before any read";
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    ahead.stop();
  }
}

}  // namespace
}  // namespace vellora::sftp
