#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <optional>
#include <string>

#include "platform/memory.h"

namespace vellora::platform {
namespace {

TEST(Memory, SmapsRollupSumsPrivateAndSwap) {
  const std::string text =
      "55bda3778000-7ffd6f2fd000 ---p 00000000 00:00 0   [rollup]\n"
      "Rss:                1768 kB\n"
      "Shared_Clean:       1572 kB\n"
      "Private_Clean:        80 kB\n"
      "Private_Dirty:       116 kB\n"
      "Swap:                  4 kB\n"
      "SwapPss:             999 kB\n";
  EXPECT_EQ(footprint_from_smaps_rollup(text), (80u + 116u + 4u) * 1024u);
}

TEST(Memory, StatusSumsAnonymousResidentAndSwap) {
  const std::string text =
      "Name:\tvellora\nVmRSS:\t    5000 kB\nRssAnon:\t     152 kB\nRssFile:\t 4000 kB\n"
      "VmSwap:\t       8 kB\n";
  EXPECT_EQ(footprint_from_status(text), (152u + 8u) * 1024u);
}

TEST(Memory, MissingOrMalformedFieldsMeasureNothing) {
  const std::optional<std::uint64_t> none;
  struct Case {
    const char* text;
  } cases[] = {
      {""},
      {"Private_Clean: 1 kB\nPrivate_Dirty: 1 kB\n"},                       // no Swap
      {"Private_Clean: x kB\nPrivate_Dirty: 1 kB\nSwap: 0 kB\n"},           // not a number
      {"Private_Clean: 1 MB\nPrivate_Dirty: 1 kB\nSwap: 0 kB\n"},           // unknown unit
      {"Private_Cleanish: 1 kB\nPrivate_Dirty: 1 kB\nSwap: 0 kB\n"},        // other field
  };
  for (const auto& c : cases) EXPECT_EQ(footprint_from_smaps_rollup(c.text), none) << c.text;
}

// The footprint less its private clean pages, from one reading of the file.
// Clean pages (the program's own code and data read from disk) leave the
// footprint whenever another process maps the same file, as parallel test
// runs of this binary do, or when the kernel reclaims them under pressure;
// only the dirty part follows what this test touches.
std::uint64_t dirty_footprint_bytes() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto total = footprint_from_smaps_rollup(text);
  EXPECT_TRUE(total.has_value()) << text;
  std::istringstream fields(text);
  std::string name;
  std::uint64_t clean_kb = 0;
  while (fields >> name) {
    if (name == "Private_Clean:" && fields >> clean_kb) break;
  }
  return total.value_or(0) - clean_kb * 1024;
}

TEST(Memory, FootprintGrowsWithTouchedHeap) {
  auto total = footprint_bytes();
  ASSERT_TRUE(total.has_value());
  EXPECT_GT(*total, 0u);
  const std::uint64_t before = dirty_footprint_bytes();
  constexpr std::size_t kSize = 64u << 20;
  std::unique_ptr<char[]> block(new char[kSize]);
  std::memset(block.get(), 0x5a, kSize);
  const std::uint64_t after = dirty_footprint_bytes();
  EXPECT_GE(after, before + kSize - (4u << 20));
  EXPECT_EQ(block[kSize - 1], 0x5a);
  block.reset();
  pressure_relief();
}

// A deferred trim runs once a run of requests has gone quiet, and again
// after the next run; a trim still pending when it goes is dropped.
TEST(Memory, DeferredTrimRunsAfterEachRunOfRequests) {
  std::mutex m;
  std::condition_variable cv;
  int trims = 0;
  auto wait_for_trims = [&](int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return trims >= n; });
  };
  {
    DeferredTrim trim(
        [&] {
          std::lock_guard lock(m);
          ++trims;
          cv.notify_all();
        },
        std::chrono::milliseconds(0), std::chrono::milliseconds(0));
    trim.request();
    ASSERT_TRUE(wait_for_trims(1));
    trim.request();
    trim.request();
    ASSERT_TRUE(wait_for_trims(2));
  }
  int pending_ran = 0;
  {
    DeferredTrim later([&] { ++pending_ran; }, std::chrono::hours(1), std::chrono::hours(1));
    later.request();
  }
  EXPECT_EQ(pending_ran, 0);
}

}  // namespace
}  // namespace vellora::platform
