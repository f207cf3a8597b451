// The FUSE presenter over a recording fake extension, mounted in a temporary
// folder and used through real system calls: what each call becomes at the
// extension, listings over several pages, the errno of each error, change
// passes reaching the kernel's caches, and the replica store's reuse and
// eviction.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/fuse/presenter.h"
#include "support/fuse_check.h"
#include "support/presented_drive.h"
#include "support/temp_env.h"

namespace vellora::platform::fp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Calls;
using test::FakeExtension;
using test::Presented;
using test::errno_after;
using test::names_in;
using test::until;
using test::kRoot;

TEST_F(Presented, ListsEveryPageWithNamesSizesDatesAndKinds) {
  EXPECT_EQ(names_in(at("")), (std::set<std::string>{"Docs", "a.txt", "b.txt", "name with spaces é.txt"}));
  // Four items at two a page: the enumeration was followed to its end.
  EXPECT_TRUE(has_call("enumerate / initial"));
  EXPECT_TRUE(has_call("enumerate / 2"));

  struct Case {
    std::string path;
    bool folder;
    off_t size;
  } cases[] = {{"Docs", true, 0}, {"a.txt", false, 5}, {"b.txt", false, 6},
               {"name with spaces é.txt", false, 7}, {"Docs/inside.txt", false, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st {};
    ASSERT_EQ(::stat(at(c.path).c_str(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(S_ISDIR(st.st_mode), c.folder);
    if (!c.folder) {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_size, c.size);
      EXPECT_EQ(st.st_mtim.tv_sec, 1'700'000'000);
    }
    EXPECT_EQ(st.st_uid, ::getuid());
  }
  struct stat st {};
  EXPECT_NE(::stat(at("missing.txt").c_str(), &st), 0);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(Presented, ReadsFromReplicasFetchedOncePerVersion) {
  EXPECT_EQ(test::read_file(at("a.txt")), "alpha");
  EXPECT_EQ(test::read_file(at("a.txt")), "alpha");
  EXPECT_EQ(count_calls("fetch a.txt"), 1);

  // A newer version at the origin, reported by a change pass: its size shows
  // and its contents are fetched again.
  WorkingSetReport report;
  report.domain = "dom";
  report.updated.push_back(ext->change_behind("a", "alpha, longer now"));
  presenter->changed(report);
  struct stat st {};
  ASSERT_TRUE(until([&] { return ::stat(at("a.txt").c_str(), &st) == 0 && st.st_size == 17; }));
  EXPECT_EQ(test::read_file(at("a.txt")), "alpha, longer now");
  EXPECT_EQ(count_calls("fetch a.txt"), 2);

  // A deletion at the origin, reported: the name goes.
  ext->remove_behind("b");
  WorkingSetReport gone;
  gone.deleted.push_back("b");
  presenter->changed(gone);
  EXPECT_TRUE(until([&] { return ::stat(at("b.txt").c_str(), &st) != 0 && errno == ENOENT; }));
}

TEST_F(Presented, EvictsLeastRecentlyUsedClosedReplicas) {
  presenter->stop();
  presenter.reset();
  mount(8);  // room for one of the small files at a time
  EXPECT_EQ(test::read_file(at("a.txt")), "alpha");
  {
    // Held open, a replica stays however full the store is.
    int fd = ::open(at("b.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(test::read_file(at("name with spaces é.txt")), "charlie");
    char buf[16] = {};
    EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 6);
    EXPECT_EQ(std::string(buf, 6), "bravo!");
    ::close(fd);
  }
  // The kernel releases closed files after close() returns.
  ASSERT_TRUE(until([&] { return presenter->counts().open_files == 0; }));
  EXPECT_EQ(test::read_file(at("a.txt")), "alpha");
  EXPECT_EQ(count_calls("fetch a.txt"), 2);
  EXPECT_EQ(count_calls("fetch b.txt"), 1);
}

TEST_F(Presented, WritesGoThroughCreateAndModify) {
  // A new file: close() returns with the bytes here; the origin gets it
  // once, made with its contents.
  test::write_file(at("Docs/new.txt"), "fresh words");
  ASSERT_TRUE(ext->wait_for_contents("docs", "new.txt", "fresh words"));
  Calls calls = ext->take_calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "create new.txt"), 1);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.starts_with("modify"); }), 0);

  // Appending works on a copy of the current contents; fsync waits for the upload.
  {
    int fd = ::open(at("a.txt").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, " and more", 9), 9);
    EXPECT_EQ(::fsync(fd), 0);
    EXPECT_EQ(ext->contents_of(kRoot, "a.txt"), "alpha and more");
    ASSERT_EQ(::close(fd), 0);
  }
  struct stat st {};
  ASSERT_EQ(::stat(at("a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 14);
  // What was sent is read back without a fetch, at once after close.
  ext->take_calls();
  {
    int fd = ::open(at("a.txt").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "!", 1), 1);
    ASSERT_EQ(::close(fd), 0);
  }
  EXPECT_EQ(test::read_file(at("a.txt")), "alpha and more!");
  EXPECT_FALSE(has_call("fetch a.txt"));
  ASSERT_TRUE(ext->wait_for_contents(kRoot, "a.txt", "alpha and more!"));
  EXPECT_EQ(test::read_file(at("a.txt")), "alpha and more!");
  EXPECT_FALSE(has_call("fetch a.txt"));

  // Truncation by name.
  ASSERT_EQ(::truncate(at("b.txt").c_str(), 2), 0) << std::strerror(errno);
  EXPECT_EQ(test::read_file(at("b.txt")), "br");
  EXPECT_TRUE(ext->wait_for_contents(kRoot, "b.txt", "br"));

  // Replaced whole (O_TRUNC): nothing fetched first.
  ext->take_calls();
  test::write_file(at("name with spaces é.txt"), "new c");
  EXPECT_TRUE(ext->wait_for_contents(kRoot, "name with spaces é.txt", "new c"));
  EXPECT_FALSE(has_call("fetch name with spaces é.txt"));
}

// A walk (find, ls -l, cp -r) opens, looks up and stats every entry of a
// folder and writes into it: one enumeration serves all of that until a
// change pass says the folder changed.
TEST_F(Presented, AFolderIsListedOnceUntilAChangeSaysOtherwise) {
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    for (const auto& name : names_in(at("Docs"))) {
      struct stat st {};
      EXPECT_EQ(::stat(at("Docs/" + name).c_str(), &st), 0) << name;
    }
  }
  test::write_file(at("Docs/one.txt"), "1");
  test::write_file(at("Docs/two.txt"), "2");
  EXPECT_EQ(names_in(at("Docs")), (std::set<std::string>{"inside.txt", "one.txt", "two.txt"}));
  EXPECT_EQ(count_calls("enumerate Docs initial"), 1);

  // Made at the origin and reported: the folder is listed again and shows it.
  ext->put_file("e", "docs", "origin.txt", "echo");
  WorkingSetReport report;
  report.domain = "dom";
  report.updated.push_back(ext->item_now("e"));
  presenter->changed(report);
  ASSERT_TRUE(until([&] { return names_in(at("Docs")).contains("origin.txt"); }));
  EXPECT_EQ(test::read_file(at("Docs/origin.txt")), "echo");
}

TEST_F(Presented, FoldersRenamesAndRemovals) {
  ASSERT_EQ(::mkdir(at("Made").c_str(), 0755), 0) << std::strerror(errno);
  EXPECT_TRUE(has_call("create-folder Made"));
  EXPECT_EQ(errno_after(::mkdir(at("Made").c_str(), 0755)), EEXIST);
  EXPECT_EQ(errno_after(::rmdir(at("Docs").c_str())), ENOTEMPTY);
  EXPECT_EQ(errno_after(::rmdir(at("a.txt").c_str())), ENOTDIR);
  EXPECT_EQ(errno_after(::unlink(at("Docs").c_str())), EISDIR);

  struct Case {
    std::string from, to, call;
  } cases[] = {
      {"a.txt", "renamed.txt", "modify a.txt name=renamed.txt"},
      {"renamed.txt", "Made/renamed.txt", "modify renamed.txt parent=Made"},
      {"Made/renamed.txt", "Docs/moved.txt", "modify renamed.txt name=moved.txt parent=Docs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    ASSERT_EQ(::rename(at(c.from).c_str(), at(c.to).c_str()), 0) << std::strerror(errno);
    EXPECT_TRUE(has_call(c.call));
    EXPECT_FALSE(fs::exists(at(c.from)));
    EXPECT_EQ(test::read_file(at(c.to)), "alpha");
  }
  // Over an existing file: the one there goes, the moved one takes its name
  // in one move that replaces it.
  ext->take_calls();
  ASSERT_EQ(::rename(at("b.txt").c_str(), at("Docs/inside.txt").c_str()), 0) << std::strerror(errno);
  {
    auto c = ext->calls();
    EXPECT_EQ(std::count(c.begin(), c.end(), "modify b.txt name=inside.txt parent=Docs replacing"), 1);
    EXPECT_TRUE(std::none_of(c.begin(), c.end(), [](const auto& x) {
      return x.starts_with("delete") || x.find("contents") != std::string::npos;
    }));
  }
  EXPECT_EQ(test::read_file(at("Docs/inside.txt")), "bravo!");
  EXPECT_EQ(ext->contents_of("docs", "inside.txt"), "bravo!");
  EXPECT_EQ(errno_after(::rename(at("Docs/moved.txt").c_str(), at("Made").c_str())), EISDIR);

  ASSERT_EQ(::unlink(at("Docs/moved.txt").c_str()), 0);
  EXPECT_TRUE(has_call("delete moved.txt"));
  ASSERT_EQ(::rmdir(at("Made").c_str()), 0);
  EXPECT_EQ(names_in(at("")), (std::set<std::string>{"Docs", "name with spaces é.txt"}));
}

TEST_F(Presented, ExtensionErrorsReachTheCallerAsErrno) {
  struct Case {
    std::string call;
    Error error;
    int errnum;
  } cases[] = {
      {"fetch", {ErrorDomain::file_provider, kErrorServerUnreachable}, EIO},
      {"fetch", {ErrorDomain::cocoa, kCocoaFileWriteNoPermission}, EACCES},
      {"fetch", {ErrorDomain::cocoa, kCocoaUserCancelled}, EINTR},
      {"fetch", {ErrorDomain::file_provider, kErrorNoSuchItem}, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.error));
    ext->fail(c.call, c.error);
    EXPECT_EQ(errno_after(::open(at("a.txt").c_str(), O_RDONLY) >= 0 ? 0 : -1), c.errnum);
  }
  ext->fail("fetch", std::nullopt);

  // A full origin: the new file is kept here, and fsync and the close after
  // it tell (EDQUOT).
  ext->fail("create", Error{ErrorDomain::file_provider, kErrorInsufficientQuota});
  {
    int fd = ::open(at("full.txt").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, "kept", 4), 4);
    EXPECT_EQ(errno_after(::fsync(fd)), EDQUOT);
    EXPECT_EQ(errno_after(::close(fd)), EDQUOT);
    EXPECT_EQ(test::read_file(at("full.txt")), "kept");
  }
  ext->fail("create", std::nullopt);
  EXPECT_TRUE(ext->wait_for_contents(kRoot, "full.txt", "kept"));

  ext->fail("delete", Error{ErrorDomain::file_provider, kErrorDeletionRejected});
  EXPECT_EQ(errno_after(::unlink(at("b.txt").c_str())), EACCES);
  ext->fail("delete", std::nullopt);

  // A listing that fails at the origin fails the listing, and nothing else.
  ext->fail("enumerate", Error{ErrorDomain::file_provider, kErrorServerUnreachable});
  DIR* d = ::opendir(at("Docs").c_str());
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(errno, EIO);
  if (d) ::closedir(d);
}

TEST_F(Presented, RefusesWhatItemsCannotHold) {
  struct stat st {};
  ASSERT_EQ(::stat(at("a.txt").c_str(), &st), 0);
  const std::string a = at("a.txt").string();
  struct Case {
    const char* what;
    std::function<long()> call;
    int errnum;
  } cases[] = {
      {"chown to another owner", [&] { return ::chown(a.c_str(), st.st_uid + 1, -1); }, EPERM},
      {"symlink", [&] { return ::symlink("a.txt", at("link").c_str()); }, EPERM},
      {"hard link", [&] { return ::link(a.c_str(), at("hard").c_str()); }, EPERM},
      {"fifo", [&] { return ::mkfifo(at("fifo").c_str(), 0644); }, EPERM},
      {"setxattr", [&] { return ::setxattr(a.c_str(), "user.k", "v", 1, 0); }, ENOTSUP},
      {"getxattr", [&] { return ::getxattr(a.c_str(), "user.k", nullptr, 0); }, ENOTSUP},
      // The origin keeps names as text: bytes that are not UTF-8 would reach
      // it as another name.
      {"a new file named in Latin-1", [&] { return ::open(at("caf\xe9.txt").c_str(), O_CREAT | O_WRONLY, 0644); },
       EILSEQ},
      {"a new folder named in Latin-1", [&] { return ::mkdir(at("caf\xe9").c_str(), 0755); }, EILSEQ},
      {"a rename to a Latin-1 name", [&] { return ::rename(a.c_str(), at("caf\xe9.txt").c_str()); },
       EILSEQ},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(errno, c.errnum);
  }
  for (const auto& call : ext->calls()) EXPECT_EQ(call.find("caf"), std::string::npos) << call;
  EXPECT_TRUE(fs::exists(at("a.txt")));
  // Modes and the user's own ids are taken and not kept (copying tools
  // set them on every file): what shows stays 0644.
  for (mode_t m : {mode_t{0755}, mode_t{0444}, mode_t{0600}, st.st_mode & 07777}) {
    EXPECT_EQ(::chmod(a.c_str(), m), 0) << std::oct << m;
    struct stat now {};
    ASSERT_EQ(::stat(a.c_str(), &now), 0);
    EXPECT_EQ(now.st_mode & 07777, 0644u);
  }
  EXPECT_EQ(::chown(a.c_str(), st.st_uid, st.st_gid), 0);

  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(at("").c_str(), &vfs), 0);
  EXPECT_GT(vfs.f_bsize, 0u);
  EXPECT_GT(vfs.f_bavail, 0u);
  EXPECT_EQ(vfs.f_namemax, 255u);
}

TEST_F(Presented, ASlowFetchHoldsUpNoOtherCall) {
  ext->hold_fetch_of("b");
  std::string slow;
  std::thread reader([&] { slow = test::read_file(at("b.txt")); });
  ASSERT_TRUE(ext->wait_for_waiting(1));
  // While b's fetch waits, listing and reading others go on.
  EXPECT_EQ(test::read_file(at("a.txt")), "alpha");
  EXPECT_EQ(names_in(at("Docs")), (std::set<std::string>{"inside.txt"}));
  ext->release_held();
  reader.join();
  EXPECT_EQ(slow, "bravo!");
}

TEST_F(Presented, StopsWithAFileOpenAndLeavesNothingMounted) {
  ext->hold_fetch_of("b");
  int fd = ::open(at("a.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::thread reader([&] { test::read_file(at("b.txt")); });
  ASSERT_TRUE(ext->wait_for_waiting(1));
  // The stop ends the held fetch and the open file's connection.
  presenter->stop();
  reader.join();
  char buf[8];
  EXPECT_LT(::pread(fd, buf, sizeof buf, 0), 0);
  ::close(fd);
  struct stat inside {}, outside {};
  ASSERT_EQ(::stat(at("").c_str(), &inside), 0);
  ASSERT_EQ(::stat(dir.path().c_str(), &outside), 0);
  EXPECT_EQ(inside.st_dev, outside.st_dev);
  EXPECT_FALSE(fs::exists(dir.path() / "replicas"));
  // The folder takes a new mount at once.
  presenter.reset();
  mount();
  EXPECT_EQ(test::read_file(at("a.txt")), "alpha");
}

}  // namespace
}  // namespace vellora::platform::fp
