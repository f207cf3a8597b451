/*
 * Exercises the code that hands out names for temporary files and cleans up the folder they live
 * in. Most tests point the environment at a scratch folder first, since the location is worked out
 * from TMPDIR, XDG_CACHE_HOME and HOME, and those settings have to be in place before a name is
 * asked for. A call to path prepares the folder, sweeps it the first time that succeeds, and
 * returns a name without creating the file. Aging is tested by writing a file, then setting its
 * modification time back, then sweeping and looking at what is left.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/base/temp_folder.h"
#include "src/storage/temp_files.h"
#include "support/temp_env.h"

namespace vellora::backend {
namespace {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Clock = std::chrono::system_clock;

// Sets the modification time of path (not following a link) to exactly t.
void set_mtime(const fs::path& path, Clock::time_point t) {
  // Splits the time into whole seconds and the nanoseconds left over: fixed_now gives 1700000000
  // and 123456789. This holds for times from 1970 on; an earlier one would leave a negative
  // remainder, which utimensat rejects.
  const auto ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  timespec times[2];
  times[0] = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  times[1] = times[0];
  // A failed ASSERT returns from this helper only, so the calling test records the failure and
  // still runs on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Uses lstat so that a link counts as present even when its target is gone, where fs::exists would
// follow it. Any lstat error reads as absent, not just a missing name.
bool present(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// A stable "now" in whole seconds plus some nanoseconds, so the boundary cases
// below are exact.
Clock::time_point fixed_now() {
  // Compiles only where the system clock ticks in nanoseconds, which the case one nanosecond past
  // a day also depends on.
  return Clock::time_point(seconds(1'700'000'000) + nanoseconds(123'456'789));
}

TEST(BackendTemp, TwoCallsGiveDifferentFreshNamesInTheFolder) {
  test::IsolatedHome home;
  TempFiles files;
  auto a = files.path("copy");
  auto b = files.path("copy");
  ASSERT_TRUE(a.has_value()) << a.error().fmt();
  ASSERT_TRUE(b.has_value()) << b.error().fmt();
  EXPECT_NE(*a, *b);
  const fs::path folder = home.dir.path() / "tmp" / "vellora-tmp";
  for (const auto& p : {*a, *b}) {
    EXPECT_EQ(p.parent_path(), folder);
    EXPECT_TRUE(p.is_absolute());
    // Only a name is handed out; the file is still the caller's to create.
    EXPECT_FALSE(present(p));
    const std::string name = p.filename().string();
    // Five characters of "copy-" and 32 that tell the calls apart, 37 in all. ASSERT, since the
    // substr below relies on the length.
    ASSERT_EQ(name.size(), 5u + 32u) << name;
    EXPECT_EQ(name.substr(0, 5), "copy-");
  }
  EXPECT_EQ(test::file_mode(folder), 0700u);
}

TEST(BackendTemp, PrefixIsUsedUnchanged) {
  test::IsolatedHome home;
  TempFiles files;
  // The empty prefix still gets its dash, so that name starts with "-": the comparison covers
  // prefix.size() + 1 characters, here one.
  for (std::string prefix : {"dav", "mega-dl", "pcloud-ul", ""}) {
    auto p = files.path(prefix);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->filename().string().substr(0, prefix.size() + 1), prefix + "-");
  }
}

TEST(BackendTemp, FolderIsBroughtBackTo0700) {
  test::IsolatedHome home;
  const fs::path folder = home.dir.path() / "tmp" / "vellora-tmp";
  // Works only because the isolated home already contains tmp; mkdir makes a single level.
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // chmod is not filtered by the umask as mkdir is, so the folder is surely at 0755 before the
  // call has to tighten it.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  TempFiles files;
  ASSERT_TRUE(files.path("read").has_value());
  EXPECT_EQ(test::file_mode(folder), 0700u);
}

TEST(BackendTemp, MissingParentsAreMade) {
  test::IsolatedHome home;
  // Neither "deep" nor "er" exists, so path has to make three levels. The mode is checked on the
  // last one alone.
  const fs::path tmpdir = home.dir.path() / "deep" / "er";
  test::ScopedEnv env("TMPDIR", tmpdir.string());
  TempFiles files;
  auto p = files.path("copy");
  ASSERT_TRUE(p.has_value()) << p.error().fmt();
  EXPECT_EQ(p->parent_path(), tmpdir / "vellora-tmp");
  EXPECT_EQ(test::file_mode(tmpdir / "vellora-tmp"), 0700u);
}

// Without TMPDIR the folder is the user's own, in the cache folder: a fixed
// name in the shared /tmp is anyone's to make first, which made every
// temporary file of the user fail ("not owned by this user").
TEST(BackendTemp, TmpdirIsRespectedElseTheFolderIsInTheUsersCache) {
  test::TempDir dir;
  {
    test::ScopedEnv env("TMPDIR", dir.path().string());
    EXPECT_EQ(temp_folder(), dir.path() / "vellora-tmp");
    auto p = temp_path("read");  // the process-wide instance
    ASSERT_TRUE(p.has_value()) << p.error().fmt();
    EXPECT_EQ(p->parent_path(), dir.path() / "vellora-tmp");
  }
  const fs::path home = dir.path() / "home";
  test::ScopedEnv home_env("HOME", home.string());
  // An empty optional stands for a variable that is not set, while "" is one that is set but
  // empty; for TMPDIR both lead to the cache folder.
  struct Case {
    std::optional<std::string> tmpdir, cache;
    fs::path folder;
  };
  // XDG_CACHE_HOME counts only as an absolute path: "relative/cache" is passed over for .cache
  // under HOME, so the result never depends on the working directory.
  const Case cases[] = {
      {std::nullopt, std::nullopt, home / ".cache" / "vellora" / "vellora-tmp"},
      {"", std::nullopt, home / ".cache" / "vellora" / "vellora-tmp"},
      {std::nullopt, (dir.path() / "cache").string(), dir.path() / "cache" / "vellora" / "vellora-tmp"},
      {std::nullopt, "relative/cache", home / ".cache" / "vellora" / "vellora-tmp"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv tmp_env("TMPDIR", c.tmpdir);
    test::ScopedEnv cache_env("XDG_CACHE_HOME", c.cache);
    EXPECT_EQ(temp_folder(), c.folder) << c.cache.value_or("(no XDG_CACHE_HOME)");
  }
  // Made private, with the parents it needs.
  test::ScopedEnv tmp_env("TMPDIR", std::nullopt);
  test::ScopedEnv cache_env("XDG_CACHE_HOME", std::nullopt);
  // Nothing under home has been made by this test, so this call has to create home, .cache and
  // vellora on its way to the private folder.
  TempFiles files;
  auto p = files.path("read");
  ASSERT_TRUE(p.has_value()) << p.error().fmt();
  EXPECT_EQ(p->parent_path(), home / ".cache" / "vellora" / "vellora-tmp");
  EXPECT_EQ(test::file_mode(home / ".cache" / "vellora" / "vellora-tmp"), 0700u);
}

TEST(BackendTemp, SweepRemovesOnlyFilesOlderThanADay) {
  test::TempDir dir;
  const fs::path folder = dir.path();
  const auto now = fixed_now();
  // The limit is strict: an age of exactly 86400 seconds stays and one nanosecond more goes. A
  // file dated in the future has a negative age and stays too.
  struct Case {
    std::string name;
    Clock::duration age;  // negative: in the future
    bool kept;
  } cases[] = {
      {"fresh", seconds(1), true},
      {"exactly-a-day", seconds(86400), true},
      {"a-day-and-1ns", seconds(86400) + nanoseconds(1), false},
      {"a-day-and-1s", seconds(86401), false},
      {"a-year", seconds(86400 * 365), false},
      {"future", -seconds(3600), true},
      {"just-now", seconds(0), true},
  };
  for (const auto& c : cases) {
    // The write comes first because it sets the modification time to the present, which would undo
    // the age.
    test::write_file(folder / c.name, "x");
    set_mtime(folder / c.name, now - c.age);
  }
  // The sweep gets its "now" from the test, so the time spent writing files cannot push the
  // exact-day case over the limit.
  sweep_temp(folder, now);
  for (const auto& c : cases) EXPECT_EQ(present(folder / c.name), c.kept) << c.name;
}

TEST(BackendTemp, SweepKeepsFoldersWithTheirContentsAndJudgesLinksByThemselves) {
  test::TempDir dir;
  test::TempDir outside;
  const fs::path folder = dir.path();
  const auto now = fixed_now();
  const auto old = now - seconds(86401 * 3);

  fs::create_directory(folder / "sub");
  test::write_file(folder / "sub" / "inner", "x");
  set_mtime(folder / "sub" / "inner", old);
  // The folder's own time is set last, since creating "inner" in it renews that time. Both are now
  // old enough to go if they were plain files directly in the swept folder.
  set_mtime(folder / "sub", old);

  // An old link to a fresh file goes (the link only); a fresh link to an old
  // file stays, and so does the file it points at.
  test::write_file(outside / "target", "keep");
  fs::create_symlink(outside / "target", folder / "old-link");
  // Ages the link itself; its target was just written. Were the sweep to judge by the target, this
  // link would stay and the one below would go.
  set_mtime(folder / "old-link", old);
  test::write_file(outside / "old-target", "keep");
  set_mtime(outside / "old-target", old);
  fs::create_symlink(outside / "old-target", folder / "fresh-link");
  set_mtime(folder / "fresh-link", now);

  sweep_temp(folder, now);
  EXPECT_TRUE(present(folder / "sub"));
  EXPECT_TRUE(present(folder / "sub" / "inner"));
  EXPECT_FALSE(present(folder / "old-link"));
  EXPECT_TRUE(present(outside / "target"));
  EXPECT_TRUE(present(folder / "fresh-link"));
  EXPECT_TRUE(present(outside / "old-target"));
}

// At the application's start whatever an earlier run left goes, however
// young: a partial download of a crashed run is minutes old.
TEST(BackendTemp, ClearAtStartTakesEveryFileButKeepsFoldersAndLinkTargets) {
  test::IsolatedHome home;
  test::TempDir outside;
  const fs::path folder = temp_folder();
  // The sweep of this instance is over before the files below exist, so whatever disappears later
  // is the work of clear_temp_files.
  ASSERT_TRUE(TempFiles().path("dav"));  // the folder in place
  test::write_file(folder / "dav-partial", std::string(100000, 'p'));
  test::write_file(folder / "read-old", "x");
  set_mtime(folder / "read-old", Clock::now() - seconds(86400 * 3));
  test::write_file(outside / "target", "keep");
  fs::create_symlink(outside / "target", folder / "link");
  fs::create_directory(folder / "sub");
  test::write_file(folder / "sub" / "inner", "x");

  clear_temp_files();
  // Gone are a young file, an old one and a link. The folder stays along with "inner", so clearing
  // does not descend.
  EXPECT_EQ(test::tree_of(folder), (std::set<std::string>{"sub/", "sub/inner"}));
  EXPECT_TRUE(present(outside / "target"));
}

// The sweep must return quietly and must not create the folder it was asked to clean.
TEST(BackendTemp, SweepOfAMissingFolderDoesNothing) {
  test::TempDir dir;
  sweep_temp(dir / "absent", Clock::now());
  EXPECT_FALSE(present(dir / "absent"));
}

TEST(BackendTemp, SweepRunsOncePerInstance) {
  test::IsolatedHome home;
  const fs::path folder = home.dir.path() / "tmp" / "vellora-tmp";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // Counted from the real clock, because path takes no time argument and sweeps by the current
  // time.
  const auto old = Clock::now() - seconds(86400 * 2);
  test::write_file(folder / "left-behind", "x");
  set_mtime(folder / "left-behind", old);

  TempFiles files;
  ASSERT_TRUE(files.path("copy").has_value());
  EXPECT_FALSE(present(folder / "left-behind"));

  // A file that turns stale later in the run stays until the next run.
  test::write_file(folder / "stale-later", "x");
  // Just as old as the file removed above, so only the spent sweep can explain that it stays.
  set_mtime(folder / "stale-later", old);
  ASSERT_TRUE(files.path("copy").has_value());
  EXPECT_TRUE(present(folder / "stale-later"));
}

TEST(BackendTemp, ConcurrentCallersAllGetDistinctNames) {
  test::IsolatedHome home;
  TempFiles files;
  std::mutex mu;
  std::set<fs::path> names;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        // Called outside the lock so that the threads really overlap in path; the mutex protects
        // the set of names only.
        auto p = files.path("dav");
        std::lock_guard lock(mu);
        ASSERT_TRUE(p.has_value());
        names.insert(*p);
      }
    });
  }
  // The set is read without the lock below, which is sound only after every thread has ended.
  for (auto& th : threads) th.join();
  // 8 threads times 50 calls; a set drops duplicates, so a repeated name would make the count fall
  // below 400.
  EXPECT_EQ(names.size(), 400u);
}

TEST(BackendTemp, AFileInTheWayFailsEveryCallAndDefersTheSweep) {
  test::IsolatedHome home;
  const fs::path folder = home.dir.path() / "tmp" / "vellora-tmp";
  test::write_file(folder, "not a folder");
  TempFiles files;
  // The second round shows that the first failure leaves the instance in the same state: it tries
  // again and gives the same error.
  for (int i = 0; i < 2; ++i) {
    auto p = files.path("copy");
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().form, Error::Form::Other);
    EXPECT_EQ(p.error().text, folder.string() + ": File exists");
  }
  EXPECT_EQ(test::read_file(folder), "not a folder");

  // The sweep was not spent: the first call that finds the folder runs it.
  fs::remove(folder);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  test::write_file(folder / "left-behind", "x");
  // One second past the limit of a day, so the sweep has to take it.
  set_mtime(folder / "left-behind", Clock::now() - seconds(86401));
  ASSERT_TRUE(files.path("copy").has_value());
  EXPECT_FALSE(present(folder / "left-behind"));
}

TEST(BackendTemp, AFileInThePlaceOfAParentFails) {
  test::IsolatedHome home;
  test::write_file(home.dir / "plain", "x");
  test::ScopedEnv env("TMPDIR", (home.dir / "plain").string());
  auto p = TempFiles().path("copy");
  ASSERT_FALSE(p.has_value());
  // The message names the folder that could not be made, not the plain file standing where its
  // parent should be.
  EXPECT_EQ(p.error().text, (home.dir / "plain" / "vellora-tmp").string() + ": Not a directory");
}

TEST(BackendTemp, ASymbolicLinkAtTheFolderIsRefused) {
  test::IsolatedHome home;
  test::TempDir elsewhere;
  // A mode other than 0700, so a chmod that went through the link would show.
  ASSERT_EQ(::chmod(elsewhere.path().c_str(), 0755), 0);
  const fs::path folder = home.dir.path() / "tmp" / "vellora-tmp";
  fs::create_directory_symlink(elsewhere.path(), folder);
  // Old enough to be swept, so a sweep through the link would show as well.
  test::write_file(elsewhere / "old", "x");
  set_mtime(elsewhere / "old", Clock::now() - seconds(86400 * 2));

  TempFiles files;
  auto p = files.path("copy");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().form, Error::Form::Other);
  EXPECT_EQ(p.error().text, folder.string() + ": the temporary folder is a symbolic link");
  // Neither chmod nor sweep went through the link.
  EXPECT_EQ(test::file_mode(elsewhere.path()), 0755u);
  EXPECT_TRUE(present(elsewhere / "old"));
}

TEST(BackendTemp, AFolderOfAnotherUserIsRefused) {
  test::TempDir dir;
  const fs::path folder = dir / "vellora-tmp";
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  // Sets the mode regardless of the umask, so that the check at the end can tell whether it was
  // touched. Passing a different owner id to prepare lets the refusal be tested without root.
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  // Checked against another owner than the folder's.
  auto r = tmpdir::prepare(folder, static_cast<std::uint32_t>(::geteuid()) + 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, folder.string() + ": the temporary folder is not owned by this user");
  // The mode is unchanged, so the owner is checked before any chmod.
  EXPECT_EQ(test::file_mode(folder), 0777u);
}

TEST(BackendTemp, AFolderPlantedByAnotherUserIsRefused) {
  // Giving a folder away takes root, and root could also chmod it afterwards, so here only the
  // explicit owner check can refuse it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  test::IsolatedHome home;
  const fs::path folder = home.dir.path() / "tmp" / "vellora-tmp";
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  auto p = TempFiles().path("copy");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().text, folder.string() + ": the temporary folder is not owned by this user");
}

}  // namespace
}  // namespace vellora::backend
