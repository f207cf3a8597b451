// The served filesystem's pure rules: entity tags, error mapping, side-file
// names, request paths, cache capacity and the side-file trim order.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "src/mount/davfs.h"

namespace vellora::davfs {
namespace {

using namespace std::chrono;

// Counts from the 1970 epoch, and negative seconds give a time before it. The cast is needed
// because the system clock's tick may be coarser than a nanosecond; what does not fit a tick is
// cut toward zero.
SystemTime at(std::int64_t secs, std::int64_t nanos = 0) {
  return SystemTime(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

// A tag is the length, a dash and the microseconds since 1970, both in lower-case hex. For 10
// bytes at one second, 10 is a and 1000000 is f4240, giving "a-f4240"; 1500 ns is cut to 1
// microsecond, hence "1-1".
TEST(DavfsRules, EntityTagForms) {
  struct Case {
    std::uint64_t len;
    std::optional<SystemTime> modified;
    bool dir;
    // Holds no value where the file must go without a tag: its time is unknown or lies before
    // 1970. The epoch itself still counts, as the last row shows.
    std::optional<std::string> tag;
  } cases[] = {
      {10, at(1), false, "a-f4240"},
      {0, at(1), false, "f4240"},            // an empty file: the time alone
      {10, at(1), true, "f4240"},            // folders never carry a length
      {255, at(1, 999), false, "ff-f4240"},  // nanoseconds below a microsecond are cut
      {1, at(0, 1500), false, "1-1"},
      {0x1234, at(1700000000, 123456000), false, "1234-60a2418202240"},
      {5, std::nullopt, false, std::nullopt},
      {5, at(-1), false, std::nullopt},  // before 1970
      {0, at(0), true, "0"},
  };
  // Both sides are optionals, so a row without a tag fails on an empty string as well as on a
  // wrong tag.
  for (const auto& c : cases) EXPECT_EQ(make_meta(c.len, c.modified, c.dir).etag, c.tag) << c.len;
}

// All the accepted spellings must name the same instant: 01:00:01 at +01:00 is 00:00:01 UTC. A
// time that cannot be read costs the entry its time and tag, not its length.
TEST(DavfsRules, MetaFromEntryParsesTheTimeLeniently) {
  struct Case {
    const char* modified;
    std::optional<SystemTime> want;
  } cases[] = {
      {"1970-01-01T00:00:01Z", at(1)},
      {"1970-01-01 00:00:01Z", at(1)},  // a space in place of the "T"
      {"1970-01-01t00:00:01z", at(1)},
      {"1970-01-01T01:00:01+01:00", at(1)},
      {"1969-12-31T23:59:59Z", at(-1)},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) {
    Entry e{"f", "/f", false, 10, c.modified, std::nullopt};
    auto m = meta_from_entry(e);
    EXPECT_EQ(m.modified, c.want) << c.modified;
    EXPECT_EQ(m.len, 10u);
    // A time before 1970 is kept as the modification time yet gives no tag, so the two must be
    // checked apart: the 1969 row has a time of -1 s and no tag, "yesterday" has neither.
    EXPECT_EQ(m.etag.has_value(), c.want && c.want->time_since_epoch().count() >= 0) << c.modified;
  }
  // The size of 4096 is there to be dropped: a folder's length must come out as 0 whatever the
  // provider reports.
  Entry dir{"d", "/d", true, 4096, std::nullopt, std::nullopt};
  auto m = meta_from_entry(dir);
  EXPECT_TRUE(m.is_dir);
  EXPECT_EQ(m.len, 0u);
  EXPECT_FALSE(m.modified);
  EXPECT_FALSE(m.etag);
}

// The same status can be answered differently by the form of the error: 409 is parent_gone from
// webdav but a general failure from api, and 507 is insufficient_storage from both of these but a
// general failure from s3. A new row should therefore name the form it means.
TEST(DavfsRules, MapErrorGoesByKindAndLogsGeneralFailures) {
  using Kind = Error::Kind;
  struct Case {
    Error error;
    FsError answer;
    // True in exactly the rows answered general_failure. The other answers already tell the client
    // what went wrong, and must leave stderr silent.
    bool logged;
  } cases[] = {
      // Every kind, whatever the form and the sentence.
      {Error::other("x", Kind::NotFound), FsError::not_found, false},
      {Error::other("x", Kind::Forbidden), FsError::forbidden, false},
      {Error::other("x", Kind::Auth), FsError::credentials_refused, false},
      {Error::other("x", Kind::Invalid), FsError::name_refused, false},
      {Error::other("x", Kind::Exists), FsError::general_failure, true},
      {Error::other("x", Kind::Conflict), FsError::general_failure, true},
      {Error::other("x", Kind::Transport), FsError::general_failure, true},
      {Error::other("x", Kind::Cancelled), FsError::general_failure, true},
      {Error::other("x", Kind::Other), FsError::general_failure, true},
      // The kinds that statuses give.
      {Error::webdav(401, ""), FsError::credentials_refused, false},
      {Error::s3(403, "<Code>AccessDenied</Code>"), FsError::forbidden, false},
      {Error::s3(403, "<Code>SignatureDoesNotMatch</Code>"), FsError::credentials_refused, false},
      {Error::s3(400, "<Code>ExpiredToken</Code>"), FsError::credentials_refused, false},
      {Error::webdav(400, ""), FsError::name_refused, false},
      {Error::webdav(414, ""), FsError::name_refused, false},
      {Error::api("Box", 422, ""), FsError::name_refused, false},
      // WebDAV's 409: a folder on the way is gone.
      {Error::webdav(409, ""), FsError::parent_gone, false},
      {Error::webdav(412, ""), FsError::general_failure, true},
      {Error::webdav(408, ""), FsError::general_failure, true},
      {Error::webdav(429, ""), FsError::general_failure, true},
      {Error::s3(404, "<Code>NoSuchKey</Code>"), FsError::not_found, false},
      {Error::webdav(404, ""), FsError::not_found, false},
      {Error::webdav(410, ""), FsError::not_found, false},
      {Error::webdav(405, ""), FsError::general_failure, true},
      {Error::api("Dropbox", 409, "path/not_found"), FsError::general_failure, true},
      {Error::webdav(500, "boom"), FsError::general_failure, true},
      // A full origin is told as such, where 507 is a status of the protocol.
      {Error::webdav(507, "<d:error/>"), FsError::insufficient_storage, false},
      {Error::api("MEGA", 507, "over quota"), FsError::insufficient_storage, false},
      {Error::s3(507, ""), FsError::general_failure, true},
      // A provider whose codes are not HTTP statuses says what it means by
      // the kind; the sentence is never searched.
      {Error::api("FTP", 550, "No such file or directory").with_kind(Kind::NotFound),
       FsError::not_found, false},
      {Error::api("FTP", 404, "550 Permission denied").with_kind(Kind::Forbidden),
       FsError::forbidden, false},
      {Error::api("FTP", 404, "550 busy").with_kind(Kind::Other), FsError::general_failure, true},
      {Error::other("the folder Does Not Exist"), FsError::general_failure, true},
      {Error::other("ACCESS DENIED by policy"), FsError::general_failure, true},
      // Local files and the other forms.
      {Error::os("/tmp/x", ENOENT), FsError::not_found, false},
      {Error::os("/tmp/x", EACCES), FsError::forbidden, false},
      {Error::os("/tmp/x", ENOSPC), FsError::general_failure, true},
      {Error::http("connection refused"), FsError::general_failure, true},
      {Error::not_implemented(), FsError::general_failure, true},
      {Error::parse("bad xml"), FsError::general_failure, true},
  };
  for (const auto& c : cases) {
    // Capturing starts anew for each row and wraps the one call, so a line can be pinned on its
    // error. It has to be ended before the next row, as googletest allows one stderr capture at a
    // time.
    testing::internal::CaptureStderr();
    FsError got = map_error(c.error);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.answer) << c.error.fmt();
    if (c.logged)
      EXPECT_EQ(err, "vellora drive: " + c.error.fmt() + "\n");
    else
      EXPECT_EQ(err, "") << c.error.fmt();
  }
}

// The last component alone decides, and case counts. A name is matched whole or by a leading "._",
// so "/._" is a side file while "/._dir/file" and "/a/.DS_Store.txt" are ordinary ones.
TEST(DavfsRules, SideFileNames) {
  struct Case {
    const char* path;
    bool side;
  } cases[] = {
      {"/.DS_Store", true},       {"/a/b/.DS_Store", true},   {"/a/._report.pdf", true},
      {"/._", true},              {"/x/.Trashes", true},      {"/.localized", true},
      {"/.Spotlight-V100", true}, {"/.metadata_never_index", true},
      {"/.ds_store", false},      {"/a/.DS_Store.txt", false}, {"/a/_.x", false},
      {"/._dir/file", false},     {"/report.pdf", false},     {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_side_file(c.path), c.side) << c.path;
}

// Trailing slashes go, and an empty path becomes the root. Bytes that are not UTF-8 become U+FFFD
// (EF BF BD): E2 82 is a valid beginning and is replaced as one, while in ED A0 80 the second byte
// may not follow the first, so each of the three is replaced alone.
TEST(DavfsRules, RequestPathsBecomeRemotePaths) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/", "/"},
      {"", "/"},
      {"///", "/"},
      {"/a/b/", "/a/b"},
      {"/a/b", "/a/b"},
      {"/caf\xC3\xA9", "/caf\xC3\xA9"},
      {"/bad\xFFname", "/bad\xEF\xBF\xBDname"},
      {"/cut\xE2\x82", "/cut\xEF\xBF\xBD"},             // a truncated sequence: one U+FFFD
      {"/over\xC0\xAF", "/over\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: each byte
      {"/sur\xED\xA0\x80", "/sur\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(remote_path(c.in), c.out) << c.in;
}

TEST(DavfsRules, OnlySafePathsMayReachTheProvider) {
  struct Case {
    // A std::string built with an explicit length, because one row holds a NUL byte: as a C string
    // it would end at "/a" and be judged safe.
    std::string path;
    bool safe;
  } cases[] = {
      {"/", true},           {"/a", true},      {"/a/b c/ü", true}, {"/..a/b..", true},
      {"/..", false},        {"/a/../b", false}, {"/a/.", false},   {"/a//b", false},
      {std::string("/a\0b", 4), false},          {"a/b", false},    {"", false},
  };
  // Dots are refused where they make up a whole component, so "/..a/b.." passes and "/a/." does
  // not. Empty components and paths without a leading slash are refused too.
  for (const auto& c : cases) EXPECT_EQ(is_safe_path(c.path), c.safe) << c.path;
}

TEST(DavfsRules, ParentsAndAncestry) {
  EXPECT_EQ(parent_path("/a/b"), "/a");
  EXPECT_EQ(parent_path("/a"), "/");
  // The root is its own parent, so a loop that climbs by parent_path must stop at "/" itself or it
  // never ends.
  EXPECT_EQ(parent_path("/"), "/");
  EXPECT_EQ(parent_path("/a/b/"), "/a");
  EXPECT_EQ(child_path("/", "x"), "/x");
  EXPECT_EQ(child_path("/a//", "x"), "/a/x");
  EXPECT_TRUE(path_within("/a/b", "/a"));
  EXPECT_TRUE(path_within("/a", "/a"));
  EXPECT_TRUE(path_within("/a", "/"));
  // The match has to end at a component boundary. A bare prefix test would count "/ab" as lying
  // below "/a", and work on one folder would reach its neighbour.
  EXPECT_FALSE(path_within("/ab", "/a"));
  EXPECT_FALSE(path_within("/a", "/a/b"));
}

// Listings are half the limit, held between 64 and 2048: 100 would give 50 and is raised to 64,
// 8192 would give 4096 and is cut to 2048. The side-file budget is the limit times 65536, with
// neither bound applied in these rows.
TEST(DavfsRules, CapacityAndBudgetFollowTheMemoryLimit) {
  struct Case {
    std::uint32_t limit;
    std::size_t listings;
    std::uint64_t side_budget;
  } cases[] = {
      {128, 64, 8u << 20}, {512, 256, 32u << 20}, {4096, 2048, 256u << 20},
      {100, 64, 100u << 16}, {8192, 2048, 8192ull << 16},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listing_capacity(c.limit), c.listings) << c.limit;
    EXPECT_EQ(side_file_budget(c.limit), c.side_budget) << c.limit;
  }
}

TEST(DavfsRules, TrimRemovesOldestFirstThenByPath) {
  SideFileStore store;
  // Every file gets 10 bytes, so the totals below count contents alone: five files make exactly
  // 50, with nothing added for their paths.
  auto put = [&](const std::string& path, std::size_t len, SystemTime when) {
    store[path] = SideFile{std::string(len, 'x'), when};
  };
  put("/new", 10, at(300));
  put("/b", 10, at(100));
  put("/a/x", 10, at(100, 5));
  put("/a", 10, at(100));  // same time as /b: the path decides, a prefix first
  put("/ab", 10, at(100));
  // The result is the number of files removed, not bytes, and a total equal to the budget is left
  // alone.
  EXPECT_EQ(trim_side_files(store, 50), 0u);  // 50 bytes fit a budget of 50
  EXPECT_EQ(store.size(), 5u);

  // 50 bytes against 15: /a, /ab, /b (second 100), then /a/x (100 s + 5 ns) go.
  EXPECT_EQ(trim_side_files(store, 15), 4u);
  // Three removals leave 20 bytes, still above 15, so a fourth is needed and leaves 10. The newest
  // file survives although it was put in first.
  ASSERT_EQ(store.size(), 1u);
  EXPECT_TRUE(store.contains("/new"));

  // With nothing to remove, even a budget of 0 has to return at once.
  SideFileStore empty;
  EXPECT_EQ(trim_side_files(empty, 0), 0u);
}

// The three files hold 16 bytes against a budget of 12. Taking the oldest leaves exactly 12, which
// fits, so /mid must stay.
TEST(DavfsRules, TrimStopsAsSoonAsTheTotalFits) {
  SideFileStore store;
  store["/old"] = SideFile{std::string(4, 'x'), at(1)};
  store["/mid"] = SideFile{std::string(4, 'x'), at(2)};
  // The largest file is also the newest: removing it would free more at once, but age decides the
  // order and size does not.
  store["/big-new"] = SideFile{std::string(8, 'x'), at(3)};
  EXPECT_EQ(trim_side_files(store, 12), 1u);
  EXPECT_FALSE(store.contains("/old"));
  EXPECT_TRUE(store.contains("/mid"));
}

}  // namespace
}  // namespace vellora::davfs
