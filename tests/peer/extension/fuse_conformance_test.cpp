// The drive as a POSIX filesystem, in the manner of pjdfstest, on a real
// mount of an apache2 mod_dav drive served by the vellora-files program:
// open, mkdir, rmdir, unlink, rename, truncate, ftruncate and utimensat,
// each error path with its errno and each success with the times of the
// item and of its folders, as tables of cases. Owners, modes, links and
// special files are not the drive's to keep and are left out. Then rsync -a,
// tar x and cp -a of a tree with set times keep every time, on the mount and
// after the program starts again.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "src/mount/davfs.h"
#include "src/mount/mount.h"
#include "src/storage/backend.h"
#include "support/apache_peer.h"
#include "support/files_drive.h"
#include "support/fuse_check.h"
#include "support/temp_env.h"

namespace vellora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An item's times as the drive says they are now (the kernel's remembered
// attributes are passed by).
struct Times {
  // Times are held as one count of nanoseconds since the epoch, so that two of them compare with a
  // plain less-than. The default size of -1 can't be taken for an empty file, whose size is 0.
  long long atime = 0, mtime = 0, ctime = 0;  // nanoseconds
  long long size = -1;                         // -1: no such item
};

long long ns_of(const statx_timestamp& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; }

// Reads the times with statx rather than stat, because AT_STATX_FORCE_SYNC makes the kernel ask
// the filesystem again. A cached answer could hide a time that moved, or one that should not have.
// When the call fails the default Times comes back, and check() reads its size of -1 as an item
// that is gone.
Times times_of(const fs::path& p) {
  struct statx sx {};
  if (::statx(AT_FDCWD, p.c_str(), AT_STATX_FORCE_SYNC | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0)
    return {};
  // The order has to follow the fields of Times, since the values are matched by position.
  return {ns_of(sx.stx_atime), ns_of(sx.stx_mtime), ns_of(sx.stx_ctime), static_cast<long long>(sx.stx_size)};
}

// Turns a system call's return into 0 or its errno. The call is written as the argument itself, so
// that nothing runs between it and the reading of errno.
int result(long r) { return r < 0 ? errno : 0; }

// Opens and at once closes, giving 0 or the errno of the open. The mode 0644 counts just when
// flags hold O_CREAT and the file is new.
int open_close(const fs::path& p, int flags) {
  int fd = ::open(p.c_str(), flags, 0644);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// Writes the whole text in a single write and closes. A failed open gives its own errno, while a
// short write or a failed close gives EIO, so a caller that expects 0 sees each of these.
int write_file_at(const fs::path& p, const std::string& text) {
  int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0) return errno;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // The close comes first in the condition, so the descriptor is released even when the write fell
  // short. Its result counts because a FUSE filesystem can report an error from its flush there.
  return ::close(fd) == 0 && ok ? 0 : EIO;
}

// Gives each test a server, a mount and a serving program of its own. Tests act through `folder`,
// the mounted side, and look at or change the server through `behind`, which goes around the mount
// and so shows what has really been uploaded.
class FuseConformance : public ::testing::Test {
 protected:
  // The order matters: the server must be up before its URL can go into the connection, and the
  // connection must be filled in before the backend and the mount are made from it. The program
  // that serves the mount starts last. A skip returns before any of this, yet googletest still
  // runs TearDown.
  void SetUp() override {
    std::string why;
    if (!fuse_usable(&why)) GTEST_SKIP() << "FUSE is missing on this machine: " << why;
    fs::create_directories(served);
    auto url = apache.start(served, "alice", "s3cret");
    ASSERT_TRUE(url) << url.error();
    connection.name = "Conformance";
    connection.id = "dav-conformance";
    connection.type = ConnType::Webdav;
    connection.endpoint = *url;
    connection.access_key = "alice";
    behind.emplace(backend::build_backend(connection, "s3cret"));
    drive.mount(connection, "s3cret");
    start_files();
  }

  void TearDown() override { drive.stop(); }

  // Kept apart from SetUp so that a test can stop the program and start it again on the same
  // mount, home and server.
  void start_files() { drive.start(VELLORA_FILES_BIN, home.dir.path() / "files.log"); }

  // Until the drive has sent what it holds of the file (fsync waits for the
  // upload in flight to land).
  void settle(const fs::path& p) {
    // Opened for writing without O_TRUNC, so the contents stay as they are. A failed ASSERT here
    // leaves settle alone; the calling test carries on with the failure recorded.
    int fd = ::open(p.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
    ::close(fd);
  }

  // Runs a bash script with the mounted folder as its working directory, so relative names in it
  // are on the drive while $T names the scratch folder outside it. With `set -e` the first failing
  // command ends the script and gives its exit code. The answer is -1 when bash can't be started
  // or no exit code comes within 600 seconds.
  int shell(const std::string& script) {
    ChildProcess p;
    // The fixed umask keeps the modes of new files the same whoever runs the tests, and the
    // C.UTF-8 locale gives `sort` one fixed order for the listings compared later.
    auto spawned = p.spawn({"bash", "-c", "set -e; umask 022; " + script},
                           {.env = {"T=" + scratch.path().string(), "LC_ALL=C.UTF-8"},
                            .dir = folder,
                            .log = scratch.path() / "out.txt"});
    if (!spawned) return -1;
    return p.wait_exit(600s).value_or(-1);
  }
  std::string shell_output() { return read_file(scratch.path() / "out.txt"); }

  IsolatedHome home;
  ApachePeer apache;
  // Computed from `home`, so it has to be declared after it: members are initialised in the order
  // they are declared.
  const fs::path served = home.dir.path() / "served";
  TempDir scratch;
  Connection connection;
  // Empty until SetUp knows the server's URL, which the backend is built from.
  std::optional<Backend> behind;
  FilesDrive drive;
  // A reference and not a copy: it is bound when the fixture is built, before drive.mount runs,
  // and shows whatever the drive's folder is at the time of use. It must stay below `drive`.
  const fs::path& folder = drive.folder;
};

// ---- errors ----------------------------------------------------------------------

TEST_F(FuseConformance, EveryErrorPathAnswersItsErrno) {
  // Each case runs in a folder of its own holding a file "f" (5 bytes), an
  // empty folder "d" and a folder "full" holding a file.
  const std::string n255(255, 'n'), n256(256, 'n');
  // `call` gets the case's own folder and returns 0 or an errno, which must equal `errnum`; 0
  // marks a call that has to succeed. The names of 255 and 256 bytes stand on both sides of the
  // limit for one name, so the first is taken and the second is refused.
  struct Case {
    const char* what;
    std::function<int(const fs::path& c)> call;
    int errnum;
  } cases[] = {
      // open
      {"open of a missing file", [](auto& c) { return open_close(c / "missing", O_RDONLY); }, ENOENT},
      {"open O_CREAT in a missing folder", [](auto& c) { return open_close(c / "no/x", O_CREAT | O_WRONLY); }, ENOENT},
      {"open through a file", [](auto& c) { return open_close(c / "f/x", O_RDONLY); }, ENOTDIR},
      {"open O_CREAT through a file", [](auto& c) { return open_close(c / "f/x", O_CREAT | O_WRONLY); }, ENOTDIR},
      {"open O_CREAT|O_EXCL of a file", [](auto& c) { return open_close(c / "f", O_CREAT | O_EXCL | O_WRONLY); }, EEXIST},
      {"open O_CREAT|O_EXCL of a folder", [](auto& c) { return open_close(c / "d", O_CREAT | O_EXCL | O_RDONLY); }, EEXIST},
      {"open O_WRONLY of a folder", [](auto& c) { return open_close(c / "d", O_WRONLY); }, EISDIR},
      {"open O_RDWR of a folder", [](auto& c) { return open_close(c / "d", O_RDWR); }, EISDIR},
      {"open O_DIRECTORY of a file", [](auto& c) { return open_close(c / "f", O_RDONLY | O_DIRECTORY); }, ENOTDIR},
      {"open O_CREAT of 256 bytes", [&](auto& c) { return open_close(c / n256, O_CREAT | O_WRONLY); }, ENAMETOOLONG},
      {"open O_CREAT of 255 bytes", [&](auto& c) { return open_close(c / n255, O_CREAT | O_WRONLY); }, 0},
      {"open O_RDONLY of 256 bytes", [&](auto& c) { return open_close(c / n256, O_RDONLY); }, ENAMETOOLONG},
      // mkdir
      {"mkdir of a file's name", [](auto& c) { return result(::mkdir((c / "f").c_str(), 0755)); }, EEXIST},
      {"mkdir of a folder's name", [](auto& c) { return result(::mkdir((c / "d").c_str(), 0755)); }, EEXIST},
      {"mkdir in a missing folder", [](auto& c) { return result(::mkdir((c / "no/x").c_str(), 0755)); }, ENOENT},
      {"mkdir through a file", [](auto& c) { return result(::mkdir((c / "f/x").c_str(), 0755)); }, ENOTDIR},
      {"mkdir of 256 bytes", [&](auto& c) { return result(::mkdir((c / n256).c_str(), 0755)); }, ENAMETOOLONG},
      {"mkdir of 255 bytes", [&](auto& c) { return result(::mkdir((c / n255).c_str(), 0755)); }, 0},
      // rmdir
      {"rmdir of a missing folder", [](auto& c) { return result(::rmdir((c / "missing").c_str())); }, ENOENT},
      {"rmdir of a file", [](auto& c) { return result(::rmdir((c / "f").c_str())); }, ENOTDIR},
      {"rmdir through a file", [](auto& c) { return result(::rmdir((c / "f/x").c_str())); }, ENOTDIR},
      {"rmdir of a folder holding a file", [](auto& c) { return result(::rmdir((c / "full").c_str())); }, ENOTEMPTY},
      {"rmdir of a folder holding a folder",
       [](auto& c) {
         // The subfolder is made inside the call because the other cases need "d" empty. If this
         // step fails its errno is returned, and one other than ENOTEMPTY shows as a mismatch.
         if (::mkdir((c / "d/sub").c_str(), 0755) != 0) return errno;
         return result(::rmdir((c / "d").c_str()));
       },
       ENOTEMPTY},
      {"rmdir of .", [](auto& c) { return result(::rmdir((c / "d/.").c_str())); }, EINVAL},
      {"rmdir of 256 bytes", [&](auto& c) { return result(::rmdir((c / n256).c_str())); }, ENAMETOOLONG},
      // unlink
      {"unlink of a missing file", [](auto& c) { return result(::unlink((c / "missing").c_str())); }, ENOENT},
      {"unlink of a folder", [](auto& c) { return result(::unlink((c / "d").c_str())); }, EISDIR},
      {"unlink through a file", [](auto& c) { return result(::unlink((c / "f/x").c_str())); }, ENOTDIR},
      {"unlink of 256 bytes", [&](auto& c) { return result(::unlink((c / n256).c_str())); }, ENAMETOOLONG},
      // rename
      {"rename of a missing name", [](auto& c) { return result(::rename((c / "missing").c_str(), (c / "x").c_str())); }, ENOENT},
      {"rename into a missing folder", [](auto& c) { return result(::rename((c / "f").c_str(), (c / "no/x").c_str())); }, ENOENT},
      {"rename through a file", [](auto& c) { return result(::rename((c / "f/x").c_str(), (c / "x").c_str())); }, ENOTDIR},
      {"rename to a name through a file", [](auto& c) { return result(::rename((c / "d").c_str(), (c / "f/x").c_str())); }, ENOTDIR},
      {"rename of a folder into itself", [](auto& c) { return result(::rename((c / "full").c_str(), (c / "full/in").c_str())); }, EINVAL},
      {"rename of a folder into a folder below it",
       [](auto& c) {
         // The target's parent, d/sub, has to exist. Without it the rename could fail with ENOENT
         // for the missing folder, and the rule against moving a folder below itself would go
         // untested.
         if (::mkdir((c / "d/sub").c_str(), 0755) != 0) return errno;
         return result(::rename((c / "d").c_str(), (c / "d/sub/d").c_str()));
       },
       EINVAL},
      {"rename of a folder over a file", [](auto& c) { return result(::rename((c / "d").c_str(), (c / "f").c_str())); }, ENOTDIR},
      {"rename of a file over a folder", [](auto& c) { return result(::rename((c / "f").c_str(), (c / "d").c_str())); }, EISDIR},
      {"rename of a folder over a folder holding a file",
       [](auto& c) { return result(::rename((c / "d").c_str(), (c / "full").c_str())); },
       ENOTEMPTY},
      {"rename to 256 bytes", [&](auto& c) { return result(::rename((c / "f").c_str(), (c / n256).c_str())); }, ENAMETOOLONG},
      {"rename onto itself", [](auto& c) { return result(::rename((c / "f").c_str(), (c / "f").c_str())); }, 0},
      // truncate
      {"truncate of a missing file", [](auto& c) { return result(::truncate((c / "missing").c_str(), 1)); }, ENOENT},
      {"truncate of a folder", [](auto& c) { return result(::truncate((c / "d").c_str(), 1)); }, EISDIR},
      {"truncate through a file", [](auto& c) { return result(::truncate((c / "f/x").c_str(), 1)); }, ENOTDIR},
      {"truncate to a negative size", [](auto& c) { return result(::truncate((c / "f").c_str(), -1)); }, EINVAL},
      {"truncate of 256 bytes", [&](auto& c) { return result(::truncate((c / n256).c_str(), 1)); }, ENAMETOOLONG},
      // ftruncate
      {"ftruncate of a file open for reading",
       [](auto& c) {
         int fd = ::open((c / "f").c_str(), O_RDONLY);
         if (fd < 0) return errno;
         // The errno is kept before the close, which could overwrite it.
         int err = result(::ftruncate(fd, 1));
         ::close(fd);
         return err;
       },
       EINVAL},
      {"ftruncate to a negative size",
       [](auto& c) {
         // Opened for reading and writing, so that EINVAL can come from the negative size alone
         // and not from a descriptor that may not write, as in the case above.
         int fd = ::open((c / "f").c_str(), O_RDWR);
         if (fd < 0) return errno;
         int err = result(::ftruncate(fd, -1));
         ::close(fd);
         return err;
       },
       EINVAL},
      // utimensat
      {"utimensat of a missing name",
       [](auto& c) { return result(::utimensat(AT_FDCWD, (c / "missing").c_str(), nullptr, 0)); }, ENOENT},
      {"utimensat through a file",
       [](auto& c) { return result(::utimensat(AT_FDCWD, (c / "f/x").c_str(), nullptr, 0)); }, ENOTDIR},
      {"utimensat with a nanosecond count past a second",
       [](auto& c) {
         // Valid nanoseconds run from 0 to 999'999'999, so this is the first count past the range.
         // The bad value is in the atime; the mtime beside it is valid.
         const timespec t[2] = {{0, 1'000'000'000}, {0, 0}};
         return result(::utimensat(AT_FDCWD, (c / "f").c_str(), t, 0));
       },
       EINVAL},
      {"utimensat of 256 bytes",
       [&](auto& c) { return result(::utimensat(AT_FDCWD, (c / n256).c_str(), nullptr, 0)); }, ENAMETOOLONG},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases get folders e1, e2 and so on, so what one leaves behind, such as a removed "d" or
    // a file with a 255-byte name, can't change the outcome of the next.
    const fs::path dir = folder / ("e" + std::to_string(++n));
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0) << std::strerror(errno);
    ASSERT_EQ(write_file_at(dir / "f", "fffff"), 0);
    ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "full").c_str(), 0755), 0);
    ASSERT_EQ(write_file_at(dir / "full/inside", "i"), 0);
    // Waits for the upload, so the cases on "full" meet a child the server already has. The child
    // that is still to be sent has a test of its own below.
    settle(dir / "full/inside");
    EXPECT_EQ(c.call(dir), c.errnum) << "got " << std::strerror(c.call(dir));
    // A call that failed changed nothing: the file is whole.
    if (c.errnum != 0) { EXPECT_EQ(read_file(dir / "f"), "fffff"); }
  }
}

// A folder whose only child is a file not yet sent is empty at the origin,
// yet not empty.
TEST_F(FuseConformance, RmdirOfAFolderHoldingAFileNotYetSentIsRefused) {
  const fs::path d = folder / "pending";
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  ASSERT_EQ(write_file_at(d / "fresh", "x"), 0);
  // Called straight after the file is closed, with no settle between. Waiting here would let the
  // upload land, and the server's own listing would then be enough to refuse the rmdir.
  EXPECT_EQ(result(::rmdir(d.c_str())), ENOTEMPTY);
  EXPECT_EQ(read_file(d / "fresh"), "x");
  settle(d / "fresh");
  // The refused rmdir must not have cost the file its upload: it still reaches the server with its
  // contents.
  EXPECT_TRUE(until([&] { return backend::read_bytes(*behind, "/pending/fresh").value_or("") == "x"; }));
}

// ---- times -----------------------------------------------------------------------

// What a call must do to a time: move it past what it was, keep it, or set
// it to a given value.
enum class Rule { moves, stays, any };

struct Expect {
  // `any` leaves a time unchecked, and it is the default, so an empty Expect asks nothing of the
  // times. There is no rule for the atime here; the utimensat test below compares it.
  Rule mtime = Rule::any, ctime = Rule::any;
};

// Compares two readings of one item under its rules. "Moves" is strict: a time of 100 that is
// still 100 afterwards fails, as does one that went back. A missing item stops the check before
// its zero times are compared.
void check(const char* what, const Times& before, const Times& after, const Expect& e) {
  SCOPED_TRACE(what);
  ASSERT_GE(after.size, 0) << "gone";
  if (e.mtime == Rule::moves) { EXPECT_GT(after.mtime, before.mtime) << "mtime"; }
  if (e.mtime == Rule::stays) { EXPECT_EQ(after.mtime, before.mtime) << "mtime"; }
  if (e.ctime == Rule::moves) { EXPECT_GT(after.ctime, before.ctime) << "ctime"; }
  if (e.ctime == Rule::stays) { EXPECT_EQ(after.ctime, before.ctime) << "ctime"; }
}

TEST_F(FuseConformance, EachCallMovesTheTimesItShould) {
  // Each case: a folder "p" holding a file "f" with contents and a folder
  // "d"; the call, then the rules for the item it names (`item`, as named
  // after the call) and for its folder(s).
  struct Case {
    const char* what;
    // Must return 0 for the case to go on, so a case about a call that should fail has to turn the
    // expected errno into 0 itself.
    std::function<int(const fs::path& p)> call;
    std::pair<std::string, std::string> item;  // its name before and after the call; none checked when empty
    Expect of_item;
    // Applies to p and, when one is named, to `other_folder` as well: a file moved from p to p/d
    // changes the entries of both.
    Expect of_folder;
    std::string other_folder;  // a second folder the call changes, relative to p
  } cases[] = {
      {"open O_CREAT of a new file", [](auto& p) { return open_close(p / "new", O_CREAT | O_WRONLY); },
       {}, {}, {Rule::moves, Rule::moves}},
      {"open O_CREAT of a file there", [](auto& p) { return open_close(p / "f", O_CREAT | O_WRONLY); },
       {"f", "f"}, {Rule::stays, Rule::stays}, {Rule::stays, Rule::stays}},
      {"open O_TRUNC", [](auto& p) { return open_close(p / "f", O_WRONLY | O_TRUNC); },
       {"f", "f"}, {Rule::moves, Rule::moves}, {Rule::stays, Rule::stays}},
      {"open O_RDONLY and a read",
       [](auto& p) {
         int fd = ::open((p / "f").c_str(), O_RDONLY);
         if (fd < 0) return errno;
         char b[8];
         // The file holds 5 bytes and the buffer 8, so one read can take it all. How many bytes
         // came doesn't matter here, just that the read did not fail.
         const int err = ::read(fd, b, sizeof b) < 0 ? errno : 0;
         ::close(fd);
         return err;
       },
       {"f", "f"}, {Rule::stays, Rule::stays}, {Rule::stays, Rule::stays}},
      {"a write", [](auto& p) { return write_file_at(p / "f", "written"); },
       {"f", "f"}, {Rule::moves, Rule::moves}, {Rule::stays, Rule::stays}},
      {"mkdir", [](auto& p) { return result(::mkdir((p / "new").c_str(), 0755)); },
       {}, {}, {Rule::moves, Rule::moves}},
      {"rmdir", [](auto& p) { return result(::rmdir((p / "d").c_str())); },
       {}, {}, {Rule::moves, Rule::moves}},
      {"unlink", [](auto& p) { return result(::unlink((p / "f").c_str())); },
       {}, {}, {Rule::moves, Rule::moves}},
      {"rename of a file in its folder", [](auto& p) { return result(::rename((p / "f").c_str(), (p / "g").c_str())); },
       {"f", "g"}, {Rule::stays, Rule::moves}, {Rule::moves, Rule::moves}},
      {"rename of a file to another folder",
       [](auto& p) { return result(::rename((p / "f").c_str(), (p / "d/f").c_str())); },
       {"f", "d/f"}, {Rule::stays, Rule::moves}, {Rule::moves, Rule::moves}, "d"},
      {"rename of a folder", [](auto& p) { return result(::rename((p / "d").c_str(), (p / "e").c_str())); },
       {"d", "e"}, {Rule::stays, Rule::moves}, {Rule::moves, Rule::moves}},
      {"truncate", [](auto& p) { return result(::truncate((p / "f").c_str(), 123)); },
       {"f", "f"}, {Rule::moves, Rule::moves}, {Rule::stays, Rule::stays}},
      {"ftruncate",
       [](auto& p) {
         int fd = ::open((p / "f").c_str(), O_RDWR);
         if (fd < 0) return errno;
         // Cuts the file from 5 bytes to 2, while the truncate case above makes it longer, to 123,
         // so both directions have to move the times.
         const int err = result(::ftruncate(fd, 2));
         ::close(fd);
         return err;
       },
       {"f", "f"}, {Rule::moves, Rule::moves}, {Rule::stays, Rule::stays}},
      {"a failed ftruncate",
       [](auto& p) {
         int fd = ::open((p / "f").c_str(), O_RDONLY);
         if (fd < 0) return errno;
         const int err = result(::ftruncate(fd, 2));
         ::close(fd);
         // EINVAL is the outcome wanted, so it becomes 0 and the times are then checked. A call
         // that succeeded, or failed in another way, becomes EIO and stops the test.
         return err == EINVAL ? 0 : EIO;
       },
       {"f", "f"}, {Rule::stays, Rule::stays}, {Rule::stays, Rule::stays}},
      {"utimensat UTIME_NOW", [](auto& p) { return result(::utimensat(AT_FDCWD, (p / "f").c_str(), nullptr, 0)); },
       {"f", "f"}, {Rule::moves, Rule::moves}, {Rule::stays, Rule::stays}},
      {"utimensat of a folder UTIME_NOW",
       [](auto& p) { return result(::utimensat(AT_FDCWD, (p / "d").c_str(), nullptr, 0)); },
       {"d", "d"}, {Rule::moves, Rule::moves}, {Rule::stays, Rule::stays}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = folder / ("t" + std::to_string(++n));
    ASSERT_EQ(::mkdir(p.c_str(), 0755), 0) << std::strerror(errno);
    ASSERT_EQ(write_file_at(p / "f", "fffff"), 0);
    ASSERT_EQ(::mkdir((p / "d").c_str(), 0755), 0);
    // The file's upload has landed: what follows is the call's alone.
    settle(p / "f");
    // For the rename in one folder this gives "f" and "g": the times before are read under the old
    // name, and the times after under the new one, as the old one no longer exists.
    const auto& [was, is] = c.item;
    const Times item_before = was.empty() ? Times{} : times_of(p / was);
    // Read after "f" and "d" are made and the upload has settled, because making them moves the
    // folder's times too. Taken any earlier, a rule of `stays` would fail on the setup and a rule
    // of `moves` could pass because of it.
    const Times folder_before = times_of(p);
    const Times other_before = c.other_folder.empty() ? Times{} : times_of(p / c.other_folder);
    ASSERT_EQ(c.call(p), 0);
    // A case without a name after the call, such as unlink, has no item left to look at, so just
    // its folder is checked.
    if (!is.empty()) check("the item", item_before, times_of(p / is), c.of_item);
    check("its folder", folder_before, times_of(p), c.of_folder);
    if (!c.other_folder.empty()) check("the other folder", other_before, times_of(p / c.other_folder), c.of_folder);
  }
}

TEST_F(FuseConformance, UtimensatSetsWhatItIsGivenAndOmitsWhatItIsNot) {
  const fs::path f = folder / "u";
  ASSERT_EQ(write_file_at(f, "u"), 0);
  ASSERT_EQ(::mkdir((folder / "ud").c_str(), 0755), 0);
  // Nanoseconds in a second, to bring the wanted times to the unit of Times.
  const long long s = 1'000'000'000LL;
  struct Case {
    const char* what;
    timespec atime, mtime;
    // Holds a value where the call sets that time, and nothing where it passes UTIME_OMIT.
    std::optional<long long> want_atime, want_mtime;  // none: as before
  } cases[] = {
      {"both", {1'900'000'000, 0}, {1'950'000'000, 0}, 1'900'000'000 * s, 1'950'000'000 * s},
      {"mtime before atime", {200'000'000, 0}, {100'000'000, 0}, 200'000'000 * s, 100'000'000 * s},
      {"nanoseconds", {100'000'000, 100'000'000}, {200'000'000, 200'000'000},
       100'000'000 * s + 100'000'000, 200'000'000 * s + 200'000'000},
      {"past 2038", {2'147'483'648, 0}, {4'294'967'296, 0}, 2'147'483'648 * s, 4'294'967'296 * s},
      {"atime only", {1'900'000'000, 0}, {0, UTIME_OMIT}, 1'900'000'000 * s, std::nullopt},
      {"mtime only", {0, UTIME_OMIT}, {1'950'000'000, 0}, std::nullopt, 1'950'000'000 * s},
  };
  // The cases run one after another on the same item and build on each other. "Atime only" follows
  // "past 2038", so the mtime it must keep is the 4'294'967'296 seconds set there. Those two
  // values are 2 to the power of 31 and of 32, each one past what a signed or an unsigned 32-bit
  // count can hold.
  for (const fs::path& p : {f, folder / "ud"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " of " + p.filename().string());
      const Times before = times_of(p);
      const timespec t[2] = {c.atime, c.mtime};
      ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0) << std::strerror(errno);
      const Times after = times_of(p);
      // An omitted time falls back to the one read before the call, which makes "unchanged" the
      // same comparison as "set".
      EXPECT_EQ(after.atime, c.want_atime.value_or(before.atime));
      EXPECT_EQ(after.mtime, c.want_mtime.value_or(before.mtime));
      // The ctime can't be chosen by the caller. It moves with each of these calls, also when the
      // mtime is set back to 1973.
      EXPECT_GT(after.ctime, before.ctime);
    }
  }
}

TEST_F(FuseConformance, ALandingUploadMovesNoTime) {
  // A file written, then truncated (the ctime moves), then its upload lands:
  // no time moves.
  const fs::path f = folder / "landing";
  ASSERT_EQ(write_file_at(f, "contents"), 0);
  const Times written = times_of(f);
  // Leaves "con" of "contents", which is how the wait below can tell the truncated version at the
  // server from the one first written.
  ASSERT_EQ(::truncate(f.c_str(), 3), 0);
  const Times truncated = times_of(f);
  EXPECT_GT(truncated.ctime, written.ctime);
  EXPECT_GT(truncated.mtime, written.mtime);
  settle(f);
  ASSERT_TRUE(until([&] { return backend::read_bytes(*behind, "/landing").value_or("") == "con"; }));
  const Times landed = times_of(f);
  // Compared with the times after the truncate, the last change a program made. A drive that took
  // over the server's time of the upload would differ here.
  EXPECT_EQ(landed.mtime, truncated.mtime);
  EXPECT_EQ(landed.ctime, truncated.ctime);
  // And a time a program set after writing stays after the landing.
  ASSERT_EQ(write_file_at(f, "again"), 0);
  const timespec t[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), t, 0), 0);
  // Read after utimensat, which moves the ctime itself. What follows asks that the landing doesn't
  // move it a second time.
  const Times set = times_of(f);
  settle(f);
  // The 1'000'000'000 seconds given above, in nanoseconds. The upload happens now, so a time taken
  // from it would be far later.
  EXPECT_EQ(times_of(f).mtime, 1'000'000'000LL * 1'000'000'000LL);
  EXPECT_EQ(times_of(f).ctime, set.ctime);
}

// ---- versions ---------------------------------------------------------------------

TEST_F(FuseConformance, AReaderKeepsTheVersionItOpened) {
  const fs::path f = folder / "versions.txt";
  ASSERT_EQ(write_file_at(f, "11111"), 0);
  settle(f);
  // Opened once the first version has landed, and held open across the change. The two bytes read
  // below leave its offset at 2, with three bytes of "11111" to come.
  int old_reader = ::open(f.c_str(), O_RDONLY);
  ASSERT_GE(old_reader, 0);
  char buf[64] = {};
  ASSERT_EQ(::read(old_reader, buf, 2), 2);
  // Another client changes it at the origin; the drive hears of it.
  ASSERT_TRUE(backend::write_bytes(*behind, "/versions.txt", "2222222222"));
  for (const auto& state : davfs::live_states()) davfs::drop_listings(*state);
  mount::signal_changed(connection.id);
  // The size going from 5 to 10 shows that the drive knows of the new version. Without this wait
  // the next open could still be given the old one.
  ASSERT_TRUE(until([&] { return times_of(f).size == 10; }));
  // Another program opens it: the new version.
  EXPECT_EQ(read_file(f), "2222222222");
  // The first reader reads on in its own, and so does a reader of the new one.
  int new_reader = ::open(f.c_str(), O_RDONLY);
  ASSERT_GE(new_reader, 0);
  ASSERT_EQ(::read(new_reader, buf, 4), 4);
  // Cleared so that bytes from the earlier reads can't be mistaken for the result of the next one.
  std::memset(buf, 0, sizeof buf);
  ssize_t n = ::read(old_reader, buf, sizeof buf);
  // From offset 2 the old version has "111" left; had the reader been switched to the new one it
  // would get eight 2s. A failed read gives -1, which is turned into a length of 0.
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "111");
  n = ::read(new_reader, buf, sizeof buf);
  // Four of the ten bytes are already read, so six remain. The old reader's read in between must
  // not have moved this offset.
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "222222");
  ::close(old_reader);
  ::close(new_reader);
  // Closing the old reader last used on the first version must not bring that version back,
  // neither its contents nor its size.
  EXPECT_EQ(read_file(f), "2222222222");
  EXPECT_EQ(times_of(f).size, 10);
}

// ---- copying tools ---------------------------------------------------------------

TEST_F(FuseConformance, CopyingToolsKeepEveryTimeAlsoAfterARestart) {
  // A tree whose files and folders all carry set times, deepest folders
  // touched last (as a copy leaves them).
  ASSERT_EQ(shell("mkdir -p \"$T/src/a/b/c\" \"$T/src/e\"; "
                  "for f in top a/one a/b/two a/b/c/three e/four; do echo $f > \"$T/src/$f.txt\"; done; "
                  "i=0; for p in $(cd \"$T/src\" && find . -depth); do i=$((i+1)); "
                  "touch -h -d \"2001-02-0$((i % 9 + 1))T04:05:0$((i % 10))\" \"$T/src/$p\"; done"),
            0)
      << shell_output();
  // The commands differ in who makes the target. The slash after src has rsync copy what is inside
  // it, tar needs the folder made first, and cp needs it absent, or it would put the tree at
  // $D/src instead.
  struct Tool {
    const char* what;
    std::string copy;  // into the folder named by $D
  } tools[] = {
      {"rsync -a", "rsync -a \"$T/src/\" \"$D/\""},
      {"tar x", "mkdir \"$D\"; tar -C \"$T/src\" -cf \"$T/t.tar\" .; tar -C \"$D\" -xf \"$T/t.tar\""},
      {"cp -a", "cp -a \"$T/src\" \"$D\""},
  };
  // rsync compares sizes and times; every item it would touch is listed.
  // rsync and cp keep nanoseconds too (tar's archive holds whole seconds).
  auto unchanged = [&](const std::string& dest) {
    // Lists each path with its time to the fraction of a second. Both sides run find from inside
    // their own tree, so the paths start alike, and sort them, since the order find gives depends
    // on the filesystem.
    const std::string exact =
        dest == "copy-tar" ? "" : "; diff <(cd \"$T/src\" && find . -printf '%p %T@\\n' | sort) "
                                  "<(cd \"" + dest + "\" && find . -printf '%p %T@\\n' | sort)";
    // With -n rsync copies nothing and just lists what it would change, so an empty list means
    // that the two trees agree. The list is printed before exit 1, which leaves it in the output
    // for the failure message.
    const int code = shell("out=$(rsync -rtn --itemize-changes \"$T/src/\" \"" + dest + "/\"); "
                           "test -z \"$out\" || { echo \"$out\"; exit 1; }" + exact);
    // Empty for an unchanged tree, otherwise what the script printed, so that comparing with ""
    // puts the differing items in the test's message.
    return code == 0 ? std::string() : shell_output();
  };
  for (const auto& t : tools) {
    SCOPED_TRACE(t.what);
    // The first letter picks the name: 'r' gives copy-rsync, 't' copy-tar and anything else
    // copy-cp. The loops below and the test for copy-tar in `unchanged` spell these names out, so
    // a new tool needs changes there too.
    const std::string dest = std::string("copy-") + (t.what[0] == 'r' ? "rsync" : t.what[0] == 't' ? "tar" : "cp");
    ASSERT_EQ(shell("D=" + dest + "; " + t.copy), 0) << shell_output();
    // Checked right after the copy, with no wait for the uploads, so the times must be right while
    // files may still be on their way.
    EXPECT_EQ(unchanged(dest), "");
  }
  // Once every upload has landed, and after the program starts again.
  for (const char* dest : {"copy-rsync", "copy-tar", "copy-cp"})
    ASSERT_TRUE(until([&] {
      // The source files hold their own path without the ending, and a newline from echo. This one
      // lies deepest in the tree.
      return backend::read_bytes(*behind, std::string("/") + dest + "/a/b/c/three.txt").value_or("") ==
             "a/b/c/three\n";
    }));
  ASSERT_EQ(shell("sync"), 0);
  for (const char* dest : {"copy-rsync", "copy-tar", "copy-cp"}) {
    SCOPED_TRACE(std::string("landed ") + dest);
    // The wait above looked at one file per copy. Settling all five makes sure that the times are
    // compared after their uploads and not during them.
    for (const char* f : {"top.txt", "a/one.txt", "a/b/two.txt", "a/b/c/three.txt", "e/four.txt"}) settle(folder / dest / f);
    EXPECT_EQ(unchanged(dest), "");
  }
  drive.files->stop();
  // The old mount must be gone before the program is started again on the same folder.
  ASSERT_TRUE(until([&] { return !is_mounted(folder); }));
  start_files();
  for (const char* dest : {"copy-rsync", "copy-tar", "copy-cp"}) {
    SCOPED_TRACE(std::string("after a restart ") + dest);
    // The new process has nothing of the first one's memory, so times kept just there would be
    // lost and show up here.
    EXPECT_EQ(unchanged(dest), "");
  }
}

}  // namespace
}  // namespace vellora::test
