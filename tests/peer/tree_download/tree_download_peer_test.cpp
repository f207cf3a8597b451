// Drag-out downloads of files and folder trees: against Apache (a whole
// tree, the quarantine mark on every file, two promises fulfilled at once),
// and against a fake whose listings hold unsafe and repeated names and a
// folder that cannot be listed.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "src/commands/dragout.h"
#include "src/storage/backend.h"
#include "src/storage/tree_download.h"
#include "support/apache_peer.h"
#include "support/child_process.h"
#include "support/http_fake_server.h"
#include "support/temp_env.h"

namespace vellora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether every file below root carries the quarantine mark; none when the
// file system keeps no user attributes.
std::optional<bool> all_marked(const fs::path& root) {
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Folders are passed over, so they need no mark, and a tree without files counts as marked.
    if (!e.is_regular_file()) continue;
    char value[64] = {};
    ssize_t n = ::getxattr(e.path().c_str(), "user.vellora.quarantine", value, sizeof value);
    if (n < 0 && errno == ENOTSUP) return std::nullopt;
    // getxattr gives the length and adds no terminator, hence the string of exactly n bytes. A
    // missing mark gives -1 and a value longer than the buffer does too; both count as unmarked.
    if (n <= 0 || !std::string(value, n).starts_with("0081;")) return false;
  }
  return true;
}

// Serves a small share through a real Apache. Downloads go to other places under the same
// temporary folder, so they never mix with the served files.
class ApacheTree : public ::testing::Test {
 protected:
  void SetUp() override {
    share_ = dir_.path() / "share";
    fs::create_directories(share_ / "photos" / "sub");
    // Without a file in it, this folder can only arrive if the download creates folders from the
    // listing and not just on the way to files.
    fs::create_directories(share_ / "photos" / "empty");
    test::write_file(share_ / "photos" / "a.txt", "alpha");
    test::write_file(share_ / "photos" / "sub" / "b.txt", "bravo");
    test::write_file(share_ / "report.pdf", "%PDF");
    dav_.hand_over(share_);
    auto url = dav_.start(share_, "alice", "s3cret");
    ASSERT_TRUE(url) << url.error();
    backend_ = webdav::make_client(*url, "alice", "s3cret");
  }

  test::TempDir dir_;
  fs::path share_;
  test::ApachePeer dav_;
  Backend backend_;
};

TEST_F(ApacheTree, AFolderArrivesWholeAndMarked) {
  // The folder "drop" doesn't exist yet, so the download has to create the parent as well.
  const fs::path place = dir_.path() / "drop" / "photos";
  auto done = backend::download_tree(backend_, "/photos", place.string(), true);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(test::tree_of(place), (std::set<std::string>{"a.txt", "empty/", "sub/", "sub/b.txt"}));
  EXPECT_EQ(test::read_file(place / "a.txt"), "alpha");
  EXPECT_EQ(test::read_file(place / "sub" / "b.txt"), "bravo");
  // On a file system without user attributes the result is empty and the mark isn't checked; the
  // rest of the test still counts.
  if (auto marked = all_marked(place)) {
    EXPECT_TRUE(*marked);
  }

  // The same place again: refused, and nothing inside is touched.
  test::write_file(place / "a.txt", "mine");
  auto again = backend::download_tree(backend_, "/photos", place.string(), true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "File exists (os error 17)");
  EXPECT_EQ(test::read_file(place / "a.txt"), "mine");
}

TEST_F(ApacheTree, AFileArrivesAndAnExistingFileIsKept) {
  const fs::path place = dir_.path() / "out" / "report.pdf";
  ASSERT_TRUE(backend::download_tree(backend_, "/report.pdf", place.string(), false));
  EXPECT_EQ(test::read_file(place), "%PDF");
  if (auto marked = all_marked(dir_.path() / "out")) {
    EXPECT_TRUE(*marked);
  }
  test::write_file(place, "mine");
  // The refusal alone isn't enough: the changed content read back below shows that the existing
  // file was not emptied before the error was found.
  EXPECT_FALSE(backend::download_tree(backend_, "/report.pdf", place.string(), false));
  EXPECT_EQ(test::read_file(place), "mine");

  // A failed download leaves no placeholder behind.
  const fs::path missing = dir_.path() / "out" / "missing.pdf";
  auto failed = backend::download_tree(backend_, "/missing.pdf", missing.string(), false);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(ApacheTree, TwoPromisesAreFulfilledAtOnceOnTheirOwnClients) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> results;
  auto done = [&](bool ok) {
    std::lock_guard lock(mu);
    results.push_back(ok);
    // Notified while the lock is held, so the waiting test cannot go on, and end the life of cv,
    // before this call is through.
    cv.notify_all();
  };
  auto own = std::make_shared<const Backend>(backend::clone_backend(backend_));
  const fs::path drop = dir_.path() / "desk";
  fs::create_directories(drop);
  dragout::write_promise(own, {"photos", "/photos", true}, (drop / "photos").string(), done);
  dragout::write_promise(std::make_shared<const Backend>(backend::clone_backend(backend_)),
                         {"report.pdf", "/report.pdf", false}, (drop / "report.pdf").string(), done);
  // A promise may be done before the wait starts. That is no loss, because wait_for looks at the
  // count under the lock first.
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return results.size() == 2; }));
  EXPECT_EQ(results, (std::vector<bool>{true, true}));
  EXPECT_EQ(test::tree_of(drop), (std::set<std::string>{"photos/", "photos/a.txt", "photos/empty/",
                                                  "photos/sub/", "photos/sub/b.txt", "report.pdf"}));
  // An unsafe place named by the target fails the promise and writes nothing.
  results.clear();
  // The callback needs this mutex, so it is released before the next promise; a callback made
  // directly by write_promise would otherwise block the test on itself.
  lock.unlock();
  dragout::write_promise(own, {"x", "/report.pdf", false}, (drop / "..").string(), done);
  lock.lock();
  ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return results.size() == 1; }));
  EXPECT_EQ(results, std::vector<bool>{false});
}

class NamesFake : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ports = test::start_spooled_fake(process_, "dav_names_fake.py", "davnames", spool_, "PORT ", 1);
    ASSERT_TRUE(ports) << ports.error();
    backend_ = webdav::make_client("http://127.0.0.1:" + std::to_string((*ports)[0]) + "/dav", "", "");
  }
  void TearDown() override {
    // The server is stopped before its spool folder is deleted, so it cannot write there
    // afterwards. With the error code, a failed removal doesn't throw out of the teardown.
    process_.stop();
    std::error_code ec;
    fs::remove_all(spool_, ec);
  }

  test::TempDir dir_;
  test::ChildProcess process_;
  fs::path spool_;
  Backend backend_;
};

TEST_F(NamesFake, UnsafeNamesAreSkippedAndRepeatedNamesNumbered) {
  const fs::path place = dir_.path() / "tree";
  auto done = backend::download_tree(backend_, "/tree", place.string(), true);
  ASSERT_TRUE(done) << done.error();
  // The number goes before the extension, so the second "a.txt" becomes "a 2.txt". A repeated
  // folder gets its own "dup 2" instead of being merged, and so both copies of c.txt survive.
  EXPECT_EQ(test::tree_of(place), (std::set<std::string>{"a.txt", "a 2.txt", "dup/", "dup/c.txt", "dup 2/",
                                                   "dup 2/c.txt", "sub/", "sub/b.txt"}));
  EXPECT_EQ(test::read_file(place / "a 2.txt"), "alpha");
  // The tree has eight entries, and seen from one level up there is one more, the folder "tree"
  // itself. A file that escaped through an unsafe name into that level would make it ten.
  EXPECT_EQ(test::tree_of(dir_.path()).size(), test::tree_of(place).size() + 1) << "nothing outside the place";
}

TEST_F(NamesFake, AFailureLaterInTheWalkKeepsWhatWasWritten) {
  const fs::path place = dir_.path() / "failing";
  auto done = backend::download_tree(backend_, "/failing", place.string(), true);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().find("500"), std::string::npos) << done.error();
  // The folder "zsub" is created before its listing fails, so it stays behind empty beside the
  // file already written.
  EXPECT_EQ(test::tree_of(place), (std::set<std::string>{"a.txt", "zsub/"}));
  EXPECT_EQ(test::read_file(place / "a.txt"), "alpha");
}

}  // namespace
}  // namespace vellora
