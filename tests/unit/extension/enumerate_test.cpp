// Enumeration and change detection over a fake drive server: folder and
// working-set listings, what a change pass reports for each kind of change,
// the anchor it finishes with, the working-set window, and passes that
// would overlap.
#include <gtest/gtest.h>

#include <atomic>

#include "extension/enumerate.h"
#include "support/fake_fp_host.h"
#include "support/temp_env.h"

namespace vellora::ext {
namespace {

namespace fp = platform::fp;
using Log = std::vector<std::string>;

// Held as std::string because the helpers and enumerate_changes are given containers as strings;
// the platform constants are converted once here.
const std::string kWorkingSet(fp::kWorkingSetContainer);
const std::string kRoot(fp::kRootContainer);

// Each test gets a fake server with /a.txt, /b.txt and /docs/d.txt, and a State in its own
// temporary directory. The calls under test finish before they return, so the helpers read their
// observers straight away without waiting.
class ExtensionEnumerate : public testing::Test {
 protected:
  void SetUp() override {
    remote.add_file("/a.txt", "a");
    remote.add_file("/b.txt", "b");
    remote.add_folder("/docs");
    remote.add_file("/docs/d.txt", "d");
  }

  // The lambda reads `now` at every call instead of copying it, so a test moves the State's time
  // by assigning to `now`.
  StateOptions clock() {
    StateOptions o;
    o.now = [this] { return now.load(); };
    return o;
  }

  // Lists a container and also checks what holds for failed listings too: the observer is finished
  // once, and the whole answer is a single page.
  test::Listing list(const std::string& container) {
    test::RecordingEnumerationObserver observer;
    enumerate_items(ctx, container, observer, {});
    EXPECT_EQ(observer.finishes(), 1);
    EXPECT_EQ(observer.next_page(), std::nullopt);
    return {observer.items(), observer.error()};
  }

  // Runs one change pass, by default over the working set. It also requires that the flag is free
  // again afterwards, whether the pass succeeded or failed, so it can't be used while a test
  // itself holds the flag.
  test::Changes pass(const std::string& container = kWorkingSet) {
    test::RecordingChangeObserver observer;
    enumerate_changes(ctx, change_pass, container, observer, {});
    EXPECT_EQ(observer.finishes(), 1);
    EXPECT_FALSE(observer.more_coming());
    EXPECT_FALSE(change_pass.held());
    return {observer.updated(), observer.deleted(), observer.anchor(), observer.error()};
  }

  // Must stay above `state`, as must `dir`: members are initialised in declaration order, and the
  // State is built from the directory's path and a clock that reads this value.
  std::atomic<double> now{1'700'000'000.0};
  test::TempDir dir;
  State state{"d1", 500, dir.path(), clock()};
  test::FakeRemote remote;
  // Must come after `remote` and `state`, which it is built from.
  Context ctx{remote, state, "d1", "Work"};
  Flag change_pass;
};

TEST_F(ExtensionEnumerate, AnchorIsItsDecimalDigits) {
  EXPECT_EQ(anchor_text(1), "1");
  EXPECT_EQ(anchor_text(17), "17");
  // A State that has recorded nothing starts at anchor 1, not 0.
  EXPECT_EQ(current_anchor(state), "1");
}

TEST_F(ExtensionEnumerate, FolderListingRemembersTheFolderAsNewestOfTheWorkingSet) {
  auto root = list(kRoot);
  ASSERT_FALSE(root.error);
  EXPECT_EQ(test::filenames(root.items), (Log{"a.txt", "b.txt", "docs"}));
  auto recent = state.recent_folders();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].first, "/");
  EXPECT_EQ(recent[0].second.size(), 3u);

  // Gives the second folder a later opening time, so that recent_folders(), newest first, must put
  // /docs ahead of the root.
  now = now + 1;
  // The identifier comes from the root's listing: a folder is opened by the identifier it was
  // handed out with, not by its path.
  auto docs = list(test::named(root.items, "docs").identifier);
  EXPECT_EQ(test::filenames(docs.items), (Log{"d.txt"}));
  EXPECT_EQ(state.recent_folders().front().first, "/docs");
}

TEST_F(ExtensionEnumerate, UnknownFolderAndListingErrors) {
  EXPECT_EQ(list("never-given-out").error,
            (fp::Error{fp::ErrorDomain::file_provider, fp::kErrorNoSuchItem}));
  // The fake server picks the request to fail by the same text it logs: method, path and depth.
  remote.fail("PROPFIND / 1", Error::unreachable());
  EXPECT_EQ(list(kRoot).error,
            (fp::Error{fp::ErrorDomain::file_provider, fp::kErrorServerUnreachable}));
  // Neither listing succeeded, so neither folder may enter the working set.
  EXPECT_TRUE(state.recent_folders().empty());
}

TEST_F(ExtensionEnumerate, WorkingSetListsTheRecentFoldersAndSkipsVanishedOnes) {
  EXPECT_TRUE(list(kWorkingSet).items.empty());
  auto root = list(kRoot);
  // The clock stands still between the two listings, yet the folder opened later comes first in
  // the working set below.
  list(test::named(root.items, "docs").identifier);
  remote.clear_log();
  auto ws = list(kWorkingSet);
  EXPECT_EQ(test::filenames(ws.items), (Log{"d.txt", "a.txt", "b.txt", "docs"}));
  EXPECT_EQ(remote.log(), (Log{"PROPFIND /docs 1", "PROPFIND / 1"}));

  // A folder gone from the server is skipped; listing the working set renews nothing.
  remote.remove("/docs");
  // Taken after /docs has gone from the server: the listing skips that folder but must leave it
  // among the known ones.
  const auto before = state.known_folders();
  ws = list(kWorkingSet);
  EXPECT_FALSE(ws.error);
  EXPECT_EQ(test::filenames(ws.items), (Log{"a.txt", "b.txt"}));
  EXPECT_EQ(state.known_folders(), before);
}

// What a pass reports for each kind of change, and how far the anchor moves.
TEST_F(ExtensionEnumerate, ChangePassReportsEachKindOfChange) {
  struct Case {
    const char* name;
    std::function<void(test::FakeRemote&)> change;
    Log updated;          // file names
    Log deleted;          // paths whose known identifiers are reported first
    std::size_t reports;  // identifiers reported deleted in all
    // In these rows the anchor moves once per reported deletion, plus once when the root's listing
    // changed: a contents change gives 0 + 1 = 1, removing /b.txt 1 + 1 = 2, and removing /docs 2
    // + 1 = 3.
    std::int64_t anchor_moves;
  };
  const Case cases[] = {
      {"nothing", [](test::FakeRemote&) {}, {}, {}, 0, 0},
      {"a file's contents", [](test::FakeRemote& r) { r.change_file("/a.txt", "aa"); },
       {"a.txt"}, {}, 0, 1},
      {"a new file", [](test::FakeRemote& r) { r.add_file("/c.txt", "c"); }, {"c.txt"}, {}, 0, 1},
      {"a file removed", [](test::FakeRemote& r) { r.remove("/b.txt"); }, {}, {"/b.txt"}, 1, 2},
      // Its own listing answers 404, and the root's listing no longer holds it.
      {"a working-set folder removed", [](test::FakeRemote& r) { r.remove("/docs"); }, {},
       {"/docs"}, 2, 3},
      {"a rename behind the server",
       [](test::FakeRemote& r) {
         r.remove("/a.txt");
         r.add_file("/z.txt", "a");
       },
       {"z.txt"}, {"/a.txt"}, 1, 2},
  };
  // Every case has its own server, state directory and flag, so identifiers and anchor moves can't
  // carry over from the row before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeRemote fresh;
    fresh.add_file("/a.txt", "a");
    fresh.add_file("/b.txt", "b");
    fresh.add_folder("/docs");
    fresh.add_file("/docs/d.txt", "d");
    test::TempDir own;
    State st("d1", 500, own.path());
    Context local{fresh, st, "d1", "Work"};
    Flag flag;
    test::RecordingEnumerationObserver listing;
    enumerate_items(local, kRoot, listing, {});
    std::map<std::string, std::string> ids;
    // Identifiers are noted before the change, because a deleted one no longer leads back to its
    // path.
    for (const auto& p : {"/a.txt", "/b.txt", "/docs"}) ids[p] = st.id(p);
    // Opening /docs puts it into the working set next to the root; otherwise the pass wouldn't
    // poll it and its 404 would never be seen.
    enumerate_items(local, ids["/docs"], listing, {});
    // Read after both listings, so that the difference below counts the pass's own moves alone.
    const auto before = st.anchor();

    c.change(fresh);
    test::RecordingChangeObserver observer;
    enumerate_changes(local, flag, kWorkingSet, observer, {});
    ASSERT_EQ(observer.finishes(), 1);
    ASSERT_FALSE(observer.error());
    EXPECT_EQ(test::filenames(observer.updated()), c.updated);
    const auto deleted = observer.deleted();
    // Fatal on mismatch, since the loop below indexes `deleted`; no row names more paths than it
    // has reports.
    ASSERT_EQ(deleted.size(), c.reports);
    for (std::size_t i = 0; i < c.deleted.size(); ++i) {
      EXPECT_EQ(deleted[i], ids[c.deleted[i]]);
      // Once reported deleted, an identifier must no longer resolve to a path.
      EXPECT_FALSE(st.path(ids[c.deleted[i]])) << c.deleted[i];
    }
    EXPECT_EQ(observer.anchor(), anchor_text(before + c.anchor_moves));
    // A changed item keeps its identifier.
    for (const auto& item : observer.updated()) {
      // Names that weren't there before have no earlier identifier to compare: a.txt is checked,
      // c.txt and z.txt are passed over.
      if (ids.contains("/" + item.filename)) {
        EXPECT_EQ(item.identifier, ids["/" + item.filename]);
      }
    }
  }
}

TEST_F(ExtensionEnumerate, NothingIsReportedTwice) {
  list(kRoot);
  remote.change_file("/a.txt", "new");
  // This pass also stores what it reports, so the next one compares the unchanged server with the
  // new contents and finds no difference.
  EXPECT_EQ(pass().updated.size(), 1u);
  auto again = pass();
  EXPECT_TRUE(again.updated.empty());
  EXPECT_TRUE(again.deleted.empty());
}

TEST_F(ExtensionEnumerate, OnlyFoldersEnumeratedWithinTheWindowArePolled) {
  list(kRoot);  // opened at `now`
  remote.clear_log();
  // Just inside the window, which closes somewhere between 899 s and 901 s. Had this pass renewed
  // the folder, its age at the next one would be 2 s and it would be polled again.
  now = now + 899;
  pass();
  EXPECT_EQ(remote.log(), (Log{"PROPFIND / 1"}));
  remote.clear_log();
  now = now + 2;  // 901 s after the enumeration: the passes kept no folder in
  auto r = pass();
  EXPECT_TRUE(remote.log().empty());
  // A pass with nothing to poll still finishes normally, with the current anchor.
  EXPECT_EQ(r.anchor, current_anchor(state));
}

TEST_F(ExtensionEnumerate, PassesNeverOverlap) {
  list(kRoot);
  remote.change_file("/a.txt", "new");
  ASSERT_TRUE(change_pass.claim());  // a pass is running
  remote.clear_log();
  test::RecordingChangeObserver second;
  // Called directly because pass() expects a free flag at the end, and here the test goes on
  // holding it. The refused pass finishes at once, sends no request and leaves the claim alone.
  enumerate_changes(ctx, change_pass, kWorkingSet, second, {});
  EXPECT_EQ(second.finishes(), 1);
  EXPECT_EQ(second.anchor(), current_anchor(state));
  EXPECT_TRUE(second.updated().empty());
  EXPECT_TRUE(remote.log().empty());
  change_pass.release();
  EXPECT_EQ(pass().updated.size(), 1u);  // the change is still found
}

TEST_F(ExtensionEnumerate, FailedPassReportsNothingAndFreesTheFlag) {
  list(kRoot);
  remote.change_file("/a.txt", "new");
  remote.fail("PROPFIND / 1", Error::unreachable());
  const auto before = state.anchor();
  // The helper also checks that the flag was given back despite the error.
  auto r = pass();
  EXPECT_EQ(r.error, (fp::Error{fp::ErrorDomain::file_provider, fp::kErrorServerUnreachable}));
  EXPECT_TRUE(r.updated.empty());
  // With the anchor unmoved, a failed pass leaves no trace of a change that was never reported.
  EXPECT_EQ(state.anchor(), before);
}

TEST_F(ExtensionEnumerate, FolderEnumeratorsReportNoChanges) {
  list(kRoot);
  remote.change_file("/a.txt", "new");
  remote.clear_log();
  // The root's listing did change, but a folder's own enumerator finishes with the current anchor
  // and asks the server nothing; changes come through the working set.
  auto r = pass(kRoot);
  EXPECT_TRUE(r.updated.empty());
  EXPECT_EQ(r.anchor, current_anchor(state));
  EXPECT_TRUE(remote.log().empty());
}

TEST_F(ExtensionEnumerate, TrashAndPlaceholderEnumerateNothing) {
  EXPECT_TRUE(enumerates_nothing(ctx, fp::kTrashContainer));
  EXPECT_FALSE(enumerates_nothing(ctx, fp::kRootContainer));
  // Shares the remote and the state with `ctx`, so the different answer for the same containers
  // comes from the domain.
  Context placeholder{remote, state, std::string(kPlaceholderDomain), "Vellora"};
  EXPECT_TRUE(enumerates_nothing(placeholder, fp::kRootContainer));
  EXPECT_TRUE(enumerates_nothing(placeholder, fp::kWorkingSetContainer));
}

}  // namespace
}  // namespace vellora::ext
