#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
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

// The private clean pages of this process now (the program's own code and
// data read from disk): they turn shared, and leave the footprint, whenever
// another process maps the same file, as parallel test runs of this binary do.
std::uint64_t private_clean_bytes() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string name;
  std::uint64_t kb = 0;
  while (in >> name) {
    if (name == "Private_Clean:" && in >> kb) return kb * 1024;
  }
  return 0;
}

TEST(Memory, FootprintGrowsWithTouchedHeap) {
  auto before = footprint_bytes();
  ASSERT_TRUE(before.has_value());
  EXPECT_GT(*before, 0u);
  const std::uint64_t clean_before = private_clean_bytes();
  constexpr std::size_t kSize = 64u << 20;
  std::unique_ptr<char[]> block(new char[kSize]);
  std::memset(block.get(), 0x5a, kSize);
  auto after = footprint_bytes();
  ASSERT_TRUE(after.has_value());
  EXPECT_GE(*after + clean_before, *before + kSize - (4u << 20));
  EXPECT_EQ(block[kSize - 1], 0x5a);
  block.reset();
  pressure_relief();
}

}  // namespace
}  // namespace vellora::platform
