// Checks shared by the providers that read and write a file in order over one
// connection (FTP, SFTP): downloads hand bytes on while the file is still on
// its way, a range reads only about that range, and a streamed upload writes
// the hidden file while its bytes still arrive and replaces the target only
// once whole. `origin` is the served folder on disk (the connection's start
// folder) and `settle` makes files the test put there usable by the server.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "src/base/util.h"
#include "src/storage/backend.h"
#include "src/storage/http_helpers.h"
#include "support/full_disk.h"
#include "support/pattern.h"
#include "support/temp_env.h"

namespace vellora::test {

// Bytes this process read through system calls (sockets included).
inline std::uint64_t bytes_read_by_process() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

inline bool hidden_file_in(const std::filesystem::path& folder) {
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename().string().starts_with(".")) return true;
  return false;
}

constexpr std::uint64_t kStreamedFile = 64ull << 20;

// The first piece reaches `into` while the server still has most of the
// file to send: cut at the origin then, the download never brings it whole.
inline void check_download_hands_bytes_on_before_the_end(const Backend& b,
                                                         const std::filesystem::path& origin,
                                                         const std::function<void()>& settle) {
  const std::string content = pattern(kStreamedFile);
  write_file(origin / "big.bin", content);
  settle();
  std::string got;
  int calls = 0;
  backend::DownloadOptions options;
  options.into = [&](std::string& piece) -> Result<bool> {
    if (calls++ == 0) std::filesystem::resize_file(origin / "big.bin", 0);
    got += piece;
    piece.clear();
    return true;
  };
  auto fetched = backend::fetch(b, "/big.bin", "", options);
  ASSERT_GT(calls, 0) << (fetched ? "no piece handed on" : fetched.error().fmt());
  EXPECT_LT(got.size(), content.size()) << "the whole file had arrived before the first piece was handed on";
  EXPECT_EQ(got, content.substr(0, got.size()));
}

// The server going away mid-file fails the download: never a success that
// is short.
inline void check_failure_mid_file_fails_the_download(const Backend& b,
                                                      const std::filesystem::path& origin,
                                                      const std::function<void()>& settle,
                                                      const std::function<void()>& break_server) {
  write_file(origin / "big.bin", pattern(kStreamedFile));
  settle();
  int calls = 0;
  backend::DownloadOptions options;
  options.into = [&](std::string& piece) -> Result<bool> {
    if (calls++ == 0) break_server();
    piece.clear();
    return true;
  };
  auto fetched = backend::fetch(b, "/big.bin", "", options);
  EXPECT_GT(calls, 0);
  EXPECT_FALSE(fetched) << "a download cut off by the server succeeded with " << *fetched << " bytes";
}

// A local file that takes no bytes fails the download with the provider's
// own words before the system's ("FTP I/O: No space left on device").
inline void check_full_disk_keeps_the_providers_words(const Backend& b, const std::filesystem::path& origin,
                                                      const std::filesystem::path& local_dir,
                                                      const std::function<void()>& settle,
                                                      const std::string& words) {
  write_file(origin / "some.bin", pattern(100000));
  settle();
  auto fetched = backend::fetch(b, "/some.bin", full_disk_file(local_dir).string(), {});
  ASSERT_FALSE(fetched) << "a download onto a full disk succeeded";
  EXPECT_EQ(fetched.error().fmt(), words + ": " + util::os_error(ENOSPC));
  // The local disk failed, not the connection.
  EXPECT_NE(fetched.error().kind, Error::Kind::Transport);
}

// Ranges come right, into a file and in memory, and reading one near the
// end of a file does not bring the bytes before it over the connection.
inline void check_ranges_read_only_about_the_range(const Backend& b,
                                                   const std::filesystem::path& origin,
                                                   const std::filesystem::path& local_dir,
                                                   const std::function<void()>& settle) {
  ASSERT_TRUE(backend::fetches_ranges(b));
  const std::string content = pattern(kStreamedFile);
  write_file(origin / "big.bin", content);
  settle();
  struct Case {
    std::uint64_t first;
    std::uint64_t count;
  };
  const Case cases[] = {
      {0, 1000},                               // the start
      {40ull << 20, (1ull << 20) + 7},         // deep inside
      {kStreamedFile - 5, 5},                  // the last bytes
      {kStreamedFile - 100, 1000},             // running past the end: what there is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("range " + std::to_string(c.first) + "+" + std::to_string(c.count));
    const std::string expected = content.substr(c.first, c.count);
    backend::DownloadOptions options;
    options.range = backend::ByteRange{c.first, c.count};
    const std::uint64_t before = bytes_read_by_process();
    const std::string local = (local_dir / "range.bin").string();
    auto fetched = backend::fetch(b, "/big.bin", local, options);
    ASSERT_TRUE(fetched) << fetched.error().fmt();
    EXPECT_EQ(*fetched, expected.size());
    EXPECT_EQ(read_file(local), expected);
    // Read-ahead and the connection's own buffers bring some more, never
    // the 40 MiB before the range.
    EXPECT_LT(bytes_read_by_process() - before, 24ull << 20);

    std::string got;
    options.into = [&](std::string& piece) -> Result<bool> {
      got += piece;
      piece.clear();
      return true;
    };
    auto in_memory = backend::fetch(b, "/big.bin", "", options);
    ASSERT_TRUE(in_memory) << in_memory.error().fmt();
    EXPECT_EQ(got, expected);
  }
  // The connection is fit for more after ranges that ended early.
  auto listed = backend::list(b, "/");
  ASSERT_TRUE(listed) << listed.error().fmt();
}

// The hidden file exists at the origin before the body's end was handed
// over; a body that breaks off leaves the target as it was and no hidden
// file; a whole one replaces the target.
inline void check_streamed_upload_overlaps_and_replaces_only_when_whole(
    const Backend& b, const std::filesystem::path& origin, const std::function<void()>& settle) {
  ASSERT_TRUE(backend::streams_uploads(b));
  write_file(origin / "t.bin", "old content");
  settle();
  const std::string content = pattern(3u << 20, 7);
  struct Case {
    const char* name;
    bool breaks_off;
  };
  for (const Case c : {Case{"broken", true}, Case{"whole", false}}) {
    SCOPED_TRACE(c.name);
    std::size_t sent = 0;
    bool hidden_seen_before_the_end = false;
    auto read = [&](char* buf, std::size_t max) -> Result<std::size_t> {
      if (sent > 0 && sent < content.size()) hidden_seen_before_the_end |= hidden_file_in(origin);
      if (c.breaks_off && sent >= content.size() / 2)
        return std::unexpected(Error::other("the client went away", Error::Kind::Cancelled));
      const std::size_t n = std::min<std::size_t>({max, content.size() - sent, 100000});
      std::copy_n(content.data() + sent, n, buf);
      sent += n;
      return n;
    };
    auto up = backend::upload_stream(b, "/t.bin", content.size(), read);
    EXPECT_TRUE(hidden_seen_before_the_end) << "nothing reached the server before the body's end";
    EXPECT_FALSE(hidden_file_in(origin));
    if (c.breaks_off) {
      EXPECT_FALSE(up);
      EXPECT_EQ(read_file(origin / "t.bin"), "old content");
    } else {
      ASSERT_TRUE(up) << up.error().fmt();
      EXPECT_EQ(read_file(origin / "t.bin"), content);
    }
  }
}

}  // namespace vellora::test
