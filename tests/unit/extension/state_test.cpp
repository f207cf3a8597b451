// The extension's persisted state: identifiers, remembered listings, the
// working set, the anchor, the file and its strict decoding, and the items
// built from entries.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "extension/item.h"
#include "extension/state.h"
#include "support/temp_env.h"

namespace vellora::ext {
namespace {

namespace fp = platform::fp;
using namespace std::chrono;
using nlohmann::json;

// Runs State and make_item against a real file in a temporary folder, under a clock moved by hand.
// The tests get their State from make(); with this 1000-hour delay no timer fires during a test,
// so a write comes from flush() or from the State being destroyed. The restart tests therefore end
// one State in an inner block and build a second on the same folder. The anchor starts at 1, and
// its expected values show which calls count as a change: note_child, forget, move and bump_anchor
// raise it, while id() and remember() do not.
constexpr auto kNever = hours(1000);  // a save delay no test waits for

// The etag carries its own quotes, as in the HTTP header, and becomes the version kept in a
// listing. With no etag the version would be built from the size and time, here "10-0".
DavEntry file(std::string path, std::string etag = "\"e\"") {
  return DavEntry{std::move(path), false, 10, std::nullopt, std::move(etag)};
}
DavEntry folder(std::string path) { return DavEntry{std::move(path), true, 0, std::nullopt, "\"d\""}; }

// A wall clock the test moves by hand.
struct FakeClock {
  // Shared, so that a function handed out by fn() before advance() still sees the new time.
  // Atomic, so that a read from another thread is no data race.
  std::shared_ptr<std::atomic<double>> t = std::make_shared<std::atomic<double>>(1.0e9);
  // The lambda holds its own reference to the counter and reads it at call time, so it stays valid
  // even after the FakeClock is gone.
  std::function<double()> fn() const {
    return [t = t] { return t->load(); };
  }
  // Load and store are two steps: only one thread may move the clock, or a step could be lost.
  void advance(double s) { t->store(t->load() + s); }
};

// googletest builds a new fixture for each test, so each starts with an empty folder and the clock
// at its first value. A State is local to the test body and is gone, last write included, before
// dir is.
class StateTest : public testing::Test {
 protected:
  // Uses the same domain and folder each time, so a second call in one test reads what the first
  // State left. That State must have been destroyed or flushed before. The "support" folder is not
  // made here: State creates it when it saves.
  std::unique_ptr<State> make(int limit = 500, milliseconds delay = kNever) {
    return std::make_unique<State>("dom1", limit, dir.path() / "support", StateOptions{delay, clock.fn()});
  }
  // The name is spelled out instead of taken from state_file_name(), so a change in how State
  // names its file makes the tests that read it fail.
  std::filesystem::path state_file() const { return dir.path() / "support" / "state-dom1.json"; }

  test::TempDir dir;
  FakeClock clock;
};

TEST_F(StateTest, FirstStartGivesStableIdentifiers) {
  auto s = make();
  EXPECT_EQ(s->anchor(), 1);
  // The root has a fixed identifier, known to the host, and not a generated one; the next line
  // checks the way back.
  EXPECT_EQ(s->id("/"), fp::kRootContainer);
  EXPECT_EQ(s->path(fp::kRootContainer), "/");
  std::string a = s->id("/a");
  EXPECT_EQ(a.size(), 36u);
  EXPECT_EQ(s->id("/a"), a);
  EXPECT_NE(s->id("/b"), a);
  EXPECT_EQ(s->path(a), "/a");
  // The working set and the trash are containers of the host with no folder on the drive behind
  // them, so they have no path, just like an unknown identifier.
  EXPECT_FALSE(s->path(fp::kWorkingSetContainer));
  EXPECT_FALSE(s->path(fp::kTrashContainer));
  EXPECT_FALSE(s->path("no-such-id"));
  EXPECT_EQ(s->anchor(), 1);  // handing out identifiers is no change to report
}

TEST_F(StateTest, IdentifiersHandedOutJustBeforeTheStateGoesSurviveARestart) {
  std::string a;
  {
    auto s = make();  // the debounced save is far off when the state goes
    a = s->id("/a");
    // Raises the anchor from 1 to 2 although "/" was never listed; this is the 2 expected after
    // the restart.
    s->note_child(file("/a"));
  }
  auto s = make();
  EXPECT_EQ(s->path(a), "/a");
  EXPECT_EQ(s->id("/a"), a);
  EXPECT_EQ(s->anchor(), 2);
}

TEST_F(StateTest, ChangesWithinTheDelayGoOutInOneWrite) {
  {
    auto s = make();
    // Ten changes, each of which needs a save, yet the write count below is still 0 because the
    // delay has not passed.
    for (int i = 0; i < 10; ++i) s->id("/f" + std::to_string(i));
    EXPECT_EQ(s->writes(), 0u);
    s->flush();
    EXPECT_EQ(s->writes(), 1u);
    s->flush();  // nothing pending: no second write
    EXPECT_EQ(s->writes(), 1u);
  }
  json doc = json::parse(test::read_file(state_file()));
  EXPECT_EQ(doc["ids"].size(), 10u);
  EXPECT_EQ(test::file_mode(state_file()), 0600u);
  // The folder did not exist before, so this is the mode State gives it: like the file, it is open
  // to its owner only.
  EXPECT_EQ(test::file_mode(dir.path() / "support"), 0700u);
}

TEST_F(StateTest, ADelayedSaveHappensOnItsOwn) {
  auto s = make(500, milliseconds(20));
  std::string a = s->id("/a");
  // Waits for at most 500 x 20 ms = 10 s and stops at the first write, so a slow machine does not
  // fail the test.
  for (int i = 0; i < 500 && s->writes() == 0; ++i) std::this_thread::sleep_for(milliseconds(20));
  ASSERT_EQ(s->writes(), 1u);
  json doc = json::parse(test::read_file(state_file()));
  EXPECT_EQ(doc["ids"][a], "/a");
  EXPECT_EQ(doc["anchor"], 1);
  // Empty maps are written as {} and not as null. This matters for "listed", without which the
  // file would not load again. A missing key would fail here too, since operator[] gives null for
  // it.
  EXPECT_TRUE(doc["opened"].is_object());
  EXPECT_TRUE(doc["listed"].is_object());
}

// One wrong part rejects the whole file: State then begins as on a first start, with anchor 1, and
// takes over nothing from the parts that were right.
TEST_F(StateTest, FileIsDecodedStrictly) {
  const std::string ids = R"("ids": {"ID1": "/a"})";
  // A listing maps a folder's path to its children, and each child's path to its version.
  const std::string listed = R"("listed": {"/": {"/a": "\"e\""}})";
  struct Case {
    const char* name;
    std::string text;
    bool loads;
  };
  // "opened" may be missing or null, but an entry of the wrong type in it still rejects the file.
  // "ids", "listed" and "anchor" are required. "\/" is a legal JSON escape for "/", so that case
  // must give the plain path "/a".
  const Case cases[] = {
      {"complete", "{" + ids + "," + listed + R"(, "opened": {"/": 5.5}, "anchor": 7})", true},
      {"without opened", "{" + ids + "," + listed + R"(, "anchor": 7})", true},
      {"opened null", "{" + ids + "," + listed + R"(, "opened": null, "anchor": 7})", true},
      {"escaped slashes", R"({"ids": {"ID1": "\/a"}, "listed": {}, "anchor": 7})", true},
      {"without anchor", "{" + ids + "," + listed + "}", false},
      {"fractional anchor", "{" + ids + "," + listed + R"(, "anchor": 2.5})", false},
      {"anchor as text", "{" + ids + "," + listed + R"(, "anchor": "7"})", false},
      {"without ids", "{" + listed + R"(, "anchor": 7})", false},
      {"without listed", "{" + ids + R"(, "anchor": 7})", false},
      {"path not text", R"({"ids": {"ID1": 5}, "listed": {}, "anchor": 7})", false},
      {"version not text", R"({"ids": {}, "listed": {"/": {"/a": 1}}, "anchor": 7})", false},
      {"opened not a number", "{" + ids + "," + listed + R"(, "opened": {"/": "x"}, "anchor": 7})",
       false},
      {"not json", "{", false},
      {"array", "[]", false},
  };
  for (const auto& c : cases) {
    // Needed in the first round, when no State has made the folder yet; later it does nothing.
    std::filesystem::create_directories(dir.path() / "support");
    test::write_file(state_file(), c.text);
    auto s = make();
    if (c.loads) {
      EXPECT_EQ(s->anchor(), 7) << c.name;
      EXPECT_EQ(s->path("ID1"), "/a") << c.name;
      // The file stores identifier to path only, so this checks that the opposite direction was
      // rebuilt. In the failing cases id("/a") is not asked, because it would hand out a new
      // identifier and so cause a save.
      EXPECT_EQ(s->id("/a"), "ID1") << c.name;
    } else {
      EXPECT_EQ(s->anchor(), 1) << c.name;
      EXPECT_FALSE(s->path("ID1")) << c.name;
      EXPECT_TRUE(s->known_folders().empty()) << c.name;
      // The old file stays until the next save replaces it.
      EXPECT_EQ(test::read_file(state_file()), c.text) << c.name;
    }
  }
}

TEST_F(StateTest, ForgetDropsThePathAndEverythingUnderIt) {
  auto s = make();
  // "/ab" begins with the text "/a" but does not lie under it. A plain prefix comparison would
  // drop it as well.
  std::string a = s->id("/a"), ab = s->id("/a/b"), sibling = s->id("/ab");
  s->remember("/", {folder("/a"), folder("/ab")}, true);
  s->remember("/a", {file("/a/b")}, true);
  s->remember("/ab", {}, true);
  s->forget("/a");
  EXPECT_FALSE(s->path(a));
  EXPECT_FALSE(s->path(ab));
  EXPECT_EQ(s->path(sibling), "/ab");
  EXPECT_NE(s->id("/a"), a);  // asked again: a new identifier
  auto known = s->known_folders();
  EXPECT_FALSE(known.contains("/a"));
  EXPECT_TRUE(known.contains("/ab"));
  EXPECT_FALSE(known["/"].contains("/a"));
  // Also shows that the root's listing is still there: operator[] makes an empty listing for a
  // missing key, so the line above would pass without one.
  EXPECT_TRUE(known["/"].contains("/ab"));
  // One forget is one change, however many paths it drops.
  EXPECT_EQ(s->anchor(), 2);
}

TEST_F(StateTest, ForgettingTheRootDropsOnlyItsOwnListing) {
  auto s = make();
  s->remember("/", {folder("/a")}, true);
  s->remember("/a", {file("/a/x")}, true);
  std::string x = s->id("/a/x");
  // Every path lies under "/", so the rule for other folders would empty the whole state here. For
  // the root only its own listing goes.
  s->forget("/");
  auto known = s->known_folders();
  EXPECT_FALSE(known.contains("/"));
  EXPECT_TRUE(known.contains("/a"));
  EXPECT_EQ(s->path(x), "/a/x");
}

TEST_F(StateTest, MoveRewritesPathsAndKeepsIdentifiers) {
  auto s = make();
  std::string a = s->id("/a"), ax = s->id("/a/x"), ab = s->id("/ab");
  s->remember("/", {folder("/a"), folder("/ab")}, true);
  s->remember("/a", {file("/a/x", "\"v\"")}, true);
  // Three things must follow the move: the identifiers of "/a" and "/a/x", the entry for "/a" in
  // its parent's listing, and the folder's own listing with the paths in it.
  s->move("/a", "/b");
  EXPECT_EQ(s->path(a), "/b");
  EXPECT_EQ(s->path(ax), "/b/x");
  EXPECT_EQ(s->path(ab), "/ab");
  EXPECT_EQ(s->id("/b/x"), ax);
  // The old path is free again, so asking for it hands out a fresh identifier instead of the one
  // that moved to "/b/x".
  EXPECT_EQ(s->id("/a/x").size(), 36u);
  EXPECT_NE(s->id("/a/x"), ax);
  auto known = s->known_folders();
  EXPECT_TRUE(known["/"].contains("/b"));
  EXPECT_FALSE(known["/"].contains("/a"));
  EXPECT_TRUE(known["/"].contains("/ab"));
  ASSERT_TRUE(known.contains("/b"));
  EXPECT_EQ(known["/b"]["/b/x"], "\"v\"");
  EXPECT_FALSE(known.contains("/a"));
  // The moved folder keeps its opened time: it is still in the working set.
  auto recent = s->recent_folders();
  EXPECT_TRUE(std::any_of(recent.begin(), recent.end(), [](auto& r) { return r.first == "/b"; }));
  EXPECT_EQ(s->anchor(), 2);
}

TEST_F(StateTest, NoteChildAndRemember) {
  auto s = make();
  // A child of a folder that was never listed creates no listing, since one holding a single child
  // would look complete. It still counts as a change.
  s->note_child(file("/never/listed.txt"));
  EXPECT_TRUE(s->known_folders().empty());
  EXPECT_EQ(s->anchor(), 2);

  // The first of a repeated path counts; an empty listing is kept as empty.
  s->remember("/d", {file("/d/a", "\"1\""), file("/d/a", "\"2\"")});
  s->remember("/e", {});
  auto known = s->known_folders();
  EXPECT_EQ(known["/d"]["/d/a"], "\"1\"");
  EXPECT_TRUE(known.contains("/e"));
  EXPECT_TRUE(s->recent_folders().empty());  // not opened

  s->note_child(file("/d/b", "\"3\""));
  // "/d/b" was added and "/d/a" replaced. Each raises the anchor, from 2 to 4; the two remember()
  // calls in between did not.
  s->note_child(file("/d/a", "\"4\""));
  known = s->known_folders();
  EXPECT_EQ(known["/d"]["/d/b"], "\"3\"");
  EXPECT_EQ(known["/d"]["/d/a"], "\"4\"");
  EXPECT_EQ(s->anchor(), 4);
}

// Times in seconds from the start: /old opens at 0, /edge at 2, /new at 3, and the first look is
// at 901. The second look is at 903, when /edge is 901 s old and /new exactly 900 s, which still
// counts as recent.
TEST_F(StateTest, WorkingSetIsRecentListedFoldersNewestFirst) {
  auto s = make();
  s->remember("/old", {}, true);
  clock.advance(2);
  s->remember("/edge", {}, true);
  clock.advance(1);
  s->remember("/new", {file("/new/f")}, true);
  clock.advance(898);  // /edge was opened 899 s ago, /old 901 s ago
  auto recent = s->recent_folders();
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].first, "/new");
  EXPECT_EQ(recent[0].second.size(), 1u);
  EXPECT_EQ(recent[1].first, "/edge");

  // Renewing a listing without opening it keeps the opened time: 901 s on,
  // /edge leaves the working set.
  clock.advance(2);
  s->remember("/edge", {}, false);
  recent = s->recent_folders();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].first, "/new");
}

// All 30 folders were opened within the last 30 s, so only the count limits the result: /f29 down
// to /f5 are the newest 25.
TEST_F(StateTest, WorkingSetHoldsAtMost25AndOnlyListedFolders) {
  auto s = make();
  for (int i = 0; i < 30; ++i) {
    s->remember("/f" + std::to_string(i), {}, true);
    clock.advance(1);
  }
  auto recent = s->recent_folders();
  ASSERT_EQ(recent.size(), 25u);
  EXPECT_EQ(recent[0].first, "/f29");
  EXPECT_EQ(recent[24].first, "/f5");
  s->forget("/f29");
  EXPECT_EQ(s->recent_folders()[0].first, "/f28");
}

TEST_F(StateTest, ListingsBeyondTheCapLoseTheOldestFirst) {
  auto s = make(100);
  // Listed without being opened, so it has no opened time and ranks as older than any folder that
  // has one. With /f0 to /f98 it fills the cap of 100 exactly.
  s->remember("/never-opened", {});
  for (int i = 0; i < 99; ++i) {
    clock.advance(1);
    s->remember("/f" + std::to_string(i), {}, true);
  }
  EXPECT_EQ(s->known_folders().size(), 100u);
  clock.advance(1);
  s->remember("/latest", {}, true);  // the 101st: one without an opened time goes
  auto known = s->known_folders();
  EXPECT_EQ(known.size(), 100u);
  EXPECT_FALSE(known.contains("/never-opened"));
  EXPECT_TRUE(known.contains("/latest"));

  clock.advance(1);
  s->remember("/latest2", {}, true);
  known = s->known_folders();
  // With no unopened listing left, the one opened longest ago goes, and only that one.
  EXPECT_FALSE(known.contains("/f0"));
  EXPECT_TRUE(known.contains("/f1"));
}

TEST_F(StateTest, LowerCapPrunesAndSaves) {
  auto s = make(500);
  for (int i = 0; i < 10; ++i) {
    clock.advance(1);
    s->remember("/f" + std::to_string(i), {}, true);
  }
  s->flush();
  // The setup has already written, so the checks below compare with this count and not with a
  // fixed number.
  std::size_t writes = s->writes();

  s->set_listed_limit(500);  // the same: nothing
  s->set_listed_limit(2000);  // higher: only stored
  s->flush();
  EXPECT_EQ(s->writes(), writes);
  EXPECT_EQ(s->listed_limit(), 2000);

  // Prunes at once, not at the next remember(): of ten listings the four opened last, /f6 to /f9,
  // stay. The loss must reach the file, hence one more write.
  s->set_listed_limit(4);
  auto known = s->known_folders();
  EXPECT_EQ(known.size(), 4u);
  for (int i = 6; i < 10; ++i) EXPECT_TRUE(known.contains("/f" + std::to_string(i)));
  s->flush();
  EXPECT_EQ(s->writes(), writes + 1);
}

TEST_F(StateTest, ShrinkKeepsOnlyTheWorkingSet) {
  auto s = make();
  s->remember("/stale", {}, true);
  clock.advance(1000);
  s->remember("/fresh", {}, true);
  s->remember("/unopened", {});
  s->flush();
  std::size_t writes = s->writes();
  // Returns how many listings it dropped: /stale, opened 1000 s ago, and /unopened, which has no
  // opened time. The second call finds nothing to drop and so must not cause a write.
  EXPECT_EQ(s->shrink(), 2u);
  auto known = s->known_folders();
  EXPECT_EQ(known.size(), 1u);
  EXPECT_TRUE(known.contains("/fresh"));
  s->flush();
  EXPECT_EQ(s->writes(), writes + 1);
  EXPECT_EQ(s->shrink(), 0u);
  s->flush();
  EXPECT_EQ(s->writes(), writes + 1);
}

TEST_F(StateTest, EverythingSurvivesARestart) {
  std::string id;
  {
    auto s = make();
    id = s->id("/docs/a.txt");
    s->remember("/docs", {file("/docs/a.txt", "\"v1\"")}, true);
    s->bump_anchor();
  }
  auto s = make();
  EXPECT_EQ(s->id("/docs/a.txt"), id);
  EXPECT_EQ(s->anchor(), 2);
  auto recent = s->recent_folders();
  // The opened time was saved too. It is a wall-clock time, so it keeps its meaning in a later
  // process.
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].first, "/docs");
  EXPECT_EQ(recent[0].second.at("/docs/a.txt"), "\"v1\"");
}

TEST(StateFileName, DomainStaysOneNameInsideTheFolder) {
  EXPECT_EQ(state_file_name("0123abcd"), "state-0123abcd.json");
  // With its slashes encoded the domain is a single path component, and the dots after "state-" no
  // longer name a parent folder.
  EXPECT_EQ(state_file_name("../../x"), "state-..%2F..%2Fx.json");
  // "%" is encoded as well, or the domains "a/b" and "a%2Fb" would share the file
  // state-a%2Fb.json.
  EXPECT_EQ(state_file_name("a%2Fb"), "state-a%252Fb.json");
}

// ---- items ---------------------------------------------------------------------

class ItemTest : public StateTest {};

TEST_F(ItemTest, RootItem) {
  auto s = make();
  DavEntry root{"/", true, 0, std::nullopt, "root"};
  fp::Item item = make_item(root, *s, "Work");
  EXPECT_EQ(item.identifier, fp::kRootContainer);
  EXPECT_EQ(item.parent_identifier, fp::kRootContainer);
  // The path "/" has no last piece to use as a name, so the root takes the display name passed in.
  // It is also its own parent.
  EXPECT_EQ(item.filename, "Work");
  EXPECT_EQ(item.content_type, fp::kTypeFolder);
  EXPECT_FALSE(item.document_size);
  EXPECT_EQ(item.version.content, "root");
  EXPECT_EQ(item.version.metadata, "root|/");
  EXPECT_EQ(item.capabilities, 47u);
}

TEST_F(ItemTest, FileUnderAFolderNeverSeen) {
  auto s = make();
  const SystemTime t = sys_seconds(seconds(1700000000));
  // Neither path has an identifier yet: make_item asks State for both the file's and its parent's,
  // so the host can look up either one afterwards.
  fp::Item item = make_item(DavEntry{"/a/b.txt", false, 0, t, std::nullopt}, *s, "Work");
  ASSERT_TRUE(s->path(item.identifier));
  EXPECT_EQ(*s->path(item.identifier), "/a/b.txt");
  EXPECT_EQ(s->path(item.parent_identifier), "/a");
  EXPECT_EQ(item.filename, "b.txt");
  EXPECT_EQ(item.content_type, "public.plain-text");
  EXPECT_EQ(item.document_size, 0);  // zero, not none
  EXPECT_EQ(item.content_modification_date, t);
  // The entry has a single time, which serves for both dates.
  EXPECT_EQ(item.creation_date, t);
  EXPECT_EQ(item.version.content, "0-1700000000");
}

TEST_F(ItemTest, TypesSizesAndVersions) {
  auto s = make();
  struct Case {
    DavEntry entry;
    std::string type;
    std::optional<std::int64_t> size;
  };
  // A leading dot starts no extension, so "/.profile" counts as having none. The extension's case
  // is ignored, and a folder stays a folder whatever its name ends in.
  const Case cases[] = {
      {{"/README", false, 5}, "public.data", 5},
      {{"/x.unknownext", false, 5}, "public.data", 5},
      {{"/.profile", false, 5}, "public.data", 5},
      {{"/photo.JPG", false, 5}, "public.jpeg", 5},
      {{"/dir.txt", true, 4096}, "public.folder", std::nullopt},  // no size for folders
  };
  for (const auto& c : cases) {
    fp::Item item = make_item(c.entry, *s, "W");
    EXPECT_EQ(item.content_type, c.type) << c.entry.path;
    EXPECT_EQ(item.document_size, c.size) << c.entry.path;
    EXPECT_FALSE(item.content_modification_date);
    EXPECT_FALSE(item.creation_date);
  }
  // Same etag, different paths: same contents version, different metadata.
  fp::Item a = make_item(DavEntry{"/p/x", false, 1, std::nullopt, "\"same\""}, *s, "W");
  fp::Item b = make_item(DavEntry{"/q/x", false, 1, std::nullopt, "\"same\""}, *s, "W");
  EXPECT_EQ(a.version.content, b.version.content);
  // The metadata version includes the path, so a move shows as new metadata without making the
  // contents look changed.
  EXPECT_NE(a.version.metadata, b.version.metadata);
  EXPECT_NE(a.version.content, fp::before_first_sync_component());
}

}  // namespace
}  // namespace vellora::ext
