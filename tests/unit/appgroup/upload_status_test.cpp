// What each drive still has to upload, as the host publishes it and the
// window reads it: the file's form (and the earlier one of counts alone),
// believed only while a host holds its lock (a killed host's last counts are
// not), nothing known while a host runs and the file cannot be read, and the
// publisher writing on each change and "{}" once stopped. Another process (Debian's Python
// taking the same record lock) plays the running host.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "src/appgroup/host_lock.h"
#include "src/appgroup/upload_status.h"
#include "support/child_process.h"
#include "support/lock_holder.h"
#include "support/temp_env.h"

namespace vellora::appgroup {
namespace {

using namespace std::chrono_literals;

DriveUploads pending(std::size_t n) { return {.pending = n}; }

TEST(UploadStatus, TheFileIsAnObjectOfDrivesUploads) {
  struct Case {
    PendingUploads uploads;
    std::string text;
  } cases[] = {
      {{}, "{}"},
      {{{"c1", pending(3)}}, R"({"c1":{"pending":3,"open":0,"failed":0,"open_names":[]}})"},
      {{{"c1", {.pending = 3, .open = 2, .failed = 1, .open_names = {"logs/a \"b\".log", "c.log"}}},
        {"c\"2", pending(1)}},
       R"({"c\"2":{"pending":1,"open":0,"failed":0,"open_names":[]},)"
       R"("c1":{"pending":3,"open":2,"failed":1,"open_names":["logs/a \"b\".log","c.log"]}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_pending_uploads(c.uploads), c.text);
    EXPECT_EQ(parse_pending_uploads(c.text), c.uploads) << c.text;
  }
  // A drive with nothing pending is left out both ways.
  EXPECT_EQ(render_pending_uploads({{"c1", pending(0)}, {"c2", pending(2)}}),
            R"({"c2":{"pending":2,"open":0,"failed":0,"open_names":[]}})");
  EXPECT_EQ(parse_pending_uploads(R"({"c1":{"pending":0},"c2":{"pending":2}})"), (PendingUploads{{"c2", pending(2)}}));
  // What earlier hosts wrote: a count per drive.
  EXPECT_EQ(parse_pending_uploads(R"({"c1":0,"c2":2})"), (PendingUploads{{"c2", pending(2)}}));
  // The page's form of a read that knows nothing.
  EXPECT_EQ(render_pending_uploads(std::optional<PendingUploads>()), "null");
  for (const char* bad : {"", "[]", "null", R"({"c1":-1})", R"({"c1":"3"})", R"({"c1":1.5})", "{",
                          R"({"c1":{"open":1}})", R"({"c1":{"pending":"2"}})", R"({"c1":{"pending":2,"failed":-1}})"})
    EXPECT_FALSE(parse_pending_uploads(bad)) << bad;
}

TEST(UploadStatus, BelievedOnlyWhileAHostRunsAndNotKnownWhenItsFileCannotBeRead) {
  test::IsolatedHome home;
  ASSERT_TRUE(write_pending_uploads({{"c1", pending(2)}}));
  EXPECT_EQ(test::file_mode(upload_status_path()), 0600u);
  // No host: what a killed one left says nothing.
  EXPECT_EQ(read_pending_uploads(), PendingUploads{});
  test::ChildProcess host;
  auto held = test::hold_host_lock(host, home.dir / "host.log");
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(read_pending_uploads(), (PendingUploads{{"c1", pending(2)}}));
  // Not written yet: nothing pending.
  std::filesystem::remove(upload_status_path());
  EXPECT_EQ(read_pending_uploads(), PendingUploads{});
  // Garbage, a file far larger than any report, a pipe (which must not
  // block the reader) and a folder: not known, so Quit still asks.
  test::write_file(upload_status_path(), "not json");
  EXPECT_EQ(read_pending_uploads(), std::nullopt);
  test::write_file(upload_status_path(),
                   R"({"c1":{"pending":1,"open_names":[")" + std::string(kUploadStatusMaxBytes, 'x') + R"("]}})");
  EXPECT_EQ(read_pending_uploads(), std::nullopt);
  std::filesystem::remove(upload_status_path());
  ASSERT_EQ(::mkfifo(upload_status_path().c_str(), 0600), 0);
  EXPECT_EQ(read_pending_uploads(), std::nullopt);
  std::filesystem::remove(upload_status_path());
  std::filesystem::create_directory(upload_status_path());
  EXPECT_EQ(read_pending_uploads(), std::nullopt);
  host.stop();
  // The host gone, its leftovers say nothing.
  EXPECT_EQ(read_pending_uploads(), PendingUploads{});
}

// The counts the host would report, and what the publisher wrote.
struct Board {
  std::mutex mu;
  std::condition_variable changed;
  PendingUploads now;
  std::vector<PendingUploads> written;

  void set(PendingUploads c) {
    std::lock_guard lock(mu);
    now = std::move(c);
  }
  // Waits (bounded) until `n` writes were made.
  bool wait_writes(std::size_t n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 30s, [&] { return written.size() >= n; });
  }
};

TEST(UploadStatus, ThePublisherWritesEachChangeOnceAndEmptyAtStop) {
  Board board;
  board.set({{"c1", pending(2)}});
  UploadStatusPublisher publisher({
      .counts = [&] {
        std::lock_guard lock(board.mu);
        return board.now;
      },
      .write = [&](const PendingUploads& c) -> Status {
        std::lock_guard lock(board.mu);
        board.written.push_back(c);
        board.changed.notify_all();
        return {};
      },
      .interval = 1ms,
  });
  ASSERT_TRUE(board.wait_writes(1));
  board.set({{"c1", pending(1)}, {"c2", pending(0)}});
  ASSERT_TRUE(board.wait_writes(2));
  board.set({});
  ASSERT_TRUE(board.wait_writes(3));
  publisher.stop();
  publisher.stop();  // once is enough
  std::lock_guard lock(board.mu);
  // Looked at many times meanwhile, written only when a count changed.
  EXPECT_EQ(board.written, (std::vector<PendingUploads>{{{"c1", pending(2)}}, {{"c1", pending(1)}}, {}, {}}));
}

}  // namespace
}  // namespace vellora::appgroup
