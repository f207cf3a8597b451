// The one whole-file writer: what it leaves on disk when the name of its
// temporary file is taken, when the target has another mode, when it fails,
// and when writers race; and the descriptor owner it rests on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <vector>

#include "src/base/atomic_file.h"
#include "src/base/unique_fd.h"
#include "src/base/util.h"
#include "support/temp_env.h"

namespace vellora {
namespace {

namespace fs = std::filesystem;
using test::file_mode;
using test::read_file;
using test::write_file;

// F_GETFD fails on a closed descriptor. The kernel hands out the lowest free number, so ask before
// another open can take the same number again.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Sets the umask for one scope, so a test shows the mode does not depend on it.
class ScopedUmask {
 public:
  // umask() sets the new mask and returns the old one, so one call both applies and saves. The
  // mask belongs to the whole process, not to a thread.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Just the last extension gives way: state-a.b.json becomes state-a.b.tmp. A name without an
// extension has .tmp added.
TEST(AtomicFile, TempSiblingReplacesOrAddsTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/d/config.json", "/d/config.tmp"},
      {"/d/known_hosts", "/d/known_hosts.tmp"},
      {"/d/state-a.b.json", "/d/state-a.b.tmp"},
      {"rel/quit", "rel/quit.tmp"},
  };
  for (const auto& [target, temp] : cases) EXPECT_EQ(atomic_file::temp_sibling(target), temp);
}

// Each case gets a fresh folder, is prepared by its setup and then written once under a tight
// umask. The checks after the write are the same for every case, so a new situation needs no more
// than a new row.
TEST(AtomicFile, ReplacesTheTargetWhateverStandsAtItsNames) {
  struct Case {
    const char* name;
    const char* content;
    mode_t mode;
    // Prepares the folder; target is the file written, temp its sibling,
    // victim a file that must keep its content.
    std::function<void(const fs::path& target, const fs::path& temp, const fs::path& victim)> setup;
  };
  const Case cases[] = {
      {"new file", "new", 0600, [](auto&, auto&, auto&) {}},
      {"empty content is a file", "", 0600, [](auto&, auto&, auto&) {}},
      {"old target of a wider mode", "new", 0600,
       [](const fs::path& target, auto&, auto&) {
         // chmod() is not subject to the umask, so the old file surely has 0666 before the write,
         // and the 0600 found later comes from the writer.
         write_file(target, "old");
         ::chmod(target.c_str(), 0666);
       }},
      {"mode wider than the umask allows", "new", 0644,
       [](const fs::path& target, auto&, auto&) {
         // Under the mask 077 a file created with 0644 would end up as 0600. Finding 0644 shows
         // that the writer sets the mode explicitly, and does not keep the old file's 0600.
         write_file(target, "old");
         ::chmod(target.c_str(), 0600);
       }},
      {"stale temporary file of a crash", "new", 0600,
       [](auto&, const fs::path& temp, auto&) {
         // The stale text is longer than "new", so a temporary file reused without truncation
         // would leave a visible tail in the target.
         write_file(temp, "stale and longer than the new content");
         ::chmod(temp.c_str(), 0666);
       }},
      {"link planted at the temporary name", "new", 0600,
       [](auto&, const fs::path& temp, const fs::path& victim) {
         // A writer that opened the temporary name through the link would overwrite the victim
         // with "new".
         fs::create_symlink(victim, temp);
       }},
      {"dangling link planted at the temporary name", "new", 0600,
       [](auto&, const fs::path& temp, const fs::path& victim) {
         // With the victim gone, creating a file through the link would bring it back. The later
         // check that it still does not exist catches that.
         fs::remove(victim);
         fs::create_symlink(victim, temp);
       }},
      {"target is a link", "new", 0600,
       [](const fs::path& target, auto&, const fs::path& victim) {
         // The link itself has to be replaced by a regular file; what it pointed to keeps its
         // content.
         fs::create_symlink(victim, target);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path target = dir / "config.json";
    const fs::path temp = dir / "config.tmp";
    const fs::path victim = dir / "victim";
    write_file(victim, "victim");
    c.setup(target, temp, victim);
    // Taken after setup, because the dangling link case removes the victim.
    const bool victim_existed = fs::exists(victim);
    const std::string content = c.content;

    // Set after setup, so the prepared files are not affected. It is declared after dir and
    // therefore restored before the folder is removed.
    ScopedUmask mask(077);
    ASSERT_TRUE(atomic_file::write(target, content, c.mode));
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(read_file(target), content);
    EXPECT_EQ(file_mode(target), c.mode);
    // symlink_status() does not follow links. A plain exists() would report a dangling link left
    // at the temporary name as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
    EXPECT_EQ(fs::exists(victim), victim_existed);
    if (victim_existed) {
      EXPECT_EQ(read_file(victim), "victim");
    }
  }
}

TEST(AtomicFile, FailureLeavesTheOldFileAndNoTemporary) {
  struct Case {
    const char* name;
    const char* target;  // below the test folder
    std::function<void(const fs::path& dir)> setup;
    // Opening the temporary file fails first in most rows. With a folder at the target, the
    // temporary file can be written and the step onto the target is what fails.
    bool names_target;   // else the failure names the temporary file
    int errnum;
    bool needs_non_root;
  };
  const Case cases[] = {
      {"missing folder", "missing/x.json", [](auto&) {}, false, ENOENT, false},
      {"folder is a file", "plain/x.json", [](const fs::path& d) { write_file(d / "plain", "f"); },
       false, ENOTDIR, false},
      {"folder at the target path", "x.json",
       [](const fs::path& d) { fs::create_directory(d / "x.json"); }, true, EISDIR, false},
      {"folder at the temporary name", "x.json",
       [](const fs::path& d) {
         write_file(d / "x.json", "old");
         fs::create_directory(d / "x.tmp");
       },
       false, EISDIR, false},
      {"read-only folder", "ro/x.json",
       [](const fs::path& d) {
         // The old file has to be created before the folder loses its write permission. The loop
         // gives the permission back at its end so that the folder can be emptied.
         fs::create_directory(d / "ro");
         write_file(d / "ro/x.json", "old");
         ::chmod((d / "ro").c_str(), 0500);
       },
       false, EACCES, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_non_root && ::geteuid() == 0) continue;  // root writes anywhere
    test::TempDir dir;
    c.setup(dir.path());
    const fs::path target = dir.path() / c.target;
    const fs::path temp = atomic_file::temp_sibling(target);
    // Both facts are recorded before the write, since afterwards they could no longer be told from
    // its effects.
    const bool had_file = fs::is_regular_file(target);
    const bool temp_was_folder = fs::is_directory(temp);

    auto written = atomic_file::write(target, "new", 0600);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().path, c.names_target ? target : temp);
    EXPECT_EQ(written.error().reason, util::os_error(c.errnum));
    EXPECT_EQ(written.error().text(), written.error().path.string() + ": " + written.error().reason);
    if (had_file) {
      EXPECT_EQ(read_file(target), "old");
    }
    // A temporary path may remain just where setup had put a folder; a leftover file from the
    // failed write would break this.
    EXPECT_EQ(fs::exists(temp), temp_was_folder);
    ::chmod((dir.path() / "ro").c_str(), 0700);
  }
}

TEST(AtomicFile, ConcurrentWritersLeaveOneWholeContent) {
  test::TempDir dir;
  // a.json and a.txt share the temporary name a.tmp; their writers must take
  // turns too.
  const fs::path targets[] = {dir / "a.json", dir / "a.txt"};
  std::vector<std::thread> threads;
  // Even threads write a.json and odd ones a.txt, so each target has four writers with 20 writes
  // each.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Each thread repeats a letter of its own, which makes a mixture of two writers' bytes
      // visible.
      const std::string body(100000, static_cast<char>('a' + t));
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(atomic_file::write(targets[t % 2], body, 0600));
    });
  for (auto& th : threads) th.join();
  for (const auto& target : targets) {
    const std::string text = read_file(target);
    // The size shows a cut or empty file; the search below shows one put together from several
    // writers.
    ASSERT_EQ(text.size(), 100000u) << target;
    EXPECT_EQ(text.find_first_not_of(text[0]), std::string::npos) << target;
  }
  EXPECT_FALSE(fs::exists(dir / "a.tmp"));
}

// Without the fourth argument the temporary name would be vellora.tmp, as the extension is
// replaced. The last check shows that this name was not left behind.
TEST(AtomicFile, AGivenTemporaryNameIsUsedAndCleared) {
  test::TempDir dir;
  const fs::path target = dir / "vellora.desktop";
  const fs::path temp = dir / "vellora.desktop.tmp";
  write_file(dir / "victim", "victim");
  fs::create_symlink(dir / "victim", temp);
  ASSERT_TRUE(atomic_file::write(target, "entry", 0600, temp));
  EXPECT_EQ(read_file(target), "entry");
  EXPECT_EQ(read_file(dir / "victim"), "victim");
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
  EXPECT_FALSE(fs::exists(dir / "vellora.tmp"));
}

TEST(UniqueFd, ClosesOnceWhereverOwnershipGoes) {
  auto open_null = [] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); };

  int raw = open_null();
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    // Reading a after the move is intended: a moved-from owner must hold nothing, or the
    // descriptor would be closed twice.
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));

  int first = open_null();
  UniqueFd held(first);
  // second is opened while first is still held, so the two numbers differ and each can be checked
  // separately after reset().
  int second = open_null();
  held.reset(second);
  EXPECT_FALSE(is_open(first));
  EXPECT_TRUE(is_open(second));
  // release() hands the descriptor over without closing it, so someone else must close it; here
  // held takes it back.
  int given = held.release();
  EXPECT_FALSE(held);
  EXPECT_TRUE(is_open(given));
  held.reset(given);
  EXPECT_EQ(held.close(), 0);
  EXPECT_FALSE(held);
  EXPECT_FALSE(is_open(given));
  EXPECT_EQ(held.close(), 0);  // nothing held: nothing to close
}

}  // namespace
}  // namespace vellora
