// Checks of a provider's streamed downloads against its fake, whose file
// bodies go out through fake_http.Bodies (tests/scripts/fake_http.py): the
// first bytes reach DownloadOptions::into while the fake still holds the rest
// back, a range is asked for as a range and only its bytes come, and a body
// cut short fails the download. `control` runs the fake's Bodies op with a
// query ("next=hold", "next=cut", "release=1", or "" for the counts) and
// answers its JSON.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "src/storage/backend.h"
#include "src/storage/http_helpers.h"
#include "support/temp_env.h"

namespace vellora::test {

using BodiesControl = std::function<nlohmann::json(const std::string& op)>;

// What fetch handed to `into`, and whether the fake held its body back when
// the first piece came.
struct Handed {
  std::string bytes;
  int calls = 0;
  std::optional<bool> held_at_first;
};

inline backend::DownloadOptions gather_into(Handed& h, const BodiesControl* release = nullptr) {
  backend::DownloadOptions options;
  options.into = [&h, release](std::string& piece) -> Result<bool> {
    if (h.calls++ == 0 && release) {
      h.held_at_first = (*release)("").value("holding", false);
      (*release)("release=1");
    }
    h.bytes += piece;
    piece.clear();
    return true;
  };
  return options;
}

// `path` holds `content` (at least a few hundred KiB) at the provider.
inline void check_download_streams_before_the_end(const Backend& b, const std::string& path,
                                                  const std::string& content, const BodiesControl& control) {
  ASSERT_TRUE(backend::streams_downloads(b));
  control("next=hold");
  Handed h;
  auto fetched = backend::fetch(b, path, "", gather_into(h, &control));
  ASSERT_TRUE(fetched) << fetched.error().fmt();
  EXPECT_EQ(*fetched, content.size());
  EXPECT_TRUE(h.bytes == content);
  EXPECT_EQ(h.held_at_first, std::optional<bool>(true))
      << "the first piece came only once the fake had sent the whole file";
  EXPECT_EQ(control("").value("held_too_long", -1), 0);
}

inline void check_cut_body_fails_the_download(const Backend& b, const std::string& path,
                                              const std::string& content, const BodiesControl& control) {
  control("next=cut");
  Handed h;
  auto fetched = backend::fetch(b, path, "", gather_into(h));
  EXPECT_FALSE(fetched) << "a body cut short succeeded with " << *fetched << " bytes";
  EXPECT_LT(h.bytes.size(), content.size());
  EXPECT_TRUE(h.bytes == content.substr(0, h.bytes.size()));
}

// Ranges into a file and in memory, and the file bytes the fake sent for
// each: only the range (plus `slack`), never the whole file.
inline void check_ranges_come_alone(const Backend& b, const std::string& path, const std::string& content,
                                    const std::filesystem::path& local_dir, const BodiesControl& control,
                                    std::uint64_t slack = 0) {
  auto sent = [&] { return control("").value("sent", std::uint64_t{0}); };
  ASSERT_TRUE(backend::fetches_ranges(b));
  const std::uint64_t size = content.size();
  struct Case {
    std::uint64_t first;
    std::uint64_t count;
  };
  const Case cases[] = {
      {0, 1000},                    // the start
      {size / 2 + 7, 100001},       // inside, neither end on a block boundary
      {size - 5, 5},                // the last bytes
      {size - 100, 1000},           // running past the end: what there is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("range " + std::to_string(c.first) + "+" + std::to_string(c.count));
    const std::string expected = content.substr(c.first, c.count);
    backend::DownloadOptions options;
    options.range = backend::ByteRange{c.first, c.count};
    const std::string local = (local_dir / "range.bin").string();
    const std::uint64_t before = sent();
    auto fetched = backend::fetch(b, path, local, options);
    ASSERT_TRUE(fetched) << fetched.error().fmt();
    EXPECT_EQ(*fetched, expected.size());
    EXPECT_TRUE(read_file(local) == expected);
    // Only the range (MEGA: from the block it starts in) came over.
    EXPECT_LE(sent() - before, expected.size() + slack);

    Handed h;
    auto handed = gather_into(h);
    handed.range = options.range;
    auto in_memory = backend::fetch(b, path, "", handed);
    ASSERT_TRUE(in_memory) << in_memory.error().fmt();
    EXPECT_TRUE(h.bytes == expected);
  }
}

// The three above on one file.
inline void check_fake_downloads(const Backend& b, const std::string& path, const std::string& content,
                                 const std::filesystem::path& local_dir, const BodiesControl& control,
                                 std::uint64_t slack = 0) {
  {
    SCOPED_TRACE("held body");
    check_download_streams_before_the_end(b, path, content, control);
  }
  {
    SCOPED_TRACE("ranges");
    check_ranges_come_alone(b, path, content, local_dir, control, slack);
  }
  {
    SCOPED_TRACE("cut body");
    check_cut_body_fails_the_download(b, path, content, control);
  }
}

}  // namespace vellora::test
