// The notices the host leaves for the window: records survive any text,
// each is taken once and none is lost to a take that overlaps appends, a
// line a crash tore does not swallow the next record, and a file the drive
// keeps in the recovery folder becomes one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "platform/fuse/left_at_origin.h"
#include "platform/fuse/recovery.h"
#include "platform/fuse/sign_in_notice.h"
#include "src/appgroup/folder.h"
#include "src/appgroup/notices.h"
#include "support/temp_env.h"

namespace vellora::appgroup {
namespace {

namespace fs = std::filesystem;

Notice make(int n) {
  return {"Work", "a/f" + std::to_string(n) + ".txt", "access was refused", "/r/Work/a/f" + std::to_string(n) + ".txt"};
}

TEST(Notices, LinesRoundTripAnyTextAndRefuseWhatIsNoNotice) {
  const Notice odd[] = {
      {"S3 \"eu\" / 2", "a\nb/\"c\".txt", "the name was refused: \\ and \t", "/h/R/x\ny"},
      {"Ünïcode ☂", "日本/ファイル.txt", "", ""},
  };
  for (const auto& n : odd) {
    const std::string line = render_notice(n);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(parse_notice(line), n) << line;
  }
  // Members the window does not know are passed over.
  EXPECT_EQ(parse_notice(R"({"drive":"W","path":"p","reason":"r","saved":"s","when":5})"),
            (Notice{"W", "p", "r", "s"}));
  for (const char* bad : {"", "{", "[]", R"({"drive":"W","path":"p","reason":"r"})",
                          R"({"drive":1,"path":"p","reason":"r","saved":"s"})",
                          R"({"drive":"W","path":"p","reason":"r","saved":"s"} x)"})
    EXPECT_FALSE(parse_notice(bad)) << bad;
}

TEST(Notices, EachRecordIsTakenOnceInOrderFromAPrivateFile) {
  test::IsolatedHome home;
  EXPECT_TRUE(take_notices().empty());  // no file yet
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(append_notice(make(n)));
  EXPECT_EQ(test::file_mode(notices_path()), 0600u);
  EXPECT_EQ(take_notices(), (std::vector<Notice>{make(1), make(2), make(3)}));
  EXPECT_TRUE(take_notices().empty());
  ASSERT_TRUE(append_notice(make(4)));
  EXPECT_EQ(take_notices(), (std::vector<Notice>{make(4)}));
}

TEST(Notices, ALineACrashToreNeitherSwallowsTheNextRecordNorShows) {
  test::IsolatedHome home;
  ASSERT_TRUE(append_notice(make(1)));
  // A host killed in the middle of its write.
  {
    std::ofstream out(notices_path(), std::ios::app);
    out << R"({"drive":"Work","path":"torn)";
  }
  ASSERT_TRUE(append_notice(make(2)));
  EXPECT_EQ(take_notices(), (std::vector<Notice>{make(1), make(2)}));
  // Torn at the very end: dropped by the take, not kept for later.
  {
    std::ofstream out(notices_path(), std::ios::app);
    out << R"({"drive":"Work")";
  }
  EXPECT_TRUE(take_notices().empty());
  ASSERT_TRUE(append_notice(make(3)));
  EXPECT_EQ(take_notices(), (std::vector<Notice>{make(3)}));
}

TEST(Notices, TakesOverlappingAppendsLoseAndRepeatNothing) {
  test::IsolatedHome home;
  constexpr int kEach = 150;
  std::atomic<int> writers_done{0};
  auto writer = [&](int base) {
    for (int n = 0; n < kEach; ++n) EXPECT_TRUE(append_notice(make(base + n)));
    ++writers_done;
  };
  std::thread a(writer, 0), b(writer, 10000);
  std::multiset<std::string> seen;
  for (;;) {
    const bool last = writers_done.load() == 2;
    for (const auto& n : take_notices()) seen.insert(n.path);
    if (last) break;
  }
  a.join();
  b.join();
  for (const auto& n : take_notices()) seen.insert(n.path);
  EXPECT_EQ(seen.size(), 2u * kEach);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 2u * kEach);  // none twice
}

TEST(Notices, AFileTheDriveKeepsBecomesANotice) {
  test::IsolatedHome home;
  test::TempDir dir;
  tell_window_of_kept_files();
  const fs::path copy = dir / "work-copy";
  test::write_file(copy, "bytes");
  auto kept = platform::fp::fuse::keep_recovered(dir / "Recovered", copy, "Work", "a/b.txt",
                                                 "the folder is gone at the origin");
  platform::fp::fuse::set_recovery_listener(nullptr);
  ASSERT_TRUE(kept);
  EXPECT_EQ(take_notices(), (std::vector<Notice>{{"Work", "a/b.txt", "the folder is gone at the origin",
                                                  (dir / "Recovered" / "Work" / "a" / "b.txt").string()}}));
}

// A drive whose storage refused its sign-in: a notice naming the drive and
// its connection, which a window that knows the kind shows once.
TEST(Notices, ARefusedSignInBecomesANoticeForItsConnection) {
  test::IsolatedHome home;
  tell_window_of_kept_files();
  platform::fp::fuse::SignInWatch watch({"Work \"eu\"", "conn-1"});
  watch.heard(EKEYREJECTED);
  watch.heard(EKEYREJECTED);  // told once
  platform::fp::fuse::set_recovery_listener(nullptr);
  platform::fp::fuse::set_sign_in_listener(nullptr);
  const Notice want{"Work \"eu\"", "", "the server refused the connection's sign-in", "", "sign_in", "conn-1"};
  EXPECT_EQ(take_notices(), (std::vector<Notice>{want}));
  EXPECT_EQ(parse_notice(render_notice(want)), want);
  // A kind this window does not know, or a sign-in with no connection, is no notice.
  for (const char* bad : {R"({"drive":"W","kind":"sign_in"})", R"({"drive":"W","kind":"sign_in","connection":""})",
                          R"({"drive":"W","path":"p","reason":"r","saved":"s","kind":"later"})"})
    EXPECT_FALSE(parse_notice(bad)) << bad;
}

// A file the drive could not keep, left at the origin under a hidden name:
// a notice of its own kind naming that name, read back as it was written.
TEST(Notices, AFileLeftAtTheOriginBecomesANoticeNamingItsHiddenName) {
  test::IsolatedHome home;
  tell_window_of_kept_files();
  platform::fp::fuse::tell_left_at_origin(
      {"Work \"eu\"", "docs/b.txt", "the server would not send it (Permission denied)", ".vellora-replaced-7 b.txt"});
  platform::fp::fuse::set_recovery_listener(nullptr);
  platform::fp::fuse::set_sign_in_listener(nullptr);
  platform::fp::fuse::set_left_at_origin_listener(nullptr);
  const Notice want{"Work \"eu\"", "docs/b.txt", "the server would not send it (Permission denied)", "",
                    std::string(kLeftAtOriginNotice), "", ".vellora-replaced-7 b.txt"};
  EXPECT_EQ(take_notices(), (std::vector<Notice>{want}));
  EXPECT_EQ(parse_notice(render_notice(want)), want);
  // Without its place, reason or hidden name it is no notice.
  for (const char* bad : {R"({"drive":"W","path":"p","reason":"r","kind":"left_at_origin"})",
                          R"({"drive":"W","path":"p","reason":"r","kind":"left_at_origin","hidden":""})",
                          R"({"drive":"W","reason":"r","kind":"left_at_origin","hidden":".h"})",
                          R"({"drive":"W","path":"p","kind":"left_at_origin","hidden":".h"})"})
    EXPECT_FALSE(parse_notice(bad)) << bad;
}

// What another program put at the file's place never blocks the window, is
// never followed and never read without a bound; the host's next notice
// replaces a link or a FIFO with its own file.
TEST(Notices, OnlyABoundedRegularFileIsTakenAndAppendsReplaceWhatIsNot) {
  test::IsolatedHome home;
  ASSERT_TRUE(append_notice(make(0)));
  ASSERT_EQ(take_notices().size(), 1u);
  const fs::path path = notices_path();

  // A FIFO with no writer: the take answers at once with nothing.
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto result = std::make_shared<std::promise<std::vector<Notice>>>();
  auto taken = result->get_future();
  std::thread([result] { result->set_value(take_notices()); }).detach();
  ASSERT_EQ(taken.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "blocked on a FIFO";
  EXPECT_TRUE(taken.get().empty());
  ASSERT_TRUE(append_notice(make(1)));
  EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::regular);
  EXPECT_EQ(take_notices(), (std::vector<Notice>{make(1)}));

  // A link to another file: never read nor written through.
  test::TempDir dir;
  const fs::path other = dir / "other.log";
  test::write_file(other, render_notice(make(9)) + "\n");
  fs::remove(path);
  fs::create_symlink(other, path);
  EXPECT_TRUE(take_notices().empty());
  ASSERT_TRUE(append_notice(make(2)));
  EXPECT_EQ(take_notices(), (std::vector<Notice>{make(2)}));
  EXPECT_EQ(test::read_file(other), render_notice(make(9)) + "\n");

  // A planted 48 MiB file: one take reads a bounded head of it, the file
  // is emptied, and later notices come as usual.
  {
    std::ofstream out(path, std::ios::trunc);
    const std::string line = render_notice(make(3)) + "\n";
    for (std::size_t written = 0; written < (48u << 20); written += line.size()) out << line;
  }
  const auto head = take_notices();
  EXPECT_FALSE(head.empty());
  EXPECT_LT(head.size(), 48u * 1024 * 1024 / (render_notice(make(3)).size() + 1) / 16);
  EXPECT_EQ(fs::file_size(path), 0u);
  ASSERT_TRUE(append_notice(make(4)));
  EXPECT_EQ(take_notices(), (std::vector<Notice>{make(4)}));
}

// A notice the host cannot write now (a folder stands at the file's place)
// is kept and written before the next one, in order.
TEST(Notices, ANoticeThatCannotBeWrittenWaitsForTheNext) {
  test::IsolatedHome home;
  test::TempDir dir;
  tell_window_of_kept_files();
  ASSERT_TRUE(append_notice(make(0)));
  ASSERT_EQ(take_notices().size(), 1u);
  fs::remove(notices_path());
  fs::create_directory(notices_path());
  auto keep = [&](const std::string& name) {
    const fs::path copy = dir / name;
    test::write_file(copy, name);
    return platform::fp::fuse::keep_recovered(dir / "Recovered", copy, "Work", name, "access was refused");
  };
  ASSERT_TRUE(keep("first.txt"));
  EXPECT_TRUE(take_notices().empty());
  fs::remove(notices_path());
  ASSERT_TRUE(keep("second.txt"));
  platform::fp::fuse::set_recovery_listener(nullptr);
  const auto taken = take_notices();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].path, "first.txt");
  EXPECT_EQ(taken[1].path, "second.txt");
}

}  // namespace
}  // namespace vellora::appgroup
