// The served filesystem's operations against a recording fake storage: the
// listing cache, metadata lookups, folder operations, renames and copies,
// and the side-file store.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/trim_requests.h"
#include "unit/mount/davfs_fake.h"

namespace vellora::davfs {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::string>;
using test::DavfsTest;

std::vector<std::string> names(const std::vector<dav::DirEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST_F(DavfsTest, RootMetadataNeedsNoProviderCall) {
  auto m = fs->metadata("/");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->is_dir);
  EXPECT_EQ(m->len, 0u);
  EXPECT_EQ(m->modified, fs->root_modified());
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                    fs->root_modified().time_since_epoch()).count();
  char hex[32];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(micros));
  EXPECT_EQ(m->etag, std::string(hex));
  EXPECT_EQ(fs->clone()->metadata("/")->modified, fs->root_modified());
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(DavfsTest, ListingsAreReusedForUnderFiveSeconds) {
  fake.add_dir("/docs");
  fake.add_file("/docs/a", "abc");
  ASSERT_TRUE(fs->metadata("/docs/a"));
  ASSERT_TRUE(fs->metadata("/docs"));
  ASSERT_TRUE(fs->read_dir("/docs"));  // the listing that found a serves the folder too
  EXPECT_EQ(fake.take_calls(), (Calls{"list /docs", "list /"}));

  advance(4900ms);
  ASSERT_TRUE(fs->metadata("/docs/a"));
  ASSERT_TRUE(fs->metadata("/docs"));
  EXPECT_TRUE(fake.take_calls().empty());

  advance(100ms);  // 5 s old: fetched again
  ASSERT_TRUE(fs->metadata("/docs/a"));
  EXPECT_EQ(fake.take_calls(), (Calls{"list /docs"}));

  now -= 10s;  // a fetch instant that lies ahead counts as age 0
  ASSERT_TRUE(fs->metadata("/docs/a"));
  EXPECT_TRUE(fake.take_calls().empty());
}

// Freed heap goes back after a listing of thousands of entries; a small
// listing, or a large one served from the cache, asks for nothing.
TEST_F(DavfsTest, ALargeListingAsksForATrimAndASmallOneDoesNot) {
  test::TrimRequests trims;
  fake.add_dir("/small");
  fake.add_dir("/large");
  for (int i = 0; i < 3; ++i) fake.add_file("/small/" + std::to_string(i), "x");
  for (std::size_t i = 0; i < platform::kLargeListing; ++i) fake.add_file("/large/" + std::to_string(i), "x");

  ASSERT_TRUE(fs->read_dir("/small"));
  EXPECT_EQ(trims.count(), 0);
  ASSERT_TRUE(fs->read_dir("/large"));
  EXPECT_EQ(trims.count(), 1);
  ASSERT_TRUE(fs->read_dir("/large"));
  EXPECT_EQ(trims.count(), 1);
}

TEST_F(DavfsTest, CacheCapacityAt512MegabytesIs256Listings) {
  limit_mb = 512;
  for (int i = 0; i < 257; ++i) fake.add_dir("/f" + std::to_string(i));
  for (int i = 0; i < 256; ++i) {
    ASSERT_TRUE(fs->read_dir("/f" + std::to_string(i)));
    advance(1ms);
  }
  EXPECT_EQ(cached_listings(), 256u);
  // The 257th evicts the oldest until 255 remain, then goes in.
  ASSERT_TRUE(fs->read_dir("/f256"));
  EXPECT_EQ(cached_listings(), 256u);
  EXPECT_FALSE(cached("/f0"));
  EXPECT_TRUE(cached("/f1"));
  EXPECT_TRUE(cached("/f256"));

  // A store first purges every listing 5 seconds old or more.
  advance(5s);
  ASSERT_TRUE(fs->read_dir("/f0"));
  EXPECT_EQ(cached_listings(), 1u);

  limit_mb = 128;  // read at every store: 64 listings
  for (int i = 1; i < 100; ++i) ASSERT_TRUE(fs->read_dir("/f" + std::to_string(i)));
  EXPECT_EQ(cached_listings(), 64u);
  EXPECT_EQ(drop_listings(fs->state()), 64u);
  EXPECT_EQ(cached_listings(), 0u);
}

TEST_F(DavfsTest, FailedListingIsNeverCachedNorReplacedByAStaleOne) {
  fake.add_dir("/docs");
  ASSERT_TRUE(fs->read_dir("/docs"));
  advance(6s);
  fake.fail("list /docs", Error::webdav(503, "busy"));
  testing::internal::CaptureStderr();
  auto r = fs->read_dir("/docs");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "vellora drive: WebDAV error (status 503): busy\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), FsError::general_failure);
  fake.clear_failures();
  fake.take_calls();
  ASSERT_TRUE(fs->read_dir("/docs"));
  EXPECT_EQ(fake.take_calls(), (Calls{"list /docs"}));
}

TEST_F(DavfsTest, MetadataComesFromTheParentsListing) {
  fake.add_dir("/docs");
  fake.add_file("/docs/y", "12345");
  auto y = fs->metadata("/docs/y/");  // a trailing "/" names the same item
  ASSERT_TRUE(y);
  EXPECT_EQ(y->len, 5u);
  EXPECT_FALSE(y->is_dir);
  fake.take_calls();
  EXPECT_EQ(fs->metadata("/docs/x").error(), FsError::not_found);
  EXPECT_TRUE(fake.calls().empty());

  // A failed listing is passed on, never turned into not found.
  fake.fail("list /other", Error::webdav(403, ""));
  EXPECT_EQ(fs->metadata("/other/x").error(), FsError::forbidden);
  fake.fail("list /gone", Error::webdav(404, ""));
  EXPECT_EQ(fs->metadata("/gone/x").error(), FsError::not_found);
}

// Where the provider describes one item, a lookup whose folder is not cached
// asks for that item alone (never lists the folder); a cached listing still
// answers first; items are reused like listings and dropped by changes.
TEST_F(DavfsTest, ItemsAreLookedUpAloneWhereTheProviderCan) {
  fake.shared()->stats_items = true;
  fake.add_dir("/docs");
  fake.add_file("/docs/y", "12345");
  auto y = fs->metadata("/docs/y");
  ASSERT_TRUE(y);
  EXPECT_EQ(y->len, 5u);
  EXPECT_EQ(fs->metadata("/docs/x").error(), FsError::not_found);
  EXPECT_EQ(fake.take_calls(), (Calls{"stat /docs/y", "stat /docs/x"}));
  // Reused, the missing one too, while under five seconds old.
  ASSERT_TRUE(fs->metadata("/docs/y"));
  EXPECT_EQ(fs->metadata("/docs/x").error(), FsError::not_found);
  EXPECT_TRUE(fake.take_calls().empty());
  advance(5s);
  ASSERT_TRUE(fs->metadata("/docs/y"));
  EXPECT_EQ(fake.take_calls(), (Calls{"stat /docs/y"}));

  // A file saved there is seen at once.
  auto f = fs->open("/docs/x", dav::OpenOptions{.write = true, .truncate = true, .create = true});
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->write("abc"));
  ASSERT_TRUE((*f)->flush());
  f->reset();
  fake.take_calls();
  auto x = fs->metadata("/docs/x");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->len, 3u);
  EXPECT_EQ(fake.take_calls(), (Calls{"stat /docs/x"}));

  // With the folder listed, its listing answers.
  ASSERT_TRUE(fs->read_dir("/docs"));
  fake.take_calls();
  ASSERT_TRUE(fs->metadata("/docs/y"));
  EXPECT_EQ(fs->metadata("/docs/z").error(), FsError::not_found);
  EXPECT_TRUE(fake.take_calls().empty());

  // A failed lookup is passed on, never turned into not found.
  fake.fail("stat /other/x", Error::webdav(403, ""));
  EXPECT_EQ(fs->metadata("/other/x").error(), FsError::forbidden);
  // Removing a folder forgets the items below it.
  fake.add_dir("/old");
  fake.add_file("/old/f", "1");
  ASSERT_TRUE(fs->metadata("/old/f"));
  ASSERT_TRUE(fs->remove_dir("/old"));
  fake.take_calls();
  EXPECT_EQ(fs->metadata("/old/f").error(), FsError::not_found);
  EXPECT_EQ(fake.take_calls(), (Calls{"stat /old/f"}));
}

// Opening for a plain GET begins the download early only where it runs
// beside the lookup: where calls take turns on one session (FTP, SFTP) it
// would hold the lookup up, and a file the caches describe needs no lookup.
TEST_F(DavfsTest, OpeningForAGetDownloadsEarlyOnlyBesideTheLookup) {
  fake.shared()->stats_items = true;
  fake.add_file("/f", std::string(2u << 20, 'x'));
  struct Case {
    const char* what;
    bool one_session;
    bool cached;
    Calls calls;
  };
  for (const Case& k : {Case{"alongside", false, false, {"download /f", "stat /f"}},
                        Case{"one session", true, false, {"stat /f"}},
                        Case{"cached", false, true, {}}}) {
    SCOPED_TRACE(k.what);
    fake.shared()->only_empty_folders = k.one_session;
    advance(k.cached ? 0s : 6s);
    {
      auto opened = fs->open_read("/f");
      ASSERT_TRUE(opened);
      EXPECT_EQ(opened->meta.len, 2u << 20);
      ASSERT_TRUE(opened->file);
    }  // closing the file ends what it began
    auto calls = fake.take_calls();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, k.calls);
  }
}

// What an interrupted upload left under its hidden name never shows and is
// removed at the origin; a removal that fails is logged and tried again at
// the next listing.
TEST_F(DavfsTest, ListingsClearTheLeftoversOfInterruptedUploads) {
  const std::string left = "/d/.vellora-upload-" + std::string(32, 'a');
  fake.add_dir("/d");
  fake.add_file("/d/f", "1");
  fake.add_file(left, "partial");
  fake.add_file("/d/.vellora-upload-short", "2");
  fake.add_dir("/d/.vellora-upload-" + std::string(32, 'b'));
  fake.fail("remove " + left + " file", Error::webdav(423, ""));
  testing::internal::CaptureStderr();
  auto listed = fs->read_dir("/d");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(listed);
  EXPECT_EQ(names(*listed), (std::vector<std::string>{".vellora-upload-" + std::string(32, 'b'),
                                                      ".vellora-upload-short", "f"}));
  EXPECT_NE(err.find(left + ": what an interrupted upload left could not be removed"), std::string::npos) << err;
  EXPECT_TRUE(fake.node(left));

  fake.clear_failures();
  advance(6s);
  ASSERT_TRUE(fs->read_dir("/d"));
  EXPECT_FALSE(fake.node(left));
  EXPECT_TRUE(fake.node("/d/.vellora-upload-short"));
}

TEST_F(DavfsTest, SideFilesAreServedFromTheStore) {
  put_side_file("/docs/.DS_Store", "12345678");
  auto m = fs->metadata("/docs/.DS_Store");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->len, 8u);
  EXPECT_TRUE(fake.calls().empty());

  // The store wins over a provider item of the same name.
  fake.add_dir("/docs");
  fake.add_file("/docs/.DS_Store", "provider's longer copy");
  EXPECT_EQ(fs->metadata("/docs/.DS_Store")->len, 8u);
}

TEST_F(DavfsTest, ReadDirListsProviderItemsThenSideFiles) {
  fake.add_file("/a", "1");
  fake.add_dir("/b");
  put_side_file("/.DS_Store", "x");
  put_side_file("/x/._y", "y");
  auto root = fs->read_dir("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(names(*root), (std::vector<std::string>{"a", "b", ".DS_Store"}));
  EXPECT_TRUE((*root)[1].meta.is_dir);

  fake.add_dir("/x");
  auto x = fs->read_dir("/x");
  ASSERT_TRUE(x);
  EXPECT_EQ(names(*x), (std::vector<std::string>{"._y"}));

  fake.fail("list /missing", Error::webdav(404, ""));
  EXPECT_EQ(fs->read_dir("/missing").error(), FsError::not_found);
}

TEST_F(DavfsTest, CreateFolder) {
  fake.add_file("/new", "file");
  EXPECT_EQ(fs->create_dir("/new").error(), FsError::exists);
  EXPECT_EQ(fake.take_calls(), (Calls{"list /"}));

  ASSERT_TRUE(fs->create_dir("/fresh"));
  EXPECT_EQ(fake.take_calls(), (Calls{"mkdir /fresh"}));  // the root listing was cached
  EXPECT_FALSE(cached("/"));

  // A parent whose listing fails still gets the folder asked for.
  fake.fail("list /p", Error::webdav(500, ""));
  testing::internal::CaptureStderr();
  EXPECT_TRUE(fs->create_dir("/p/q"));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(fake.take_calls(), (Calls{"list /p", "mkdir /p/q"}));
}

TEST_F(DavfsTest, FolderCreatedMeanwhileByAnotherClientIsAlreadyThere) {
  // The cached root listing predates the other client's creation.
  ASSERT_TRUE(fs->read_dir("/"));
  fake.add_dir("/race");
  fake.fail("mkdir /race", Error::webdav(405, ""));
  testing::internal::CaptureStderr();
  EXPECT_EQ(fs->create_dir("/race").error(), FsError::exists);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // A refusal with nothing there stays a failure.
  fake.fail("mkdir /other", Error::webdav(405, ""));
  testing::internal::CaptureStderr();
  EXPECT_EQ(fs->create_dir("/other").error(), FsError::general_failure);
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");
}

TEST_F(DavfsTest, RemoveFolderDropsItsSideFilesFirst) {
  fake.add_dir("/docs");
  put_side_file("/docs/.DS_Store", "a");
  put_side_file("/docs/sub/._a", "b");
  put_side_file("/docs2/.DS_Store", "c");
  fake.fail("remove /docs dir", Error::webdav(500, ""));
  testing::internal::CaptureStderr();
  EXPECT_EQ(fs->remove_dir("/docs").error(), FsError::general_failure);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(side_file("/docs/.DS_Store"));
  EXPECT_FALSE(side_file("/docs/sub/._a"));
  EXPECT_TRUE(side_file("/docs2/.DS_Store"));
  fake.clear_failures();
  ASSERT_TRUE(fs->remove_dir("/docs"));
  EXPECT_FALSE(fake.node("/docs"));
}

// FTP and SFTP servers remove only empty folders; a DELETE of a collection
// still takes everything below it, deepest folders last.
TEST_F(DavfsTest, RemoveFolderEmptiesItWhereTheProviderRemovesOnlyEmptyOnes) {
  fake.shared()->only_empty_folders = true;
  fake.add_dir("/docs");
  fake.add_file("/docs/a", "a");
  fake.add_dir("/docs/sub");
  fake.add_file("/docs/sub/b", "b");
  fake.add_dir("/docs/sub/empty");
  ASSERT_TRUE(fs->read_dir("/docs"));
  fake.take_calls();
  ASSERT_TRUE(fs->remove_dir("/docs"));
  EXPECT_EQ(fake.take_calls(),
            (Calls{"list /docs", "remove /docs/a file", "list /docs/sub", "remove /docs/sub/b file",
                   "list /docs/sub/empty", "remove /docs/sub/empty dir", "remove /docs/sub dir",
                   "remove /docs dir"}));
  EXPECT_FALSE(fake.node("/docs"));
  EXPECT_FALSE(fs->read_dir("/docs"));  // no stale listing answers for it

  // A failure on the way stops the removal with what is left still there.
  fake.add_dir("/keep");
  fake.add_file("/keep/x", "x");
  fake.fail("remove /keep/x file",
            Error::api("FTP", 550, "550 Permission denied.").with_kind(Error::Kind::Forbidden));
  EXPECT_EQ(fs->remove_dir("/keep").error(), FsError::forbidden);
  EXPECT_TRUE(fake.node("/keep/x"));
  EXPECT_TRUE(fake.node("/keep"));
}

TEST_F(DavfsTest, RemoveFileTakesASideFileFromTheStoreOnly) {
  put_side_file("/a/._b", "x");
  ASSERT_TRUE(fs->remove_file("/a/._b"));
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_FALSE(side_file("/a/._b"));

  fake.add_dir("/a");
  fake.add_file("/a/._b", "remote");
  ASSERT_TRUE(fs->remove_file("/a/._b"));
  EXPECT_EQ(fake.take_calls(), (Calls{"remove /a/._b file"}));
  EXPECT_FALSE(fake.node("/a/._b"));
}

// Where items are looked up alone, a file removed is known gone: an editor
// makes its temporary name again at once, and that save's lookup asks
// nothing. A failed removal leaves nothing known.
TEST_F(DavfsTest, ARemovedFileIsKnownGoneUntilMadeAgain) {
  fake.shared()->stats_items = true;
  fake.add_dir("/a");
  fake.add_file("/a/.doc.swp", "old");
  fake.add_file("/a/keep", "k");
  ASSERT_TRUE(fs->remove_file("/a/.doc.swp"));
  fake.take_calls();
  EXPECT_EQ(fs->metadata("/a/.doc.swp").error(), FsError::not_found);
  EXPECT_TRUE(fake.take_calls().empty());

  auto f = fs->open("/a/.doc.swp", dav::OpenOptions{.write = true, .truncate = true, .create = true});
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->write("new"));
  ASSERT_TRUE((*f)->flush());
  f->reset();
  EXPECT_TRUE(fake.node("/a/.doc.swp"));
  fake.take_calls();
  auto made = fs->metadata("/a/.doc.swp");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->len, 3u);

  fake.fail("remove /a/keep file", Error::webdav(403, ""));
  EXPECT_FALSE(fs->remove_file("/a/keep"));
  fake.take_calls();
  ASSERT_TRUE(fs->metadata("/a/keep"));
  EXPECT_EQ(fake.take_calls(), (Calls{"stat /a/keep"}));
}

TEST_F(DavfsTest, RenameSideFileMovesItInTheStore) {
  auto when = std::chrono::system_clock::now() - 1h;
  put_side_file("/a/.DS_Store", "meta", when);
  fake.add_dir("/b");
  ASSERT_TRUE(fs->read_dir("/b"));
  ASSERT_TRUE(fs->rename("/a/.DS_Store", "/b/.DS_Store"));
  EXPECT_EQ(side_file("/b/.DS_Store"), "meta");
  EXPECT_FALSE(side_file("/a/.DS_Store"));
  EXPECT_EQ(fs->metadata("/b/.DS_Store")->modified, when);
  EXPECT_TRUE(cached("/b"));
  EXPECT_EQ(fake.take_calls(), (Calls{"list /b"}));
}

TEST_F(DavfsTest, SideFileRenamedToAnOrdinaryNameGoesToTheProvider) {
  put_side_file("/a/._draft", "keep me");
  ASSERT_TRUE(fs->rename("/a/._draft", "/a/report.txt"));
  EXPECT_EQ(fake.take_calls(), (Calls{"upload /a/report.txt"}));
  ASSERT_TRUE(fake.node("/a/report.txt"));
  EXPECT_EQ(fake.node("/a/report.txt")->content, "keep me");
  EXPECT_FALSE(side_file("/a/._draft"));
  EXPECT_FALSE(side_file("/a/report.txt"));
  EXPECT_EQ(temp_files_left(), 0u);

  // When the upload fails the side-file stays where it was.
  put_side_file("/a/._other", "still here");
  fake.fail("upload /a/other.txt", Error::webdav(507, ""));
  testing::internal::CaptureStderr();
  EXPECT_EQ(fs->rename("/a/._other", "/a/other.txt").error(), FsError::insufficient_storage);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(side_file("/a/._other"), "still here");
}

TEST_F(DavfsTest, CopySideFileStaysInTheStoreOrGoesToTheProvider) {
  put_side_file("/a/.DS_Store", "bytes");
  ASSERT_TRUE(fs->copy("/a/.DS_Store", "/b/.DS_Store"));
  EXPECT_EQ(side_file("/b/.DS_Store"), "bytes");
  EXPECT_EQ(side_file("/a/.DS_Store"), "bytes");
  EXPECT_TRUE(fake.calls().empty());
  ASSERT_TRUE(fs->copy("/a/.DS_Store", "/b/plain"));
  EXPECT_EQ(fake.node("/b/plain")->content, "bytes");
}

TEST_F(DavfsTest, RenameFileIsCopyThenRemoveAndEmptiesTheCache) {
  fake.add_dir("/a");
  fake.add_dir("/other");
  fake.add_file("/a/f", "data");
  ASSERT_TRUE(fs->read_dir("/other"));
  fake.take_calls();
  ASSERT_TRUE(fs->rename("/a/f", "/a/g"));
  EXPECT_EQ(fake.take_calls(), (Calls{"list /a", "copy /a/f -> /a/g", "remove /a/f file"}));
  EXPECT_EQ(cached_listings(), 0u);

  // A failed removal keeps both copies and the cache.
  fake.add_file("/a/h", "x");
  ASSERT_TRUE(fs->read_dir("/a"));
  fake.fail("remove /a/h file", Error::webdav(403, ""));
  EXPECT_EQ(fs->rename("/a/h", "/a/i").error(), FsError::forbidden);
  EXPECT_TRUE(fake.node("/a/h"));
  EXPECT_TRUE(fake.node("/a/i"));
  EXPECT_TRUE(cached("/a"));
}

TEST_F(DavfsTest, RenameFolderCopiesThenDeletesDeepestFirst) {
  fake.add_dir("/p");
  fake.add_dir("/p/q");
  fake.add_file("/p/q/r.txt", "r");
  put_side_file("/p/q/.DS_Store", "side");
  ASSERT_TRUE(fs->rename("/p", "/z"));
  EXPECT_EQ(fake.take_calls(),
            (Calls{"list /", "mkdir /z", "list /p", "mkdir /z/q", "list /p/q",
                   "copy /p/q/r.txt -> /z/q/r.txt", "list /p", "list /p/q",
                   "remove /p/q/r.txt file", "remove /p/q dir", "remove /p dir"}));
  EXPECT_EQ(fake.node("/z/q/r.txt")->content, "r");
  EXPECT_FALSE(fake.node("/p"));
  // The folder's side-files travel with it.
  EXPECT_EQ(side_file("/z/q/.DS_Store"), "side");
  EXPECT_FALSE(side_file("/p/q/.DS_Store"));
}

TEST_F(DavfsTest, CopyFolderWalksDepthFirstFromTheEnd) {
  fake.add_dir("/a");
  fake.add_file("/a/f", "f");
  fake.add_dir("/a/s");
  fake.add_file("/a/s/g", "g");
  ASSERT_TRUE(fs->copy("/a", "/c"));
  EXPECT_EQ(fake.take_calls(), (Calls{"list /", "mkdir /c", "list /a", "copy /a/f -> /c/f",
                                      "mkdir /c/s", "list /a/s", "copy /a/s/g -> /c/s/g"}));
  EXPECT_EQ(fake.node("/c/s/g")->content, "g");
}

TEST_F(DavfsTest, CopyFileInvalidatesOnlyTheTarget) {
  fake.add_dir("/src");
  fake.add_dir("/dst");
  fake.add_file("/src/f", "f");
  ASSERT_TRUE(fs->read_dir("/src"));
  ASSERT_TRUE(fs->read_dir("/dst"));
  ASSERT_TRUE(fs->copy("/src/f", "/dst/f"));
  EXPECT_TRUE(cached("/src"));
  EXPECT_FALSE(cached("/dst"));
}

TEST_F(DavfsTest, NothingIsCopiedOrMovedIntoItself) {
  fake.add_dir("/a");
  fake.add_dir("/a/b");
  struct Case {
    bool move;
    const char* from;
    const char* to;
  } cases[] = {
      {true, "/a", "/a/b"},  {false, "/a", "/a/b/c"}, {true, "/a", "/a"},
      {false, "/a", "/a/"}, {true, "/a/b", "/a"},     {false, "/a/b", "/"},
  };
  for (const auto& c : cases) {
    auto r = c.move ? fs->rename(c.from, c.to) : fs->copy(c.from, c.to);
    ASSERT_FALSE(r) << c.from << " -> " << c.to;
    EXPECT_EQ(r.error(), FsError::forbidden) << c.from << " -> " << c.to;
  }
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_EQ(fs->copy_tree("/a", "/a/b/c").error(), FsError::forbidden);
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(DavfsTest, UnsafePathsNeverReachTheProvider) {
  const std::string bad[] = {"/a/../b", "/..", "/a/./b", std::string("/a\0b", 4), "/a//b"};
  for (const auto& p : bad) {
    EXPECT_EQ(fs->metadata(p).error(), FsError::forbidden) << p;
    EXPECT_EQ(fs->read_dir(p).error(), FsError::forbidden) << p;
    EXPECT_EQ(fs->open(p, dav::OpenOptions{.read = true}).error(), FsError::forbidden) << p;
    EXPECT_EQ(fs->create_dir(p).error(), FsError::forbidden) << p;
    EXPECT_EQ(fs->remove_file(p).error(), FsError::forbidden) << p;
    EXPECT_EQ(fs->remove_dir(p).error(), FsError::forbidden) << p;
    EXPECT_EQ(fs->rename("/x", p).error(), FsError::forbidden) << p;
    EXPECT_EQ(fs->copy(p, "/x").error(), FsError::forbidden) << p;
  }
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(DavfsTest, ListingThatNamesItemsOutsideTheFolderStopsTheWalk) {
  fake.add_dir("/a");
  fake.add_file("/a/f", "f");
  fake.add_file("/precious", "p");
  {
    std::lock_guard lock(fake.shared()->mutex);
    fake.shared()->extra["/a"] = {Entry{"..", "/", true, 0, {}, {}},
                                  Entry{"x", "/precious", false, 1, {}, {}}};
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(fs->rename("/a", "/b").error(), FsError::general_failure);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("vellora drive: /a: "), std::string::npos);
  EXPECT_TRUE(fake.node("/precious"));
  EXPECT_TRUE(fake.node("/a/f"));  // the source was not deleted after a failed copy
}

TEST_F(DavfsTest, LiveStatesFollowTheDrivesLife) {
  auto state = fs->shared_state();
  auto has = [](const std::shared_ptr<CloudFsState>& s) {
    for (const auto& live : live_states())
      if (live == s) return true;
    return false;
  };
  EXPECT_TRUE(has(state));
  std::weak_ptr<CloudFsState> weak = state;
  state.reset();
  auto clone = fs->clone();
  EXPECT_EQ(&clone->state(), &fs->state());
  put_side_file("/.DS_Store", "x");
  auto file = clone->open("/.DS_Store", dav::OpenOptions{.read = true});
  ASSERT_TRUE(file);
  fs.reset();
  clone.reset();
  EXPECT_FALSE(weak.expired());  // the open file keeps it alive
  file->reset();
  EXPECT_TRUE(weak.expired());
  for (const auto& live : live_states()) EXPECT_NE(live.get(), nullptr);
}

}  // namespace
}  // namespace vellora::davfs
