// The notices the host leaves for the window: records survive any text,
// each is taken once and none is lost to a take that overlaps appends, a
// line a crash tore does not swallow the next record, and a file the drive
// keeps in the recovery folder becomes one.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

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

}  // namespace
}  // namespace vellora::appgroup
