// What programs expect of a filesystem, over a mounted drive: names past 255
// bytes, folder times that move with their children, a removed file that
// stays usable while open, offsets past 2 GiB, modes and owners taken
// without being kept, times kept by touch, cp -p, rsync -a and tar, and a
// rename over a file that never loses it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/mount_watch.h"
#include "support/forwarding_extension.h"
#include "support/presented_drive.h"

namespace vellora::test {
namespace {

using platform::fp::Error;
using platform::fp::ErrorDomain;

int errno_of_call(long r) { return r < 0 ? errno : 0; }

// Runs a shell line with the drive as the working folder and T as a scratch
// folder beside it; its exit status.
int sh(const fs::path& drive, const fs::path& scratch, const std::string& line) {
  const fs::path script = scratch / "step.sh";
  test::write_file(script, "set -e; umask 022; cd \"$1\"; T=\"$2\"; " + line + "\n");
  const std::string cmd = "bash '" + script.string() + "' '" + drive.string() + "' '" + scratch.string() + "'";
  return std::system(cmd.c_str());
}

TEST_F(Presented, NamesPast255BytesAreTooLong) {
  const std::string longest(255, 'x'), too_long(256, 'x');
  struct Case {
    const char* what;
    std::function<long()> call;
    int errnum;
  } cases[] = {
      {"create 255", [&] { int fd = ::open(at(longest).c_str(), O_CREAT | O_WRONLY, 0644); if (fd >= 0) ::close(fd); return fd; }, 0},
      {"create 256", [&] { return static_cast<long>(::open(at(too_long).c_str(), O_CREAT | O_WRONLY, 0644)); }, ENAMETOOLONG},
      {"stat 256", [&] { struct stat st {}; return static_cast<long>(::stat(at(too_long).c_str(), &st)); }, ENAMETOOLONG},
      {"mkdir 256", [&] { return static_cast<long>(::mkdir(at("Docs/" + too_long).c_str(), 0755)); }, ENAMETOOLONG},
      {"rename to 256", [&] { return static_cast<long>(::rename(at("a.txt").c_str(), at(too_long).c_str())); }, ENAMETOOLONG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(errno_of_call(c.call()), c.errnum);
  }
  EXPECT_TRUE(ext->wait_for_contents(kRoot, longest, ""));
  EXPECT_TRUE(fs::exists(at("a.txt")));
}

TEST_F(Presented, AFoldersTimesMoveWithItsChildren) {
  struct stat before {};
  ASSERT_EQ(::stat(at("Docs").c_str(), &before), 0);
  std::function<void()> steps[] = {
      [&] { test::write_file(at("Docs/new.txt"), "n"); },
      [&] { ASSERT_EQ(::rename(at("Docs/new.txt").c_str(), at("Docs/renamed.txt").c_str()), 0); },
      [&] { ASSERT_EQ(::unlink(at("Docs/renamed.txt").c_str()), 0); },
  };
  for (auto& step : steps) {
    step();
    struct stat after {};
    ASSERT_EQ(::stat(at("Docs").c_str(), &after), 0);
    EXPECT_GT(after.st_mtim.tv_sec * 1'000'000'000L + after.st_mtim.tv_nsec,
              before.st_mtim.tv_sec * 1'000'000'000L + before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_ctim.tv_sec, after.st_mtim.tv_sec);
    before = after;
  }
}

TEST_F(Presented, ARemovedFileStaysUsableWhileOpen) {
  int fd = ::open(at("a.txt").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::unlink(at("a.txt").c_str()), 0);
  EXPECT_TRUE(has_call("delete a.txt"));
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_nlink, 0u);
  ASSERT_EQ(::pwrite(fd, "ALPHA", 5, 0), 5);
  char buf[8] = {};
  EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 5);
  EXPECT_EQ(std::string(buf, 5), "ALPHA");
  EXPECT_EQ(::close(fd), 0);
  // Nothing of it goes back to the origin.
  ASSERT_TRUE(until([&] { return presenter->counts().open_files == 0; }));
  EXPECT_EQ(ext->contents_of(kRoot, "a.txt"), std::nullopt);
  EXPECT_FALSE(fs::exists(at("a.txt")));
}

TEST_F(Presented, OffsetsPast2GiB) {
  const off_t far = (off_t{5} << 29) + 7;  // 2.5 GiB and a bit
  int fd = ::open(at("sparse.bin").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t{3} << 30), 0);
  ASSERT_EQ(::pwrite(fd, "far", 3, far), 3);
  char buf[4] = {};
  ASSERT_EQ(::pread(fd, buf, 3, far), 3) << std::strerror(errno);
  EXPECT_EQ(std::string(buf, 3), "far");
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, off_t{3} << 30);
  // Removed before it is closed: the test sends no 3 GiB anywhere.
  ASSERT_EQ(::unlink(at("sparse.bin").c_str()), 0);
  EXPECT_EQ(::close(fd), 0);
}

TEST_F(Presented, ARenameOverAFileNeverLosesIt) {
  // The move itself is refused: the file there comes back under its name.
  ext->fail("move", Error{ErrorDomain::cocoa, platform::fp::kCocoaFileWriteNoPermission}, 2);
  EXPECT_EQ(errno_of_call(::rename(at("a.txt").c_str(), at("b.txt").c_str())), EACCES);
  EXPECT_EQ(ext->contents_of(kRoot, "b.txt"), "bravo!");
  EXPECT_EQ(ext->contents_of(kRoot, "a.txt"), "alpha");
  EXPECT_EQ(test::read_file(at("b.txt")), "bravo!");
  EXPECT_EQ(test::read_file(at("a.txt")), "alpha");
  // Refused only for the move (the first modify, stepping aside, went).
  ext->fail("move", std::nullopt);
  ext->fail("modify", Error{ErrorDomain::cocoa, platform::fp::kCocoaFileWriteNoPermission});
  EXPECT_EQ(errno_of_call(::rename(at("a.txt").c_str(), at("b.txt").c_str())), EACCES);
  EXPECT_EQ(ext->contents_of(kRoot, "b.txt"), "bravo!");
  ext->fail("modify", std::nullopt);
  EXPECT_EQ(ext->names_in(kRoot), (std::vector<std::string>{"Docs", "a.txt", "b.txt", "name with spaces é.txt"}));
}

// An editor's save (a new file written, synced, closed and renamed over the
// old) sends its bytes once: the new file's upload, then one move that
// replaces the old file, which keeps its identity; no second upload, no
// removal, nothing stepped aside or fetched.
TEST_F(Presented, AnEditorsSaveIsOneUploadAndOneMove) {
  auto changes = [&] {
    Calls out;
    for (const auto& c : ext->calls())
      if (c.starts_with("create") || c.starts_with("modify") || c.starts_with("delete") || c.starts_with("fetch"))
        out.push_back(c);
    return out;
  };
  struct stat before {};
  ASSERT_EQ(::stat(at("b.txt").c_str(), &before), 0);
  ext->take_calls();
  int fd = ::open(at(".b.txt.swp").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "saved", 5), 5);
  ASSERT_EQ(::fsync(fd), 0);
  ASSERT_EQ(::close(fd), 0);
  struct stat swp {};
  ASSERT_EQ(::stat(at(".b.txt.swp").c_str(), &swp), 0);
  ASSERT_EQ(::rename(at(".b.txt.swp").c_str(), at("b.txt").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(test::read_file(at("b.txt")), "saved");
  ASSERT_TRUE(until([&] { return presenter->counts().pending_uploads == 0; }));
  EXPECT_EQ(changes(), (Calls{"create .b.txt.swp", "modify .b.txt.swp name=b.txt replacing"}));
  // The saved file keeps its identifier at the origin; the name shows the
  // moved inode, as rename(2) has it.
  EXPECT_EQ(ext->id_at(kRoot, "b.txt"), "b");
  EXPECT_EQ(ext->contents_of(kRoot, "b.txt"), "saved");
  struct stat after {};
  ASSERT_EQ(::stat(at("b.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, swp.st_ino);
  EXPECT_EQ(after.st_size, 5);
  EXPECT_EQ(ext->names_in(kRoot), (std::vector<std::string>{"Docs", "a.txt", "b.txt", "name with spaces é.txt"}));
  // Saved again: the same again, still under the same identifier.
  ext->take_calls();
  test::write_file(at(".b.txt.swp"), "saved twice");
  fd = ::open(at(".b.txt.swp").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fsync(fd), 0);
  ASSERT_EQ(::close(fd), 0);
  ASSERT_EQ(::rename(at(".b.txt.swp").c_str(), at("b.txt").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(test::read_file(at("b.txt")), "saved twice");
  EXPECT_EQ(changes(), (Calls{"create .b.txt.swp", "modify .b.txt.swp name=b.txt replacing"}));
  EXPECT_EQ(ext->id_at(kRoot, "b.txt"), "b");
}

TEST_F(Presented, ANewFileRenamedBeforeItsUploadIsMadeOnceUnderItsFinalName) {
  presenter->stop();
  presenter.reset();
  options = [](PresenterOptions& o) { o.upload_delay = 3600s; };
  mount();
  test::write_file(at("Docs/.report.txt.tmp"), "report");
  ASSERT_EQ(::rename(at("Docs/.report.txt.tmp").c_str(), at("Docs/report.txt").c_str()), 0);
  // Held by the delay: nothing has gone yet; the drive shows it all the same.
  EXPECT_EQ(count_calls("create .report.txt.tmp"), 0);
  EXPECT_EQ(test::read_file(at("Docs/report.txt")), "report");
  EXPECT_EQ(names_in(at("Docs")), (std::set<std::string>{"inside.txt", "report.txt"}));
  // fsync sends it at once, under its final name, in one call.
  int fd = ::open(at("Docs/report.txt").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::fsync(fd), 0);
  ::close(fd);
  EXPECT_EQ(ext->contents_of("docs", "report.txt"), "report");
  EXPECT_EQ(count_calls("create report.txt"), 1);
  auto calls = ext->calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.starts_with("modify"); }), 0);

  // Written under a temporary name and renamed over an existing file: an
  // unsent change of that file, which keeps its identity; one upload.
  ext->take_calls();
  test::write_file(at(".a.txt.XYZ"), "replaced by rsync");
  ASSERT_EQ(::rename(at(".a.txt.XYZ").c_str(), at("a.txt").c_str()), 0) << std::strerror(errno);
  EXPECT_TRUE(ext->calls().empty());
  EXPECT_EQ(test::read_file(at("a.txt")), "replaced by rsync");
  fd = ::open(at("a.txt").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::fsync(fd), 0);
  ::close(fd);
  EXPECT_EQ(ext->calls(), Calls{"modify a.txt contents"});
  EXPECT_EQ(ext->item_now("a").filename, "a.txt");
  EXPECT_EQ(ext->contents_of(kRoot, "a.txt"), "replaced by rsync");
  EXPECT_FALSE(fs::exists(at(".a.txt.XYZ")));
}

// The release of a closed file comes after close() returns, in the
// background; a duplicate descriptor holds it back for as long as it is
// open. A save renamed over a file in between is still what its program
// closed: an unsent change of the file it replaces, which keeps its
// identity, never a removal of that file and a new one.
TEST_F(Presented, ASaveClosedButNotYetReleasedReplacesAFileKeepingItsIdentity) {
  presenter->stop();
  presenter.reset();
  options = [](PresenterOptions& o) { o.upload_delay = 3600s; };
  mount();
  int fd = ::open(at(".a.txt.XYZ").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "saved", 5), 5);
  const int held = ::dup(fd);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::close(fd), 0);  // flushed; the release waits for `held`
  ext->take_calls();
  ASSERT_EQ(::rename(at(".a.txt.XYZ").c_str(), at("a.txt").c_str()), 0) << std::strerror(errno);
  EXPECT_TRUE(ext->calls().empty());
  ::close(held);
  fd = ::open(at("a.txt").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::fsync(fd), 0);
  ::close(fd);
  EXPECT_EQ(ext->calls(), Calls{"modify a.txt contents"});
  EXPECT_EQ(ext->item_now("a").filename, "a.txt");
  EXPECT_EQ(ext->contents_of(kRoot, "a.txt"), "saved");
}

TEST_F(Presented, ModesAndOwnIdsAreTakenAndTimesKept) {
  const fs::path scratch = dir.path() / "scratch";
  fs::create_directories(scratch / "tree" / "sub");
  test::write_file(scratch / "tree" / "run.sh", "#!/bin/sh\n");
  test::write_file(scratch / "tree" / "sub" / "data.txt", "data");
  ASSERT_EQ(::chmod((scratch / "tree" / "run.sh").c_str(), 0755), 0);
  ASSERT_EQ(sh(at(""), scratch, "touch -d 2001-02-03T04:05:06 \"$T/tree/run.sh\" \"$T/tree/sub/data.txt\""), 0);

  struct Case {
    const char* what;
    std::string line;
    std::string copied;  // the copy of tree/sub/data.txt
  } cases[] = {
      {"cp -a", "cp -a \"$T/tree\" cpa", "cpa/sub/data.txt"},
      {"rsync -a", "rsync -a \"$T/tree/\" rs/", "rs/sub/data.txt"},
      {"cp -p", "mkdir cpp && cp -p \"$T/tree/sub/data.txt\" cpp/", "cpp/data.txt"},
      {"tar x", "tar -C \"$T/tree\" -cf \"$T/t.tar\" . && mkdir tx && tar -C tx -xf \"$T/t.tar\"", "tx/sub/data.txt"},
      {"touch -d", "echo x > td.txt && touch -d 2001-02-03T04:05:06 td.txt", "td.txt"},
  };
  struct stat want {};
  ASSERT_EQ(::stat((scratch / "tree" / "sub" / "data.txt").c_str(), &want), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(sh(at(""), scratch, c.line), 0);
    struct stat st {};
    ASSERT_EQ(::stat(at(c.copied).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, want.st_mtim.tv_sec);
  }
  // rsync's second run copies nothing (it sets the mode the drive does not
  // keep again, which is all); after a restart the times still show.
  ASSERT_EQ(sh(at(""), scratch, "rsync -a --itemize-changes \"$T/tree/\" rs/ > \"$T/second\""), 0);
  const std::string second = test::read_file(scratch / "second");
  EXPECT_EQ(second.find('>'), std::string::npos) << second;
  ASSERT_TRUE(until([&] { return presenter->counts().pending_uploads == 0; }));
  presenter->stop();
  presenter.reset();
  mount();
  struct stat st {};
  ASSERT_EQ(::stat(at("cpp/data.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, want.st_mtim.tv_sec);
  EXPECT_EQ(test::read_file(at("rs/run.sh")), "#!/bin/sh\n");
}

// The attributes as the drive says they are now, not as the kernel remembers them.
struct stat fresh_stat(const fs::path& p) {
  struct statx sx {};
  struct stat st {};
  if (::statx(AT_FDCWD, p.c_str(), AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &sx) != 0) return st;
  st.st_size = static_cast<off_t>(sx.stx_size);
  st.st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
  st.st_atim = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
  st.st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
  return st;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

TEST_F(Presented, ALandingUploadMovesNoTime) {
  // A file written here: its times are the write's, before and after its upload lands.
  test::write_file(at("written.txt"), "w");
  const struct stat written = fresh_stat(at("written.txt"));
  // A folder whose time a program set after writing into it (rsync -a, tar x, cp -a).
  ASSERT_EQ(::mkdir(at("set").c_str(), 0755), 0);
  test::write_file(at("set/child.txt"), "c");
  const timespec set_times[2] = {{1'000'000'000, 5}, {1'100'000'000, 7}};  // atime, mtime
  ASSERT_EQ(::utimensat(AT_FDCWD, at("set").c_str(), set_times, 0), 0);
  const struct stat folder = fresh_stat(at("set"));
  EXPECT_TRUE(same_time(folder.st_mtim, set_times[1]));
  EXPECT_TRUE(same_time(folder.st_atim, set_times[0]));

  ASSERT_TRUE(ext->wait_for_contents(kRoot, "written.txt", "w"));
  ASSERT_TRUE(until([&] { return presenter->counts().pending_uploads == 0; }));
  const struct stat landed = fresh_stat(at("written.txt"));
  EXPECT_TRUE(same_time(landed.st_mtim, written.st_mtim));
  EXPECT_TRUE(same_time(landed.st_ctim, written.st_ctim));
  const struct stat folder_now = fresh_stat(at("set"));
  EXPECT_TRUE(same_time(folder_now.st_mtim, set_times[1]));
  EXPECT_TRUE(same_time(folder_now.st_atim, set_times[0]));

  // The folder's set time survives a restart; a child made there later moves it.
  presenter->stop();
  presenter.reset();
  mount();
  EXPECT_TRUE(same_time(fresh_stat(at("set")).st_mtim, set_times[1]));
  test::write_file(at("set/later.txt"), "l");
  EXPECT_GT(fresh_stat(at("set")).st_mtim.tv_sec, set_times[1].tv_sec);
}

// A server that stamps a moved item anew: the move's answer carries a new
// version and a later time, the contents unchanged.
class StampingMoves final : public ForwardingExtension {
 public:
  using ForwardingExtension::ForwardingExtension;
  std::shared_ptr<Progress> modify_item(const Item& item, const ItemVersion& base, ItemFields changed,
                                        const std::optional<fs::path>& contents, platform::fp::ModifyItemOptions o,
                                        platform::fp::ChangeCompletion done) override {
    if (!(changed & (platform::fp::kFieldFilename | platform::fp::kFieldParentItemIdentifier)))
      return inner_->modify_item(item, base, changed, contents, o, std::move(done));
    return inner_->modify_item(
        item, base, changed, contents, o,
        [done](std::optional<Item> got, ItemFields pending, bool fetch, std::optional<Error> e) {
          if (got) {
            got->version.content += "-stamped";
            got->content_modification_date = std::chrono::system_clock::now() + std::chrono::hours(1);
          }
          done(std::move(got), pending, fetch, std::move(e));
        });
  }
};

TEST_F(Presented, ARenameKeepsTheModificationTimeAServerStampsAnew) {
  presenter->stop();
  presenter.reset();
  over = std::make_shared<StampingMoves>(ext);
  mount();

  test::write_file(at("written.txt"), "w");
  test::write_file(at("set.txt"), "s");
  const timespec set_times[2] = {{1'000'000'000, 5}, {1'100'000'000, 7}};  // atime, mtime
  ASSERT_EQ(::utimensat(AT_FDCWD, at("set.txt").c_str(), set_times, 0), 0);
  ASSERT_EQ(::mkdir(at("made").c_str(), 0755), 0);
  ASSERT_TRUE(ext->wait_for_contents(kRoot, "written.txt", "w"));
  ASSERT_TRUE(ext->wait_for_contents(kRoot, "set.txt", "s"));
  ASSERT_TRUE(until([&] { return presenter->counts().pending_uploads == 0; }));
  struct Case {
    const char* what;
    std::string from, to;
  } cases[] = {
      {"a file written here", "written.txt", "Docs/written.txt"},
      {"a file whose times a program set", "set.txt", "set-renamed.txt"},
      {"a file of the origin", "a.txt", "a-renamed.txt"},
      {"a folder made here", "made", "made-renamed"},
      {"a folder of the origin", "Docs", "Docs-renamed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const struct stat before = fresh_stat(at(c.from));
    ASSERT_EQ(::rename(at(c.from).c_str(), at(c.to).c_str()), 0) << std::strerror(errno);
    const struct stat after = fresh_stat(at(c.to));
    EXPECT_TRUE(same_time(after.st_mtim, before.st_mtim));
    EXPECT_TRUE(same_time(after.st_atim, before.st_atim));
  }
}

TEST_F(Presented, AFailedUploadIsKeptAndLandsOnceTheOriginTakesIt) {
  ext->fail("modify", Error{ErrorDomain::file_provider, platform::fp::kErrorServerUnreachable}, 3);
  test::write_file(at("a.txt"), "new words");
  // close() returned at once; the upload fails three times and then lands.
  EXPECT_TRUE(ext->wait_for_contents(kRoot, "a.txt", "new words"));
  EXPECT_GE(count_calls("modify a.txt contents"), 4);
  EXPECT_EQ(test::read_file(at("a.txt")), "new words");
}

TEST_F(Presented, AnUploadLeftByAStoppedPresenterIsSentAtTheNextStart) {
  ext->fail("modify", Error{ErrorDomain::file_provider, platform::fp::kErrorServerUnreachable});
  ext->fail("create", Error{ErrorDomain::file_provider, platform::fp::kErrorServerUnreachable});
  test::write_file(at("a.txt"), "unsent change");
  test::write_file(at("Docs/made.txt"), "unsent file");
  ASSERT_TRUE(until([&] { return count_calls("create made.txt") >= 1 && count_calls("modify a.txt contents") >= 1; }));
  presenter->stop();
  presenter.reset();
  EXPECT_TRUE(fs::exists(dir.path() / "replicas" / "pending.log"));
  ext->fail("modify", std::nullopt);
  ext->fail("create", std::nullopt);
  mount();
  EXPECT_TRUE(ext->wait_for_contents(kRoot, "a.txt", "unsent change"));
  EXPECT_TRUE(ext->wait_for_contents("docs", "made.txt", "unsent file"));
  EXPECT_EQ(test::read_file(at("Docs/made.txt")), "unsent file");
}

TEST(PresenterKilled, AnUploadPendingWhenThePresentersProcessIsKilledIsSentAtTheNextStart) {
  std::string why;
  if (!test::fuse_usable(&why)) GTEST_SKIP() << "FUSE is missing on this machine: " << why;
  test::TempDir dir;
  PresenterOptions o;
  o.folder = dir.path() / "Drive";
  o.replica_dir = dir.path() / "replicas";
  o.upload_retry = 50ms;
  auto fake = [] {
    auto ext = std::make_shared<FakeExtension>(100);
    ext->put_file("a", kRoot, "a.txt", "alpha");
    return ext;
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The presenter's own process, whose origin takes no upload.
    auto ext = fake();
    ext->fail("modify", platform::fp::Error{platform::fp::ErrorDomain::file_provider,
                                            platform::fp::kErrorServerUnreachable});
    auto p = Presenter::start({"dom", "Work"}, ext, o);
    if (!p) ::_exit(2);
    test::write_file(dir.path() / "ready", "");
    for (;;) ::pause();
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{child};
  ASSERT_TRUE(until([&] { return fs::exists(dir.path() / "ready"); }));
  test::write_file(o.folder / "a.txt", "written before the kill");
  // Named in the log as closed by its writer: what a restart sends.
  ASSERT_TRUE(until([&] {
    return test::read_file(o.replica_dir / "pending.log").find("\"closed\":\"1\"") != std::string::npos;
  }));
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);

  // The next start (over the dead mount the kill left) sends it.
  auto ext = fake();
  auto p = Presenter::start({"dom", "Work"}, ext, o);
  ASSERT_TRUE(p) << p.error();
  // The dead mount was taken away, not covered: covered, it would show again,
  // dead, once this one goes.
  const std::string table = test::read_file("/proc/self/mountinfo");
  EXPECT_EQ(std::ranges::count(platform::mount_points_of(table), o.folder.string()), 1) << table;
  EXPECT_TRUE(ext->wait_for_contents(kRoot, "a.txt", "written before the kill"));
  EXPECT_EQ(test::read_file(o.folder / "a.txt"), "written before the kill");
  (*p)->stop();
}

}  // namespace
}  // namespace vellora::test
