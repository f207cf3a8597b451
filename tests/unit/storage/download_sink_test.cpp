// Where a streamed download's bytes go: what reaches the reader, and when.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "src/storage/download_sink.h"
#include "support/temp_env.h"

namespace vellora::backend {
namespace {

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A reader that waits for the first bytes before it answers gets them with
// the first piece that arrives, not once arrival pauses or a whole piece
// gathered; later pieces are gathered until a pause.
TEST(DownloadSink, FirstBytesGoOnAtOnceLaterOnesAtAPause) {
  struct Case {
    const char* name;
    std::uint64_t skip;
    std::vector<std::string> handed_after_first;  // what the reader had after the first take
  };
  const Case cases[] = {
      {"whole", 0, {"abc"}},
      {"skip inside the first piece", 1, {"bc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> handed;
    DownloadOptions options;
    options.into = [&](std::string& piece) -> Result<bool> {
      handed.push_back(std::exchange(piece, {}));
      return true;
    };
    const std::string unused;
    auto sink = DownloadSink::open(unused, options, c.skip);
    ASSERT_TRUE(sink);
    ASSERT_TRUE(sink->take("abc"));
    EXPECT_EQ(handed, c.handed_after_first);
    ASSERT_TRUE(sink->take("def"));
    ASSERT_TRUE(sink->take("ghi"));
    EXPECT_EQ(handed.size(), 1u);  // gathered, arrival has not paused
    ASSERT_TRUE(sink->take({}));
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[1], "defghi");
    auto total = sink->finish();
    ASSERT_TRUE(total);
    EXPECT_EQ(*total, 9u - c.skip);
  }
}

// Into a local file (a drive's staging file, read while it fills): the
// first bytes are in the file, and told to progress, before a pause.
TEST(DownloadSink, FirstBytesReachTheFileAtOnce) {
  test::TempDir dir;
  const std::string local = (dir.path() / "staged").string();
  std::vector<std::uint64_t> told;
  DownloadOptions options;
  options.progress = [&](std::uint64_t written) {
    told.push_back(written);
    return true;
  };
  auto sink = DownloadSink::open(local, options);
  ASSERT_TRUE(sink);
  ASSERT_TRUE(sink->take("first"));
  EXPECT_EQ(file_text(local), "first");
  EXPECT_EQ(told, std::vector<std::uint64_t>{5});
  ASSERT_TRUE(sink->take("-rest"));
  EXPECT_EQ(file_text(local), "first");
  auto total = sink->finish();
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 10u);
  EXPECT_EQ(file_text(local), "first-rest");
  EXPECT_EQ(told, (std::vector<std::uint64_t>{5, 10}));
}

}  // namespace
}  // namespace vellora::backend
