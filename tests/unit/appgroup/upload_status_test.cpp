// What each drive still has to send, as the host publishes it and the
// window reads it: the file's form, counts believed only while a host holds
// its lock (a killed host's last counts are not), and the publisher writing
// on each change and "{}" once stopped. Another process (Debian's Python
// taking the same record lock) plays the running host.
#include <gtest/gtest.h>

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

TEST(UploadStatus, TheFileIsAnObjectOfCounts) {
  struct Case {
    PendingUploads counts;
    std::string text;
  } cases[] = {
      {{}, "{}"},
      {{{"c1", 3}}, R"({"c1":3})"},
      {{{"c1", 3}, {"c\"2", 1}}, R"({"c\"2":1,"c1":3})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_pending_uploads(c.counts), c.text);
    EXPECT_EQ(parse_pending_uploads(c.text), c.counts) << c.text;
  }
  // A drive with nothing pending is left out both ways.
  EXPECT_EQ(render_pending_uploads({{"c1", 0}, {"c2", 2}}), R"({"c2":2})");
  EXPECT_EQ(parse_pending_uploads(R"({"c1":0,"c2":2})"), (PendingUploads{{"c2", 2}}));
  for (const char* bad : {"", "[]", R"({"c1":-1})", R"({"c1":"3"})", R"({"c1":1.5})", "{"})
    EXPECT_FALSE(parse_pending_uploads(bad)) << bad;
}

TEST(UploadStatus, CountsAreBelievedOnlyWhileAHostRuns) {
  test::IsolatedHome home;
  ASSERT_TRUE(write_pending_uploads({{"c1", 2}}));
  EXPECT_EQ(test::file_mode(upload_status_path()), 0600u);
  // No host: what a killed one left says nothing.
  EXPECT_TRUE(read_pending_uploads().empty());
  test::ChildProcess host;
  auto held = test::hold_host_lock(host, home.dir / "host.log");
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(read_pending_uploads(), (PendingUploads{{"c1", 2}}));
  test::write_file(upload_status_path(), "not json");
  EXPECT_TRUE(read_pending_uploads().empty());
  host.stop();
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
  board.set({{"c1", 2}});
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
  board.set({{"c1", 1}, {"c2", 0}});
  ASSERT_TRUE(board.wait_writes(2));
  board.set({});
  ASSERT_TRUE(board.wait_writes(3));
  publisher.stop();
  publisher.stop();  // once is enough
  std::lock_guard lock(board.mu);
  // Looked at many times meanwhile, written only when a count changed.
  EXPECT_EQ(board.written, (std::vector<PendingUploads>{{{"c1", 2}}, {{"c1", 1}}, {}, {}}));
}

}  // namespace
}  // namespace vellora::appgroup
