// Open files of the served filesystem against a recording fake storage:
// opening rules, staging, reads, seeks, writes with their limits, flushes
// and the side-file store.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/mount/davfs_file.h"
#include "support/pattern.h"
#include "unit/mount/davfs_fake.h"

namespace vellora::davfs {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::string>;
using test::DavfsTest;
using Open = dav::OpenOptions;

// Only kPut truncates, so it needs none of the old bytes. A file opened with kWrite keeps its
// contents, which have to be downloaded before the first write can change part of them.
constexpr Open kRead{.read = true};
constexpr Open kPut{.write = true, .truncate = true, .create = true};
constexpr Open kWrite{.write = true};

// Adds helpers over the fixture's drive. The record in fake includes the listings made by opening,
// so tests that count later calls first empty it with take_calls().
class DavfsFile : public DavfsTest {
 protected:
  // A failed opening is reported as a non-fatal failure and gives a null pointer, because the
  // ASSERT macros cannot be used in a function that returns a value.
  std::unique_ptr<dav::File> open(const std::string& path, Open o) {
    auto f = fs->open(path, o);
    EXPECT_TRUE(f) << path << ": " << (f ? "" : dav::to_string(f.error()));
    return f ? std::move(*f) : nullptr;
  }
  // Reads on from the current position, so a caller that wants the whole file after a read, write
  // or seek must first seek to 0. On an error it returns what came before it.
  std::string read_all(dav::File& f) {
    std::string out;
    char buf[7];  // small on purpose: many reads
    for (;;) {
      auto n = f.read(buf, sizeof buf);
      EXPECT_TRUE(n);
      if (!n || *n == 0) return out;
      out.append(buf, *n);
    }
  }
  // The cast to a reference throws std::bad_cast if the drive handed out another kind of file.
  static CloudFile& cloud(dav::File& f) { return dynamic_cast<CloudFile&>(f); }
  // True when the provider was only asked for listings.
  bool only_listings() {
    // An empty record passes too: listings are allowed here, not required.
    for (const auto& call : fake.calls())
      if (!call.starts_with("list ")) return false;
    return true;
  }
};

// Each row opens against the same small tree. Nothing is written or flushed, so the row that makes
// /dir/missing leaves no file at the provider for the rows after it.
TEST_F(DavfsFile, OpeningRules) {
  fake.add_dir("/dir");
  fake.add_file("/dir/f", "data");
  struct Case {
    const char* path;
    Open options;
    std::optional<FsError> error;
  } cases[] = {
      {"/", kRead, FsError::forbidden},
      {"/dir", kPut, FsError::forbidden},
      {"/dir/f", Open{.write = true, .create_new = true}, FsError::exists},
      {"/dir/missing", kRead, FsError::not_found},
      {"/dir/missing", kWrite, FsError::not_found},
      {"/dir/missing", Open{.write = true, .create_new = true}, std::nullopt},
      {"/dir/missing", Open{.create = true}, FsError::not_found},  // create without write
      {"/dir/f", kRead, std::nullopt},
  };
  for (const auto& c : cases) {
    auto f = fs->open(c.path, c.options);
    // A row with an error must fail with exactly that code; nullopt means the opening must
    // succeed.
    if (c.error) {
      ASSERT_FALSE(f) << c.path;
      EXPECT_EQ(f.error(), *c.error) << c.path;
    } else {
      EXPECT_TRUE(f) << c.path;
    }
  }
  // Opening never downloads.
  for (const auto& call : fake.calls()) EXPECT_FALSE(call.starts_with("download")) << call;
}

TEST_F(DavfsFile, PutOfANewFileDownloadsNothingAndUploadsOnFlush) {
  fake.add_dir("/d");
  // The announced size matches the body: "hello " has 6 bytes and "world" 5, together 11. A
  // different sum would make the flush refuse to save.
  auto f = open("/d/new.txt", Open{.write = true, .truncate = true, .create = true, .size = 11});
  ASSERT_TRUE(f);
  // Truncating makes the file dirty from the start, which is why a flush with nothing written
  // still uploads an empty file below.
  EXPECT_TRUE(cloud(*f).dirty());
  ASSERT_TRUE(f->write("hello "));
  ASSERT_TRUE(f->write("world"));
  EXPECT_EQ(f->metadata().len, 11u);
  // Puts the listing of /d in the cache, so that the check after the flush shows the flush dropped
  // it.
  ASSERT_TRUE(fs->read_dir("/d"));
  fake.take_calls();
  ASSERT_TRUE(f->flush());
  EXPECT_EQ(fake.take_calls(), (Calls{"upload /d/new.txt"}));
  EXPECT_EQ(fake.node("/d/new.txt")->content, "hello world");
  EXPECT_FALSE(cached("/d"));  // the next listing shows the new size
  ASSERT_TRUE(f->flush());     // clean: nothing more is sent
  EXPECT_TRUE(fake.calls().empty());
  // The temporary copy lives as long as the open file, so it is only gone once the handle is
  // destroyed.
  f.reset();
  EXPECT_EQ(temp_files_left(), 0u);

  // With nothing written the flush still saves an empty file.
  auto empty = open("/d/empty", kPut);
  ASSERT_TRUE(empty->flush());
  ASSERT_TRUE(fake.node("/d/empty"));
  EXPECT_EQ(fake.node("/d/empty")->content, "");
}

// The two rows miss the announced length from either side: 6 bytes where 10 were announced, and 21
// where 3 were.
TEST_F(DavfsFile, AnnouncedLengthThatDiffersFromTheBodyIsNotSaved) {
  fake.add_file("/f", "old contents");
  struct Case {
    std::uint64_t announced;
    std::string body;
  } cases[] = {{10, "123456"}, {3, "longer than announced"}};
  for (const auto& c : cases) {
    auto f = open("/f", Open{.write = true, .truncate = true, .create = true, .size = c.announced});
    ASSERT_TRUE(f->write(c.body));
    // Only the flush is captured, so the comparison covers its whole log output and a second
    // message would fail it.
    testing::internal::CaptureStderr();
    auto r = f->flush();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "vellora drive: /f: upload ended early (" + std::to_string(c.body.size()) +
                  " bytes), not saved\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), FsError::general_failure);
    // The refusal keeps the file dirty, as any failed flush does, and dropping the handle
    // afterwards must not upload the partial body.
    EXPECT_TRUE(cloud(*f).dirty());
    EXPECT_EQ(fake.node("/f")->content, "old contents");
    f.reset();
    EXPECT_EQ(temp_files_left(), 0u);
  }
  for (const auto& call : fake.calls()) EXPECT_FALSE(call.starts_with("upload")) << call;
}

// Opening for writing without truncation neither stages nor dirties the file. The copy is made by
// the first read or write, so a flush before that has nothing to send.
TEST_F(DavfsFile, CleanFlushTouchesNothing) {
  fake.add_file("/f", "x");
  auto f = open("/f", kWrite);
  fake.take_calls();
  ASSERT_TRUE(f->flush());
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_FALSE(cloud(*f).staged());
}

// The file has 95 bytes. A read of 100 from position 90 gives the 5 that remain and moves to 95;
// from there reads give 0 bytes, which is the end and not an error.
TEST_F(DavfsFile, ReadsStageOnceAndStopAtTheEnd) {
  std::string content(95, 'a');
  content[90] = 'Z';
  fake.add_file("/f", content);
  auto f = open("/f", kRead);
  EXPECT_EQ(f->metadata().len, 95u);  // before staging: the length found at opening
  fake.take_calls();
  ASSERT_EQ(f->seek(dav::SeekFrom::start, 90), 90u);
  char buf[100];
  auto n = f->read(buf, 100);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(buf[0], 'Z');
  EXPECT_EQ(cloud(*f).position(), 95u);
  EXPECT_EQ(f->read(buf, 100), 0u);
  EXPECT_EQ(cloud(*f).position(), 95u);
  // A seek past the end is allowed. Reading there gives 0 bytes and leaves the position at 500
  // instead of pulling it back to the end.
  ASSERT_TRUE(f->seek(dav::SeekFrom::start, 500));
  EXPECT_EQ(f->read(buf, 100), 0u);
  EXPECT_EQ(cloud(*f).position(), 500u);
  ASSERT_TRUE(f->seek(dav::SeekFrom::start, 0));
  EXPECT_EQ(read_all(*f), content);
  // All the reads and seeks above are served by one staged copy.
  EXPECT_EQ(fake.take_calls(), (Calls{"download /f"}));
}

TEST_F(DavfsFile, SeekRules) {
  fake.add_file("/empty", "");
  fake.add_file("/ten", "0123456789");
  auto e = open("/empty", kWrite);
  // Each of the three origins would lead to a position below 0 in an empty file. All are refused,
  // and the position stays where it was.
  EXPECT_EQ(e->seek(dav::SeekFrom::end, -1).error(), FsError::general_failure);
  EXPECT_EQ(e->seek(dav::SeekFrom::current, -1).error(), FsError::general_failure);
  EXPECT_EQ(e->seek(dav::SeekFrom::start, -1).error(), FsError::general_failure);
  EXPECT_EQ(cloud(*e).position(), 0u);

  auto t = open("/ten", kWrite);
  // In the ten-byte file, 3 back from the end is 7, and 2 on from there is 9.
  EXPECT_EQ(t->seek(dav::SeekFrom::end, -3), 7u);
  EXPECT_EQ(t->seek(dav::SeekFrom::current, 2), 9u);
  ASSERT_EQ(t->seek(dav::SeekFrom::start, 10000), 10000u);
  ASSERT_TRUE(t->write("abcde"));
  EXPECT_EQ(t->metadata().len, 10005u);
  ASSERT_TRUE(t->flush());
  // The gap between the old end and the write is filled with zeros: 10 old bytes, 9990 zeros up to
  // 10000, then the 5 written ones make 10005.
  std::string want = "0123456789" + std::string(9990, '\0') + "abcde";
  EXPECT_EQ(fake.node("/ten")->content, want);
}

// The limit applies to the gap between the end of the file and the write position, not to the size
// of the write: 1,073,741,824 bytes are accepted and one more is refused.
TEST_F(DavfsFile, WriteGapLimit) {
  fake.add_file("/f", "0123456789");
  auto f = open("/f", kWrite);
  ASSERT_TRUE(f->seek(dav::SeekFrom::start, 10 + 1'073'741'825));
  EXPECT_EQ(f->write("x").error(), FsError::too_large);
  // A refused write must leave no trace: the file is neither dirty nor longer, so the next seek
  // still measures its gap from 10.
  EXPECT_FALSE(cloud(*f).dirty());
  EXPECT_EQ(f->metadata().len, 10u);
  ASSERT_TRUE(f->seek(dav::SeekFrom::start, 10 + 1'073'741'824));
  EXPECT_TRUE(f->write("x"));
  EXPECT_EQ(f->metadata().len, 10u + 1'073'741'825u);
  // An end past 2^64 - 1 is too large as well.
  ASSERT_TRUE(f->seek(dav::SeekFrom::start, std::numeric_limits<std::int64_t>::max()));
  // Twice 2^63 - 1 brings the position to 2^64 - 2. Two more bytes would end at 2^64, which no
  // longer fits in 64 bits, so the sum must be checked before it wraps to a small number.
  ASSERT_TRUE(f->seek(dav::SeekFrom::current, std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(f->write("xx").error(), FsError::too_large);
}

// The limit of 4,194,304 bytes is on the end of the file and includes that value. Seeking to one
// byte before the end under test and writing a single byte hits it exactly without a large buffer.
TEST_F(DavfsFile, SideFileSizeLimit) {
  struct Case {
    std::uint64_t end;
    bool ok;
  } cases[] = {{4'194'304, true}, {4'194'305, false}};
  for (const auto& c : cases) {
    auto f = open("/d/._big", kPut);
    ASSERT_TRUE(f->seek(dav::SeekFrom::start, static_cast<std::int64_t>(c.end - 1)));
    auto w = f->write("x");
    EXPECT_EQ(w.has_value(), c.ok) << c.end;
    if (!w) {
      EXPECT_EQ(w.error(), FsError::too_large);
    }
    EXPECT_EQ(f->metadata().len, c.ok ? c.end : 0u);
    ASSERT_TRUE(f->flush());
    // The refused write leaves an empty file that still flushes. Its 0 also shows that the second
    // opening replaced the 4,194,304 bytes which the first round stored under the same name.
    EXPECT_EQ(side_file("/d/._big")->size(), c.ok ? c.end : 0u);
  }
  EXPECT_TRUE(only_listings());  // side-files never reach the provider
}

// A write of no bytes counts as a write: it downloads the contents and leaves the file to be
// uploaded, unlike a flush without any write.
TEST_F(DavfsFile, ZeroByteWritesStageAndDirty) {
  fake.add_file("/f", "abc");
  auto f = open("/f", kWrite);
  ASSERT_TRUE(f->write(""));
  EXPECT_TRUE(cloud(*f).staged());
  EXPECT_TRUE(cloud(*f).dirty());
  EXPECT_EQ(fake.take_calls(), (Calls{"list /", "download /f"}));
}

// From position 8 in a 3-byte file an empty write adds 5 zeros, and the flush sends all 8 bytes.
TEST_F(DavfsFile, ZeroByteWritePastTheEndMakesTheFileThatLong) {
  fake.add_file("/f", "abc");
  auto f = open("/f", kWrite);
  ASSERT_TRUE(f->seek(dav::SeekFrom::start, 8));
  ASSERT_TRUE(f->write(""));
  EXPECT_EQ(f->metadata().len, 8u);
  ASSERT_TRUE(f->seek(dav::SeekFrom::start, 0));
  // The length is given because a string made from the literal alone would stop at its first zero
  // byte.
  EXPECT_EQ(read_all(*f), std::string("abc\0\0\0\0\0", 8));
  ASSERT_TRUE(f->flush());
  EXPECT_EQ(fake.node("/f")->content, std::string("abc\0\0\0\0\0", 8));

  // Side-files kept in the local store follow the same rule: an empty write at 4 stores four
  // zeros.
  auto side = open("/._s", kPut);
  ASSERT_TRUE(side->seek(dav::SeekFrom::start, 4));
  ASSERT_TRUE(side->write(""));
  ASSERT_TRUE(side->flush());
  EXPECT_EQ(side_file("/._s"), std::string(4, '\0'));
}

// An append has to start at the end of the contents, so the download happens at opening and not at
// the first write, and the position is already 1000.
TEST_F(DavfsFile, AppendDownloadsAtOpening) {
  fake.add_file("/log", std::string(1000, 'l'));
  auto f = open("/log", Open{.write = true, .append = true});
  EXPECT_EQ(cloud(*f).position(), 1000u);
  EXPECT_EQ(fake.take_calls(), (Calls{"list /", "download /log"}));
  ASSERT_TRUE(f->write("+"));
  ASSERT_TRUE(f->flush());
  EXPECT_EQ(fake.node("/log")->content, std::string(1000, 'l') + "+");
}

// A side-file name alone does not decide where the file lives. The first row exists only at the
// provider; the second exists in both places with different contents, so the bytes read show which
// copy was used.
TEST_F(DavfsFile, SideFileNamesOnlyTheProviderHasAreReadAndWrittenThere) {
  fake.add_dir("/d");
  fake.add_file("/d/._photo.jpg", "resource fork bytes");
  fake.add_file("/d/.DS_Store", "provider bytes");
  put_side_file("/d/.DS_Store", "kept");
  struct Case {
    const char* path;
    std::string content;
    FileStore store;
  } cases[] = {
      // Listed at the provider's length, read from the provider.
      {"/d/._photo.jpg", "resource fork bytes", FileStore::Cloud},
      // The store's own copy wins over the provider's.
      {"/d/.DS_Store", "kept", FileStore::Local},
  };
  for (const auto& c : cases) {
    // Clears the record for each row, so that a download made for one row is not counted for the
    // next.
    fake.take_calls();
    // The length looked up must come from the same copy as the bytes: for .DS_Store that is the 4
    // bytes of "kept", not the 14 at the provider.
    EXPECT_EQ(fs->metadata(c.path)->len, c.content.size()) << c.path;
    auto f = open(c.path, kRead);
    ASSERT_TRUE(f) << c.path;
    EXPECT_EQ(cloud(*f).store(), c.store) << c.path;
    EXPECT_EQ(read_all(*f), c.content) << c.path;
    const bool downloaded = std::ranges::any_of(fake.calls(), [](const std::string& call) {
      return call.starts_with("download");
    });
    EXPECT_EQ(downloaded, c.store == FileStore::Cloud) << c.path;
  }
  // A change to the provider's file goes to the provider, not into the store.
  auto w = open("/d/._photo.jpg", kPut);
  ASSERT_TRUE(w->write("new fork"));
  ASSERT_TRUE(w->flush());
  EXPECT_EQ(fake.node("/d/._photo.jpg")->content, "new fork");
  EXPECT_FALSE(side_file("/d/._photo.jpg"));
}

// Writing changes the reported length at once, while the time stays the one given at opening for
// as long as nothing is flushed.
TEST_F(DavfsFile, MetadataReflectsWritesButNotTheirTime) {
  auto f = open("/fresh", kPut);
  auto opened = f->metadata().modified;
  ASSERT_TRUE(opened);
  ASSERT_TRUE(f->write(std::string(20, 'x')));
  auto m = f->metadata();
  EXPECT_EQ(m.len, 20u);
  EXPECT_EQ(m.modified, opened);
  EXPECT_FALSE(m.is_dir);
}

// Eight files of 4,000,000 bytes fit in the budget of 33,554,432. Saving 4,194,304 more makes
// 36,194,304, so at least one must go; without the oldest the total is 32,194,304.
TEST_F(DavfsFile, SavingSideFilesTrimsTheStoreToTheMemoryLimit) {
  limit_mb = 512;  // budget 32 MiB
  // All the old files date from about an hour ago, one second apart, so ._0 is the oldest and the
  // file saved now is the newest.
  auto base = std::chrono::system_clock::now() - 1h;
  for (int i = 0; i < 8; ++i)
    put_side_file("/old/._" + std::to_string(i), std::string(4'000'000, 'o'), base + std::chrono::seconds(i));
  auto f = open("/new/.DS_Store", kPut);
  ASSERT_TRUE(f->write(std::string(4'194'304, 'n')));
  ASSERT_TRUE(f->flush());
  std::uint64_t total = 0;
  {
    // The store is shared state guarded by side_mutex, so the sum is taken under the lock. The
    // braces release it before side_file() below takes the same mutex.
    std::lock_guard lock(fs->state().side_mutex);
    for (const auto& [p, s] : fs->state().side_files) total += s.content.size();
  }
  EXPECT_LE(total, 33'554'432u);
  EXPECT_FALSE(side_file("/old/._0"));  // the oldest went
  EXPECT_TRUE(side_file("/old/._7"));
  EXPECT_TRUE(side_file("/new/.DS_Store"));  // the one just saved stays
  EXPECT_TRUE(only_listings());
}

TEST_F(DavfsFile, FailedDownloadLeavesNothingAndIsTriedAgain) {
  fake.add_file("/f", "content");
  auto f = open("/f", kRead);
  // The failure is set after opening, which needs the listing only, and its text must match the
  // recorded call exactly.
  fake.fail("download /f", Error::webdav(404, ""));
  char buf[16];
  EXPECT_EQ(f->read(buf, sizeof buf).error(), FsError::not_found);
  // The failed attempt must not count as staged. Otherwise the next read would serve an empty or
  // partial copy instead of downloading again.
  EXPECT_FALSE(cloud(*f).staged());
  EXPECT_EQ(temp_files_left(), 0u);
  fake.clear_failures();
  fake.take_calls();
  EXPECT_EQ(read_all(*f), "content");
  EXPECT_EQ(fake.take_calls(), (Calls{"download /f"}));
}

// The provider's 403 comes out as forbidden. The written bytes stay in the open file, so the
// second flush saves them without another write.
TEST_F(DavfsFile, FailedUploadStaysDirtyAndTriesAgain) {
  auto f = open("/f", kPut);
  ASSERT_TRUE(f->write("abc"));
  fake.fail("upload /f", Error::webdav(403, ""));
  EXPECT_EQ(f->flush().error(), FsError::forbidden);
  EXPECT_TRUE(cloud(*f).dirty());
  fake.clear_failures();
  ASSERT_TRUE(f->flush());
  EXPECT_EQ(fake.node("/f")->content, "abc");
  EXPECT_FALSE(cloud(*f).dirty());
}

// Each handle downloads its own copy at its first write. b has staged "base" before a is flushed,
// so its two bytes give "BBse" and not "BBAA".
TEST_F(DavfsFile, TwoOpenFilesOfOnePathHaveTheirOwnCopies) {
  fake.add_file("/f", "base");
  auto a = open("/f", kWrite);
  auto b = open("/f", kWrite);
  ASSERT_TRUE(a->write("AAAA"));
  ASSERT_TRUE(b->write("BB"));
  ASSERT_TRUE(a->flush());
  ASSERT_TRUE(b->flush());
  EXPECT_EQ(fake.node("/f")->content, "BBse");  // the last flush decides
}

// A large fresh file, where the provider takes a stream, is uploaded while
// it is written; a write out of order gives the stream up and the flush
// uploads the whole file; a file dropped unflushed never reaches the provider.
TEST_F(DavfsFile, LargePutIsUploadedWhileWritten) {
  fake.shared()->streams_uploads = true;
  // The smallest size that is streamed. The loops below write whole pieces of 1 MiB, so they reach
  // the announced length only because this size is a multiple of that.
  const std::uint64_t size = kStreamedUploadMin;
  const std::string piece(1u << 20, 'p');
  auto streamed = [&] {
    std::lock_guard lock(fake.shared()->mutex);
    return fake.shared()->streamed;
  };
  Open put = kPut;
  put.size = size;
  {
    auto f = open("/big", put);
    ASSERT_TRUE(f->write(piece));
    // The provider takes the first bytes before the rest is written.
    auto until = std::chrono::steady_clock::now() + 30s;
    // The upload runs alongside the writer, so its progress has to be polled. The deadline turns a
    // stream that never starts into a failed check instead of an endless wait.
    while (streamed() < piece.size() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(streamed(), piece.size());
    for (std::uint64_t at = piece.size(); at < size; at += piece.size()) ASSERT_TRUE(f->write(piece));
    ASSERT_TRUE(f->flush());
  }
  // The flush only completes the stream. There is no second "upload /big", which would mean the
  // bytes were sent twice.
  EXPECT_EQ(fake.take_calls(), (Calls{"list /", "upload_stream /big"}));
  EXPECT_EQ(fake.node("/big")->content, std::string(size, 'p'));

  {
    auto f = open("/again", put);
    ASSERT_TRUE(f->write(piece));
    ASSERT_TRUE(f->seek(dav::SeekFrom::start, 0));
    // The first piece may already have gone to the provider, so its first byte can no longer be
    // changed in the stream.
    ASSERT_TRUE(f->write("q"));  // out of order
    // Returns to the end of the first piece, so the remaining pieces land where they belong and
    // the file still has the announced length.
    ASSERT_TRUE(f->seek(dav::SeekFrom::start, static_cast<std::int64_t>(piece.size())));
    for (std::uint64_t at = piece.size(); at < size; at += piece.size()) ASSERT_TRUE(f->write(piece));
    ASSERT_TRUE(f->flush());
  }
  // The abandoned stream stays in the record, followed by the upload of the whole file. The fake
  // stores a stream only after its last announced byte, so the stored contents come from the
  // second call.
  EXPECT_EQ(fake.take_calls(), (Calls{"list /", "upload_stream /again", "upload /again"}));
  EXPECT_EQ(fake.node("/again")->content, "q" + std::string(size - 1, 'p'));

  {
    auto f = open("/cut", put);
    ASSERT_TRUE(f->write(piece));
  }  // the client went away: no flush
  EXPECT_FALSE(fake.node("/cut"));
  EXPECT_EQ(temp_files_left(), 0u);
}

// A file that changed at the provider since it was listed is never passed
// off as the listed one: its last read fails, and the next lookup lists again.
TEST_F(DavfsFile, FileThatChangedSinceItsListingEndsTheReadAndIsLookedUpAgain) {
  fake.add_file("/f", "abc");
  // Caches a listing with 3 bytes. The file then grows to 6 behind the drive's back, and the
  // opening below still goes by the cached length.
  ASSERT_TRUE(fs->metadata("/f"));
  fake.add_file("/f", "abcdef");
  auto f = open("/f", kRead);
  EXPECT_EQ(f->metadata().len, 3u);
  char buf[16];
  testing::internal::CaptureStderr();
  auto n = f->read(buf, sizeof buf);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("not the 3 announced"), std::string::npos);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), FsError::general_failure);
  EXPECT_EQ(fs->metadata("/f")->len, 6u);
}

TEST_F(DavfsFile, AWholeReadPassesThroughEvenWhenTheReaderFallsBehind) {
  // More than the memory window: the reader waits until every byte came,
  // so most of them wait in the spill file.
  const std::string content = test::pattern(kPassWindow * 2 + 12345);
  fake.add_file("/big", content);
  std::mutex m;
  std::condition_variable cv;
  bool all_came = false;
  // The fake calls this after each piece, with the bytes so far; the total is reached once, at the
  // last piece. The hook refers to locals of this test.
  fake.shared()->piece_hook = [&](std::uint64_t written) -> std::optional<Error> {
    if (written == content.size()) {
      std::lock_guard lock(m);
      all_came = true;
      cv.notify_all();
    }
    return std::nullopt;
  };
  auto f = open("/big", kRead);
  fake.take_calls();
  std::string got(1, '\0');
  // The first read starts the download. Waiting for all_came before it would never end.
  ASSERT_EQ(f->read(got.data(), 1), 1u);
  {
    std::unique_lock lock(m);
    // The predicate is checked under the lock before sleeping, so a download that finished before
    // this line is not missed.
    cv.wait(lock, [&] { return all_came; });
  }
  // The rest, partly as spans (memory or spill file) and partly as reads.
  bool spilled = false;
  for (int turn = 0;; ++turn) {
    // Spans and plain reads take turns on one position, so a form that failed to advance it would
    // repeat or skip bytes in got.
    if (turn % 2 == 0) {
      auto span = f->read_span(300000);
      ASSERT_TRUE(span && *span);
      if ((*span)->count == 0) break;
      // A span with a count but no bytes in memory points into a file instead: its data lies at
      // offset in fd.
      if ((*span)->bytes.empty()) {
        spilled = true;
        std::string piece((*span)->count, '\0');
        // pread takes its own offset and leaves the descriptor's alone, so reading the span here
        // cannot disturb whoever else uses that descriptor.
        ASSERT_EQ(::pread((*span)->fd, piece.data(), piece.size(), static_cast<off_t>((*span)->offset)),
                  static_cast<ssize_t>(piece.size()));
        got += piece;
      } else {
        got += (*span)->bytes;
      }
    } else {
      char buf[70000];
      auto n = f->read(buf, sizeof buf);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      got.append(buf, *n);
    }
  }
  EXPECT_TRUE(spilled);
  // Compared inside EXPECT_TRUE so that a mismatch prints the length and not the whole contents.
  EXPECT_TRUE(got == content) << got.size() << " bytes";
  EXPECT_EQ(fake.take_calls(), (Calls{"download /big"}));
  fake.shared()->piece_hook = nullptr;
}

// Reading in order is served from the running download. A seek back to 1000 after 2 MiB leaves
// that order, so the file is downloaded again as a whole, which is the second call without a
// range.
TEST_F(DavfsFile, AReadElsewhereDuringAPassStagesTheFile) {
  const std::string content = test::pattern(3u << 20);
  fake.add_file("/big", content);
  auto f = open("/big", kRead);
  fake.take_calls();
  std::string head(2u << 20, '\0');
  std::size_t have = 0;
  // A read may give fewer bytes than asked for while the download runs, so the head is gathered in
  // a loop.
  while (have < head.size()) {
    auto n = f->read(head.data() + have, head.size() - have);
    ASSERT_TRUE(n && *n > 0);
    have += *n;
  }
  EXPECT_EQ(head, content.substr(0, head.size()));
  ASSERT_EQ(f->seek(dav::SeekFrom::start, 1000), 1000u);
  char buf[5000];
  auto n = f->read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), content.substr(1000, *n));
  EXPECT_EQ(fake.take_calls(), (Calls{"download /big", "download /big"}));
}

// The listing says 2,097,152 bytes. One row delivers 1000 more and the other 1000 fewer, which is
// 2,096,152; either way the read must end in an error and not in a normal end of file.
TEST_F(DavfsFile, APassOfAFileThatChangedSinceItsListingFailsAtItsEnd) {
  const std::uint64_t listed = 2u << 20;
  struct Case {
    std::uint64_t now;
    const char* logged;
  } cases[] = {
      {listed + 1000, "more bytes than the 2097152 announced"},
      {listed - 1000, "ended at 2096152 bytes, not the 2097152 announced"},
  };
  for (const auto& c : cases) {
    const std::string path = "/f" + std::to_string(c.now);
    fake.add_file(path, test::pattern(listed));
    fs->invalidate(path);  // the root's listing from the case before
    ASSERT_TRUE(fs->metadata(path));
    // Replaced only after the lookup above cached the old length, which the opening then
    // announces.
    fake.add_file(path, test::pattern(c.now));
    auto f = open(path, kRead);
    testing::internal::CaptureStderr();
    std::optional<FsError> failure;
    std::uint64_t read = 0;
    char buf[65536];
    for (;;) {
      auto n = f->read(buf, sizeof buf);
      if (!n) {
        failure = n.error();
        break;
      }
      if (*n == 0) break;
      read += *n;
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(failure, FsError::general_failure) << c.now;
    // Holding back the last bytes is what lets the reader notice: had all the announced bytes gone
    // out, the error would come after a seemingly complete file.
    EXPECT_LT(read, listed) << c.now;  // the last bytes never went out
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    // The failure also drops the stale listing, so this lookup sees the new length.
    EXPECT_EQ(fs->metadata(path)->len, c.now);
  }
}

// A plain GET's download begins before the lookup. A file replaced by one
// of the same size in between is told apart by the download's own
// Last-Modified: it is downloaded again, so its new bytes go out under its
// new tag. An unchanged file is downloaded once, also when its answer tells
// no time or a time to the second only.
TEST_F(DavfsFile, AFileReplacedDuringAnEarlyGetIsDownloadedAgain) {
  // Lookups then go through stat, which is where the hook below can replace the file.
  fake.shared()->stats_items = true;
  const std::uint64_t len = 2u << 20;
  struct Case {
    const char* what;
    std::optional<std::string> first, second;  // the times of the two versions
    bool replaced;
    std::size_t downloads;
  } cases[] = {
      {"replaced", "2024-01-02T03:04:05Z", "2024-01-02T03:09:00Z", true, 2},
      {"unchanged", "2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z", false, 1},
      {"listed with a fraction of a second the answer's date drops", "2024-01-02T03:04:05.600Z",
       "2024-01-02T03:04:05.600Z", false, 1},
      {"no time told", std::nullopt, std::nullopt, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The row's index gives each case its own path, so nothing cached for one case reaches the
    // next.
    const std::string path = "/f" + std::to_string(&c - cases);
    fake.add_file(path, std::string(len, 'a'), c.first);
    std::mutex m;
    std::condition_variable cv;
    bool fetching = false, swapped = false;
    // Runs after the fake has copied the contents for this download, so a replacement made from
    // now on cannot change the bytes it delivers.
    fake.shared()->fetch_hook = [&](std::string_view) {
      std::lock_guard lock(m);
      fetching = true;
      cv.notify_all();
    };
    // The lookup begins once the download has taken the old bytes, and finds
    // the new version.
    fake.shared()->stat_hook = [&](std::string_view) {
      std::unique_lock lock(m);
      // Holds the lookup back until the download has its bytes, which makes the order certain. The
      // time limit ends the wait if no download begins.
      ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return fetching; })) << "no download began";
      // Only the first lookup swaps the file; later ones find it unchanged, so a single further
      // download settles it.
      if (std::exchange(swapped, true)) return;
      // add_file takes the fake's own mutex, which works here because the fake calls this hook
      // without holding it.
      if (c.replaced) fake.add_file(path, std::string(len, 'b'), c.second);
    };
    fake.take_calls();
    {
      auto opened = fs->open_read(path);
      ASSERT_TRUE(opened);
      ASSERT_TRUE(opened->file);
      const std::string bytes(len, c.replaced ? 'b' : 'a');
      const auto when = c.second ? util::parse_rfc3339(*c.second) : std::nullopt;
      // Both versions have the same length, so only the time sets their tags apart. The tag must
      // belong to the bytes checked on the next line.
      EXPECT_EQ(opened->meta.etag, dav::make_etag(len, when, false));
      EXPECT_TRUE(read_all(*opened->file) == bytes);
    }
    const auto calls = fake.take_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "download " + path), c.downloads);
    // Both hooks refer to locals of this round. They are removed after the open file is gone and
    // before those locals end.
    fake.shared()->fetch_hook = nullptr;
    fake.shared()->stat_hook = nullptr;
  }
}

// A file that changes again while it is downloaded again is begun again
// until the download and the lookup agree; one that keeps changing fails
// after a bounded number of downloads, never serving one version's bytes
// under another's tag.
TEST_F(DavfsFile, AnEarlyGetBeginsAgainUntilTheFileHoldsStill) {
  fake.shared()->stats_items = true;
  const std::uint64_t len = 2u << 20;
  // Gives each version its own minute, and version_bytes its own letter. Both wrap, at 60 and 26,
  // but versions that follow one another always differ in time and bytes while the length stays
  // the same.
  auto version_time = [](int v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "2024-01-02T03:%02d:00Z", v % 60);
    return std::string(buf);
  };
  auto version_bytes = [&](int v) { return std::string(len, static_cast<char>('a' + v % 26)); };
  struct Case {
    const char* what;
    // The first row settles within the allowed restarts; the second is meant to outlast them.
    int changes;  // how many lookups find a newer version
  } cases[] = {{"changed twice", 2}, {"changed at every lookup", 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = "/moving" + std::to_string(&c - cases);
    fake.add_file(path, version_bytes(0), version_time(0));
    std::mutex m;
    std::condition_variable cv;
    int fetched = 0, looked = 0, version = 0;
    fake.shared()->fetch_hook = [&](std::string_view) {
      std::lock_guard lock(m);
      ++fetched;
      cv.notify_all();
    };
    // Each lookup begins once its download has taken the bytes, and may find
    // a newer version.
    fake.shared()->stat_hook = [&](std::string_view) {
      std::unique_lock lock(m);
      // Pairs each lookup with its own download: the second one, with looked at 1, waits until
      // fetched is 2. A plain flag would let it pass on the first download.
      ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return fetched > looked; })) << "no download began";
      ++looked;
      if (version < c.changes) {
        ++version;
        fake.add_file(path, version_bytes(version), version_time(version));
      }
    };
    fake.take_calls();
    testing::internal::CaptureStderr();
    {
      auto opened = fs->open_read(path);
      // Taken straight after the opening, so the capture ends in both branches and holds only what
      // the opening logged.
      const std::string err = testing::internal::GetCapturedStderr();
      if (c.changes < kEarlyGetRestarts) {
        ASSERT_TRUE(opened);
        ASSERT_TRUE(opened->file);
        // With two changes the downloads take versions 0, 1 and 2, and the third lookup finds
        // version 2 unchanged. Tag and bytes must both be those of version 2.
        EXPECT_EQ(opened->meta.etag, dav::make_etag(len, util::parse_rfc3339(version_time(c.changes)), false));
        EXPECT_TRUE(read_all(*opened->file) == version_bytes(c.changes));
      } else {
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), FsError::general_failure);
        EXPECT_EQ(err, "vellora drive: " + path + ": the file changed during each of " +
                           std::to_string(kEarlyGetRestarts + 1) + " downloads; not served\n");
      }
    }
    const auto calls = fake.take_calls();
    // One first download plus one for each restart: 3 for two changes, and kEarlyGetRestarts + 1
    // for the file that never holds still.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "download " + path),
              std::min(c.changes, kEarlyGetRestarts) + 1);
    fake.shared()->fetch_hook = nullptr;
    fake.shared()->stat_hook = nullptr;
  }
}

// The two paths differ only in the "._" prefix, which for a new file decides between the local
// store and the provider.
TEST_F(DavfsFile, DebugTextNamesPathAndStore) {
  auto f = open("/x/._y", kPut);
  EXPECT_EQ(cloud(*f).debug(), "CloudFile { path: \"/x/._y\", store: Local }");
  auto g = open("/x/y", kPut);
  EXPECT_EQ(cloud(*g).debug(), "CloudFile { path: \"/x/y\", store: Cloud }");
}

// The parent folder does not exist, so the file cannot be created.
TEST(DavfsTempFile, OpenFailureIsLoggedAndMapped) {
  testing::internal::CaptureStderr();
  auto t = open_temp_file("/nonexistent-folder-for-vellora/x", 0);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), FsError::general_failure);
  EXPECT_TRUE(err.starts_with("vellora drive: temporary file: ")) << err;
  // A full disk has its own error code, apart from the general failure above, so a client can tell
  // lack of space from other trouble.
  EXPECT_EQ(temp_file_failure(ENOSPC, "disk full"), FsError::insufficient_storage);
}

}  // namespace
}  // namespace vellora::davfs
