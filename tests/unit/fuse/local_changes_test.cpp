// Local changes in the drive's view, over the recording fake answering as the
// extension does: a file made here and not yet sent stays in its folder
// whatever change passes say, a folder holding one is not empty, a removal
// never races the file's upload, and the presenter's own move outlives the
// extension forgetting the moved item's identifier.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "support/presented_drive.h"

namespace vellora::test {
namespace {

using platform::fp::Error;
using platform::fp::ErrorDomain;

const Error kUnreachable{ErrorDomain::file_provider, platform::fp::kErrorServerUnreachable};

int append(const fs::path& file, const std::string& text) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return errno;
  const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int err = whole ? 0 : errno;
  return ::close(fd) == 0 ? err : errno;
}

TEST_F(Presented, ANewFileNotYetSentOutlivesChangePassesOverItsFolder) {
  presenter->stop();
  presenter.reset();
  options = [this](PresenterOptions& o) { o.recovery_root = dir.path() / "Recovered"; };
  mount();
  struct Case {
    const char* what;
    const char* behind;  // the name another client makes in the folder
  } cases[] = {
      {"another client adds a file to the folder", "other.txt"},
      {"another client makes a file of the same name", "new.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = at("Docs/new.txt");
    ASSERT_TRUE(names_in(at("Docs")).contains("inside.txt"));
    // The origin is away: the new file stays here, pending.
    ext->fail("create", kUnreachable);
    ASSERT_EQ(append(file, "one "), 0);
    ASSERT_TRUE(until([&] { return count_calls("create new.txt") >= 1; }));

    ext->put_file_behind("docs", c.behind, "made elsewhere");
    change_pass();
    EXPECT_TRUE(names_in(at("Docs")).contains("new.txt"));
    EXPECT_TRUE(names_in(at("Docs")).contains(c.behind));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_size, 4);
    // An append is to the same file, never a second one of its name.
    ASSERT_EQ(append(file, "two"), 0);
    EXPECT_EQ(test::read_file(file), "one two");

    ext->fail("create", std::nullopt);
    if (std::string(c.behind) == "new.txt") {
      // Never made over their file, which stays whole: ours is kept for the user.
      const fs::path kept = dir.path() / "Recovered" / "Work" / "Docs" / "new.txt";
      ASSERT_TRUE(until([&] { return fs::exists(kept); }));
      EXPECT_EQ(test::read_file(kept), "one two");
      EXPECT_EQ(ext->contents_of("docs", "new.txt"), "made elsewhere");
      ASSERT_TRUE(until([&] { return presenter->counts().pending_uploads == 0; }));
      continue;
    }
    EXPECT_TRUE(ext->wait_for_contents("docs", "new.txt", "one two"));
    auto at_origin = ext->names_in("docs");
    EXPECT_EQ(std::count(at_origin.begin(), at_origin.end(), "new.txt"), 1);
    ASSERT_TRUE(until([&] { return presenter->counts().pending_uploads == 0; }));
    EXPECT_EQ(test::read_file(file), "one two");
    ASSERT_EQ(::unlink(file.c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(::unlink(at(std::string("Docs/") + c.behind).c_str()), 0) << std::strerror(errno);
  }
}

TEST_F(Presented, AFolderHoldingAFileNotYetSentIsNotEmpty) {
  ASSERT_EQ(::mkdir(at("d").c_str(), 0755), 0) << std::strerror(errno);
  ext->fail("create", kUnreachable);
  ASSERT_EQ(append(at("d/f"), "x"), 0);
  EXPECT_EQ(errno_after(::rmdir(at("d").c_str())), ENOTEMPTY);
  EXPECT_TRUE(fs::is_directory(at("d")));
  // Not even a change pass makes it look empty.
  change_pass();
  EXPECT_EQ(errno_after(::rmdir(at("d").c_str())), ENOTEMPTY);

  ext->fail("create", std::nullopt);
  auto d = ext->id_at(kRoot, "d");
  ASSERT_TRUE(d);
  EXPECT_TRUE(ext->wait_for_contents(*d, "f", "x"));
  // Emptied here, it goes.
  ASSERT_EQ(::unlink(at("d/f").c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::rmdir(at("d").c_str()), 0) << std::strerror(errno);
  EXPECT_FALSE(ext->id_at(kRoot, "d"));
}

// `rm -r` of a tree being written: a removal that has begun is never
// followed by an upload of the file it removes (which would make the file
// again at the origin, and its folder not empty).
TEST_F(Presented, ARemovalUnderWayHoldsBackTheFilesUpload) {
  int fd = ::open(at("a.txt").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "changed", 7), 7);
  ext->hold_delete_of("a");
  int removed = -1;
  std::thread rm([&] { removed = errno_after(::unlink(at("a.txt").c_str())); });
  const bool held = ext->wait_for_waiting(1);
  // The writer closes while the removal waits at the origin: its upload
  // comes due now.
  EXPECT_EQ(::close(fd), 0);
  ext->release_held();
  rm.join();
  ASSERT_TRUE(held);
  EXPECT_EQ(removed, 0) << std::strerror(removed);
  EXPECT_EQ(count_calls("modify a.txt contents"), 0);
  EXPECT_FALSE(ext->id_at(kRoot, "a.txt"));
  EXPECT_FALSE(fs::exists(at("a.txt")));
}

TEST_F(Presented, AMovedItemOutlivesTheExtensionForgettingItsIdentifier) {
  struct Case {
    const char* what;
    std::string made;           // a folder made first ("" for none)
    std::string from, to;       // the move
    std::string file;           // the moved file's place after the move
  } cases[] = {
      {"a file moved into another folder", "", "a.txt", "Docs/a.txt", "Docs/a.txt"},
      {"a folder moved into another folder", "Made", "Made", "Docs/Made", "Docs/Made/a.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.made.empty()) {
      ASSERT_EQ(::mkdir(at(c.made).c_str(), 0755), 0) << std::strerror(errno);
      ASSERT_EQ(::rename(at("a.txt").c_str(), at(c.made + "/a.txt").c_str()), 0) << std::strerror(errno);
      (void)names_in(at(c.made));
    }
    // Both folders enumerated: the old one's listing is remembered.
    (void)names_in(at(""));
    (void)names_in(at("Docs"));
    ASSERT_EQ(::rename(at(c.from).c_str(), at(c.to).c_str()), 0) << std::strerror(errno);
    // Changed after the move; its upload waits for the origin.
    ext->fail("modify", kUnreachable);
    ASSERT_EQ(append(at(c.file), " and more"), 0);

    const auto before = ext->id_at("docs", c.to.substr(5));
    change_pass();  // reports the old folder's loss of the moved item
    ASSERT_NE(ext->id_at("docs", c.to.substr(5)), before) << "the extension names it anew";
    struct stat st {};
    EXPECT_EQ(::stat(at(c.file).c_str(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_size, 14);
    EXPECT_EQ(test::read_file(at(c.file)), "alpha and more");

    ext->fail("modify", std::nullopt);
    const std::string folder = c.made.empty() ? "docs" : *ext->id_at("docs", c.made);
    EXPECT_TRUE(ext->wait_for_contents(folder, "a.txt", "alpha and more"));
    ASSERT_TRUE(until([&] { return presenter->counts().pending_uploads == 0; }));
    // Put back for the next case.
    ASSERT_EQ(::rename(at(c.file).c_str(), at("a.txt").c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(::truncate(at("a.txt").c_str(), 5), 0);
    if (!c.made.empty()) {
      ASSERT_EQ(::rmdir(at(c.to).c_str()), 0) << std::strerror(errno);
    }
  }
}

TEST_F(Presented, MkdirOfAFolderTheOriginAlreadyHasShowsWhatItHolds) {
  EXPECT_FALSE(names_in(at("")).contains("Later"));
  // Made elsewhere; this listing has not been renewed.
  ext->put_folder("later", kRoot, "Later");
  ext->put_file("l", "later", "kept.txt", "kept");
  ASSERT_EQ(::mkdir(at("Later").c_str(), 0755), 0) << std::strerror(errno);
  EXPECT_EQ(names_in(at("Later")), (std::set<std::string>{"kept.txt"}));
  EXPECT_EQ(test::read_file(at("Later/kept.txt")), "kept");
}

}  // namespace
}  // namespace vellora::test
