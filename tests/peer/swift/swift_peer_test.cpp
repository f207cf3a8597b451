// The Swift provider against a real Swift cluster (Debian's swift-proxy and
// storage servers) behind a Keystone v3 stand-in whose tokens are the
// proxy's own, so Swift judges every request: round trips, static large
// objects, paging, folder deletion, refused top-level files, token renewal
// and the catalog.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "support/stop_at_read.h"
#include "src/base/util.h"
#include "src/storage/backend.h"
#include "src/storage/swift/listing.h"
#include "src/storage/swift/operations.h"
#include "src/storage/swift/requests.h"
#include "support/swift_peer.h"
#include "support/temp_env.h"
#include "support/big_file.h"
#include "support/pattern.h"

namespace vellora {
namespace {

namespace fs = std::filesystem;
using swift::SwiftClient;

// Set only in the environment of the re-executed child. Its presence keeps that process from
// starting a second cluster, skips every SwiftPeerTest there and lets SwiftGigabyteChild run; its
// value is the parent's Keystone URL.
constexpr const char* kChildEnv = "VELLORA_SWIFT_CHILD_KEYSTONE";
constexpr int kTokenLife = 3;  // the stand-in hands such tokens out with 2 s left or more

// Starts one cluster for the whole program and shares it between tests. GoogleTest runs SetUp
// before the first test and TearDown after the last, so tests share containers and must use names
// of their own.
class SwiftEnv : public ::testing::Environment {
 public:
  // Valid only between SetUp and TearDown, and only in the parent: in the child peer_ stays null,
  // so callers there must skip before they get here.
  static test::SwiftPeer& peer() { return *peer_; }

  void SetUp() override {
    if (std::getenv(kChildEnv)) return;  // a child uses its parent's cluster
    peer_ = std::make_unique<test::SwiftPeer>();
    auto up = peer_->start({.short_token_life = kTokenLife});
    // A fatal failure in a global environment's set-up makes GoogleTest run no tests at all, so no
    // test meets a cluster that did not start.
    ASSERT_TRUE(up.has_value()) << up.error();
  }
  void TearDown() override { peer_.reset(); }

 private:
  static inline std::unique_ptr<test::SwiftPeer> peer_;
};

// The variable exists only so that the registration runs during static initialization, before the
// tests are started. GoogleTest takes ownership of the environment and deletes it, so nothing here
// may.
[[maybe_unused]] ::testing::Environment* const swift_env =
    ::testing::AddGlobalTestEnvironment(new SwiftEnv);

// Puts a slash after folder names, so that one vector comparison checks names, kinds and order
// together.
std::vector<std::string> names_of(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name + (e.is_dir ? "/" : ""));
  return out;
}

// Base of the tests that talk to the parent's cluster. Each test builds its own clients and
// containers and looks at the result through the shared inspector, so a client under test is not
// the only witness of its own work.
class SwiftPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp before peer() is dereferenced, which in the child would be a
    // null pointer.
    if (std::getenv(kChildEnv)) GTEST_SKIP() << "runs in the parent only";
    // Undoes the token and catalog modes an earlier test may have set and brings the sign-in count
    // back to zero; tests that expect exact counts depend on it.
    ASSERT_TRUE(SwiftEnv::peer().keystone_reset().has_value());
  }

  // A fresh client: it signs in on first use.
  static Backend backend(const std::string& container) {
    return backend::build_backend(SwiftEnv::peer().connection(container),
                                  test::SwiftPeer::kPassword);
  }
  static SwiftClient client(const std::string& container) {
    // Takes the concrete client out of the variant so that a test can change its limits; std::get
    // throws if the connection built any other kind of backend.
    return std::get<SwiftClient>(backend(container));
  }
  // A client whose files above `threshold` become static large objects of
  // 1 MiB segments.
  static SwiftClient large_object_client(const std::string& container, std::uint64_t threshold) {
    // Lower limits let files of a few MiB take the large-object path. A file above the threshold
    // is then cut into 1 MiB pieces with the rest in a last, shorter one: 2 MiB + 5 bytes gives
    // three segments.
    SwiftClient c = client(container);
    c.limits.slo_threshold = threshold;
    c.limits.segment_min = 1u << 20;
    return c;
  }
  // The tests' own view of the account, signed in once for all of them.
  static const SwiftClient& inspector() {
    // Built on the first call, hence after the cluster is up. Its sign-in lands in whichever test
    // calls it first, so tests that count sign-ins use it before they take their starting count or
    // reset, or not at all until the count is read.
    static const SwiftClient c = client("");
    return c;
  }
  // A container of the test's own.
  static std::string make_container(const std::string& stem) {
    // The counter keeps names unique across the run, for example "t1-round trips". Stems with
    // spaces also put the escaping of container names to work.
    std::string name = "t" + std::to_string(++counter_) + "-" + stem;
    auto made = swift::mkdir(inspector(), "/" + name);
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and so cannot be
    // used in a function that returns one. The helpers below do the same and hand back a fallback
    // after recording the failure.
    EXPECT_TRUE(made.has_value()) << made.error().fmt();
    return name;
  }
  static std::vector<std::string> container_names() {
    auto all = swift::list_buckets(inspector());
    EXPECT_TRUE(all.has_value()) << all.error().fmt();
    return all.value_or(std::vector<std::string>{});
  }
  // Every object of a container, no grouping.
  static std::vector<std::string> objects(const std::string& container) {
    // The empty prefix takes in the whole container, and false turns grouping off, so nested names
    // and folder markers such as "new folder/" come back as plain objects.
    auto l = swift::list_all(inspector(), container, "", false);
    EXPECT_TRUE(l.has_value()) << l.error().fmt();
    std::vector<std::string> out;
    if (l)
      for (const auto& i : l->items) out.push_back(i.name);
    return out;
  }
  static int signins() {
    auto n = SwiftEnv::peer().keystone_signins();
    EXPECT_TRUE(n.has_value()) << n.error();
    // No real count is negative, so a failed query cannot pass for an expected number.
    return n.value_or(-1);
  }

  // Static because GoogleTest makes a new fixture object for each test; a plain member would start
  // at zero every time and the container names would collide.
  static inline int counter_ = 0;
  // One directory per fixture object, so fixed file names such as "up" and "down" cannot clash
  // between tests.
  test::TempDir dir_;
};

// Runs the same round trip over both kinds of connection: with a fixed container the path starts
// inside it, with an empty one the first path segment names the container. Both kinds write to one
// container, which the listings at the end rely on.
TEST_F(SwiftPeerTest, RoundTripsWithAndWithoutAFixedContainer) {
  const std::string container = make_container("round trips");
  struct Case {
    std::string container;  // of the connection
    std::string path;
    std::size_t size;
  };
  const std::string prefix = "/" + container;
  for (const auto& c : std::vector<Case>{
           {container, "/empty.bin", 0},
           {container, "/dir/small file.txt", 13},
           {container, "/Ünïcödé/日本語 ファイル.txt", 777},
           {"", prefix + "/at account/a b+c&d=e.bin", 70'000},
           {"", prefix + "/empty at account", 0},
       }) {
    // A new backend for each case, so no case leans on a token or state left by the one before.
    Backend b = backend(c.container);
    const std::string content = test::pattern(c.size);
    const std::string up = (dir_ / "up").string();
    test::write_file(up, content);
    auto uploaded = backend::upload(b, c.path, up);
    ASSERT_TRUE(uploaded.has_value()) << c.path << ": " << uploaded.error().fmt();
    const std::string down = (dir_ / "down").string();
    // Old content in the target must vanish. For the empty files this shows that a download of
    // zero bytes still replaces what was there.
    test::write_file(down, "stale");
    auto downloaded = backend::download(b, c.path, down);
    ASSERT_TRUE(downloaded.has_value()) << c.path << ": " << downloaded.error().fmt();
    EXPECT_TRUE(test::read_file(down) == content) << c.path;

    auto bytes = backend::read_bytes(b, c.path);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().fmt();
    EXPECT_TRUE(*bytes == content) << c.path;
    // Replaces each object with 9 bytes, whatever its first size. The cap check and the listed
    // size further down count on this.
    ASSERT_TRUE(backend::write_bytes(b, c.path, "rewritten").has_value());
    EXPECT_EQ(backend::read_bytes(b, c.path).value_or(""), "rewritten");
  }

  // The read cap stops a file that is too large.
  auto capped = backend::read_bytes(backend(container), "/Ünïcödé/日本語 ファイル.txt", 5);
  // The file holds "rewritten" by now, 9 bytes, which is above the cap of 5.
  ASSERT_FALSE(capped.has_value());
  EXPECT_NE(capped.error().text.find("above the 5 byte cap"), std::string::npos) << capped.error().fmt();

  auto root = backend::list(backend(container), "/");
  ASSERT_TRUE(root.has_value()) << root.error().fmt();
  // Folders come before files, and each group is in name order: "Ü" sorts after the ASCII names,
  // and the space in "empty at account" before the dot in "empty.bin". Files inside folders do not
  // show at this level.
  EXPECT_EQ(names_of(*root), (std::vector<std::string>{"at account/", "dir/", "Ünïcödé/", "empty at account",
                                                       "empty.bin"}));
  auto deep = backend::list(backend(""), prefix + "/Ünïcödé");
  ASSERT_TRUE(deep.has_value()) << deep.error().fmt();
  ASSERT_EQ(deep->size(), 1u);
  // Through an account connection an entry's path includes the container, so it can be handed back
  // to the same backend as it is.
  EXPECT_EQ((*deep)[0].path, prefix + "/Ünïcödé/日本語 ファイル.txt");
  // The size of the rewritten content, not of the 777 bytes uploaded first.
  EXPECT_EQ((*deep)[0].size, 9u);
  EXPECT_TRUE(util::parse_rfc3339((*deep)[0].modified.value_or(""))) << (*deep)[0].modified.value_or("");

  auto missing = backend::read_bytes(backend(container), "/no such file");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(missing.error().kind, Error::Kind::NotFound);
  EXPECT_TRUE(missing.error().fmt().starts_with("OpenStack API error (status 404): ")) << missing.error().fmt();
}

// Downloads stream like the other plain HTTP answers: ranges, and pieces
// handed over in memory.
TEST_F(SwiftPeerTest, RangesAndPiecesInMemory) {
  const std::string container = make_container("ranges");
  Backend b = backend(container);
  ASSERT_TRUE(backend::fetches_ranges(b));
  ASSERT_TRUE(backend::streams_downloads(b));
  const std::string content = test::pattern(3u << 20, 11);
  const std::string up = (dir_ / "up").string();
  test::write_file(up, content);
  ASSERT_TRUE(backend::upload(b, "/r.bin", up));
  struct Case {
    // No range means the whole object.
    std::optional<backend::ByteRange> range;
  };
  // The whole object, its start, a stretch at an odd offset and its very end. The third covers
  // bytes 2000001 to 2777777 inclusive, since the end is first + count - 1; the last starts at
  // 3145725 of 3145728 bytes.
  for (const Case& c : {Case{}, Case{backend::ByteRange{0, 10}}, Case{backend::ByteRange{2000001, 777777}},
                        Case{backend::ByteRange{content.size() - 3, 3}}}) {
    const std::string expected =
        c.range ? content.substr(c.range->first, c.range->count) : content;
    SCOPED_TRACE(std::to_string(expected.size()));
    backend::DownloadOptions options;
    options.range = c.range;
    const std::string down = (dir_ / "down").string();
    auto to_file = backend::fetch(b, "/r.bin", down, options);
    ASSERT_TRUE(to_file) << to_file.error().fmt();
    // The result counts the bytes delivered, so for a range it is the length of the range and not
    // of the object.
    EXPECT_EQ(*to_file, expected.size());
    EXPECT_TRUE(test::read_file(down) == expected);
    std::string got;
    // The sink collects each piece and empties the string it was handed. The options still hold
    // the case's range, so the second fetch must deliver the same bytes as the first, this time
    // with an empty local path.
    options.into = [&](std::string& piece) -> Result<bool> {
      got += piece;
      piece.clear();
      return true;
    };
    auto in_memory = backend::fetch(b, "/r.bin", "", options);
    ASSERT_TRUE(in_memory) << in_memory.error().fmt();
    EXPECT_TRUE(got == expected);
  }
}

TEST_F(SwiftPeerTest, FoldersContainersCopyAndMove) {
  // Built by hand, since creating a container through the account backend is what is tested here;
  // it takes its number from the same counter to stay unique.
  const std::string name = "t" + std::to_string(++counter_) + "-made by mkdir";
  Backend account = backend("");
  ASSERT_TRUE(backend::mkdir(account, "/" + name).has_value());
  auto names = container_names();
  EXPECT_NE(std::find(names.begin(), names.end(), name), names.end());

  ASSERT_TRUE(backend::mkdir(account, "/" + name + "/new folder").has_value());
  Backend fixed = backend(name);
  ASSERT_TRUE(backend::mkdir(fixed, "/new folder/inner/").has_value());
  // A folder is a marker object whose name ends in a slash. Both spellings given to mkdir, with
  // and without the final slash, end up as one such marker.
  EXPECT_EQ(objects(name), (std::vector<std::string>{"new folder/", "new folder/inner/"}));
  auto listed = backend::list(fixed, "/new folder");
  ASSERT_TRUE(listed.has_value()) << listed.error().fmt();
  // The folder's own marker, "new folder/", lies under the listed prefix too but must not show up
  // as an entry of itself.
  EXPECT_EQ(names_of(*listed), std::vector<std::string>{"inner/"});

  // Copy and move, the way a drive does them, in both kinds of connection.
  ASSERT_TRUE(backend::write_bytes(fixed, "/new folder/a.txt", "copied bytes").has_value());
  ASSERT_TRUE(backend::copy(fixed, "/new folder/a.txt", "/b.txt").has_value());
  ASSERT_TRUE(backend::copy(account, "/" + name + "/b.txt", "/" + name + "/new folder/inner/c.txt").has_value());
  // A copy followed by the removal of its source is the move. The copy made from b.txt must still
  // be readable once b.txt is gone.
  ASSERT_TRUE(backend::remove(account, "/" + name + "/b.txt", false).has_value());
  EXPECT_EQ(backend::read_bytes(fixed, "/new folder/inner/c.txt").value_or(""), "copied bytes");
  EXPECT_FALSE(backend::read_bytes(fixed, "/b.txt").has_value());
}

TEST_F(SwiftPeerTest, TopLevelFilesAreRefusedWithoutARequest) {
  Backend account = backend("");
  const std::string local = (dir_ / "f").string();
  test::write_file(local, "bytes");
  const std::string container = make_container("not a file");
  // Taken after make_container, which may sign the inspector in; from here on only the refused
  // operations could raise the count.
  const int before = signins();
  auto w = backend::write_bytes(account, "/file.txt", "bytes");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind, Error::Kind::Forbidden);
  EXPECT_FALSE(backend::upload(account, "/upload.txt", local).has_value());
  // A container's own path is no file either, although something by that name exists.
  EXPECT_FALSE(backend::read_bytes(account, "/" + container).has_value());
  EXPECT_FALSE(backend::download(account, "/" + container, (dir_ / "d").string()).has_value());
  EXPECT_FALSE(fs::exists(dir_ / "d"));
  // The account backend has not been used before, so its first request would need a token. An
  // unchanged count therefore shows that nothing was sent.
  EXPECT_EQ(signins(), before) << "a refused operation signed in";
  auto names = container_names();
  // A top-level name sent on to Swift would have addressed a container, so the container list is
  // where a stray one would show.
  EXPECT_EQ(std::count(names.begin(), names.end(), "file.txt"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "upload.txt"), 0);
}

TEST_F(SwiftPeerTest, StaticLargeObjects) {
  const std::string container = make_container("slo");
  SwiftClient c = large_object_client(container, 3u << 20);
  Backend b = c;
  // 3.5 MiB, above the 3 MiB threshold: three full 1 MiB segments and one of 512 KiB, hence the
  // four expected below.
  const std::string content = test::pattern((3u << 20) + (1u << 19), 7);
  const std::string local = (dir_ / "big").string();
  test::write_file(local, content);
  ASSERT_TRUE(backend::upload(b, "/dir/big.bin", local).has_value());

  auto segments = objects(container + "_segments");
  ASSERT_EQ(segments.size(), 4u);
  EXPECT_TRUE(segments[0].starts_with("dir/big.bin/slo/")) << segments[0];
  // A segment's name ends in the object's size, the segment size and an eight-digit index, here
  // "/3670016/1048576/00000000". What stands between "/slo/" and the size must differ from upload
  // to upload, as the second upload below shares no name with the first.
  EXPECT_TRUE(segments[0].ends_with("/" + std::to_string(content.size()) + "/1048576/00000000")) << segments[0];
  auto head = swift::send(c, "HEAD", "/" + container + "/dir/big.bin", {}, std::monostate{});
  ASSERT_TRUE(head.has_value()) << head.error().fmt();
  EXPECT_EQ(head->header("x-static-large-object").value_or(""), "True");
  // The length is that of the joined content, not of the manifest that stands behind the name.
  EXPECT_EQ(head->content_length(), content.size());

  const std::string back = (dir_ / "back").string();
  ASSERT_TRUE(backend::download(b, "/dir/big.bin", back).has_value());
  EXPECT_TRUE(test::read_file(back) == content);
  auto listed = backend::list(b, "/dir");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].size, content.size());
  // The segment container stays out of the account listing.
  auto names = container_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), container + "_segments"), 0);

  // A second large upload makes new segments and drops the old ones.
  ASSERT_TRUE(backend::upload(b, "/dir/big.bin", local).has_value());
  auto second = objects(container + "_segments");
  ASSERT_EQ(second.size(), 4u);
  // Four names, none of them from the first upload: the new segments never overwrote old ones, and
  // the old ones were removed afterwards.
  EXPECT_TRUE(std::none_of(second.begin(), second.end(), [&](const std::string& s) {
    return std::find(segments.begin(), segments.end(), s) != segments.end();
  }));

  // A small file replaces the large one: one PUT, the old segments go.
  test::write_file(local, "small now");
  ASSERT_TRUE(backend::upload(b, "/dir/big.bin", local).has_value());
  EXPECT_TRUE(objects(container + "_segments").empty());
  EXPECT_EQ(backend::read_bytes(b, "/dir/big.bin").value_or(""), "small now");

  // Deleting a large object deletes its segments.
  test::write_file(local, content);
  ASSERT_TRUE(backend::upload(b, "/solo.bin", local).has_value());
  // Exactly four, because the small file had already cleared the segments of big.bin.
  EXPECT_EQ(objects(container + "_segments").size(), 4u);
  ASSERT_TRUE(backend::remove(b, "/solo.bin", false).has_value());
  EXPECT_TRUE(objects(container + "_segments").empty());
  EXPECT_EQ(objects(container), std::vector<std::string>{"dir/big.bin"});
}

// An upload that must only make its object carries If-None-Match: *, which
// Swift judges: over an object there (an ordinary one, or a large one whose
// segments must stay) it is refused with kind Exists, that object whole and
// the new segments removed; a free name is made.
TEST_F(SwiftPeerTest, AMakingOnlyUploadNeverReplacesAnObjectThere) {
  const std::string container = make_container("only-new");
  SwiftClient c = large_object_client(container, 1u << 20);
  Backend b = c;
  EXPECT_TRUE(backend::refuses_existing(b));
  // Two full segments and one of 5 bytes make the three counted below.
  const std::string big = test::pattern((2u << 20) + 5, 3);
  const std::string local_big = (dir_ / "theirs-big").string();
  test::write_file(local_big, big);
  ASSERT_TRUE(backend::upload(b, "/large-theirs.bin", local_big).has_value());
  ASSERT_TRUE(backend::write_bytes(b, "/small-theirs.bin", "theirs").has_value());
  const auto their_segments = objects(container + "_segments");
  ASSERT_EQ(their_segments.size(), 3u);
  // The four pairings of a small or large upload with a small or large object already there;
  // `taken` is the occupied path and `theirs` the content that must survive.
  struct Case {
    const char* name;
    std::string ours;
    const char* taken;
    std::string theirs;
  } cases[] = {
      {"small over small", "ours", "/small-theirs.bin", "theirs"},
      {"large over small", test::pattern(3u << 20, 9), "/small-theirs.bin", "theirs"},
      {"small over large", "ours", "/large-theirs.bin", big},
      {"large over large", test::pattern(3u << 20, 9), "/large-theirs.bin", big},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string local = (dir_ / "ours").string();
    test::write_file(local, k.ours);
    auto refused = backend::upload(b, k.taken, local, {}, backend::Existing::refuse);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Error::Kind::Exists) << refused.error().fmt();
    // The fallback "?" equals none of the contents, so a failed read cannot pass as a match.
    EXPECT_TRUE(backend::read_bytes(b, k.taken).value_or("?") == k.theirs);
    auto segments = objects(container + "_segments");
    // The large uploads under free names leave their segments in this same container, so later
    // rounds would see them. With those set aside, only the segments of the object there before
    // may remain: none lost, and none left by the refused upload.
    std::erase_if(segments, [](const std::string& s) { return s.starts_with("free-"); });
    EXPECT_EQ(segments, their_segments);

    const std::string free_name = "/free-" + std::to_string(n++) + ".bin";
    // The same file and option under an unused name, so the refusal above can only come from the
    // name being taken.
    auto made = backend::upload(b, free_name, local, {}, backend::Existing::refuse);
    ASSERT_TRUE(made.has_value()) << made.error().fmt();
    EXPECT_TRUE(backend::read_bytes(b, free_name).value_or("?") == k.ours);
  }
}

// A large upload that fails keeps the stored object and deletes the
// segments it made: once the proxy refuses the manifest (more segments than
// it takes), once it refuses a segment (over the segment container's quota).
TEST_F(SwiftPeerTest, AFailedLargeUploadRemovesItsSegments) {
  const std::string container = make_container("failing");
  SwiftClient c = large_object_client(container, 1u << 20);
  Backend b = c;
  ASSERT_TRUE(backend::write_bytes(b, "/kept.bin", "the old content").has_value());
  const std::string local = (dir_ / "big").string();

  // One 1 MiB segment more than a manifest may list. The segments themselves are accepted, so the
  // refusal comes at the manifest, when there is already something to clean up.
  test::write_file(local, test::pattern((test::SwiftPeer::kMaxManifestSegments + 1) << 20));
  auto refused = backend::upload(b, "/kept.bin", local);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 413) << refused.error().fmt();
  EXPECT_NE(refused.error().text.find("segments"), std::string::npos) << refused.error().fmt();
  EXPECT_TRUE(objects(container + "_segments").empty());
  EXPECT_EQ(backend::read_bytes(b, "/kept.bin").value_or(""), "the old content");

  // The segment container exists because the first half of the test made it. A quota of 512 KiB is
  // less than one 1 MiB segment, so even the first one is too much for the empty container.
  auto quota = swift::send(c, "POST", "/" + container + "_segments",
                           {{"X-Container-Meta-Quota-Bytes", std::to_string(1u << 19)}},
                           std::monostate{});
  ASSERT_TRUE(quota.has_value()) << quota.error().fmt();
  test::write_file(local, test::pattern(3u << 20));
  auto over = backend::upload(b, "/kept.bin", local);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().status, 413) << over.error().fmt();
  EXPECT_TRUE(objects(container + "_segments").empty());
  EXPECT_EQ(backend::read_bytes(b, "/kept.bin").value_or(""), "the old content");
}

// A large upload stopped while its segments are sent keeps the stored
// object and leaves no segment behind.
TEST_F(SwiftPeerTest, AStoppedLargeUploadKeepsTheObjectWhole) {
  const std::string container = make_container("stopped");
  SwiftClient c = large_object_client(container, 1u << 20);
  Backend b = c;
  ASSERT_TRUE(backend::write_bytes(b, "/kept.bin", "the old content").has_value());
  const std::string local = (dir_ / "big").string();
  // Eight segments, which gives the stop room to arrive while some are still to be sent.
  test::write_file(local, test::pattern(8u << 20));
  // A busy machine may let a whole upload through before the stop: it then
  // landed whole, and the next try stops it.
  bool stopped = false;
  // Each attempt gets a new watch and a new token. The inner block ends the watch before the
  // outcome is judged, while the result is declared outside so that it outlives it.
  for (int attempt = 0; attempt < 3 && !stopped; ++attempt) {
    Result<void> up;
    {
      test::StopAtFirstRead watch(local);
      up = backend::upload(b, "/kept.bin", local, watch.token());
    }
    if (up) {
      // Puts the old content back, so the next attempt and the final checks start from the same
      // state. As this is a small file, it also clears the segments of the upload that got
      // through.
      ASSERT_TRUE(backend::write_bytes(b, "/kept.bin", "the old content").has_value());
      continue;
    }
    EXPECT_EQ(up.error().kind, Error::Kind::Cancelled) << up.error().fmt();
    stopped = true;
  }
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(objects(container + "_segments").empty());
  EXPECT_EQ(backend::read_bytes(b, "/kept.bin").value_or(""), "the old content");
}

TEST_F(SwiftPeerTest, ListingsPageWithMarkers) {
  const std::string container = make_container("paging");
  Backend fixed = backend(container);
  // 150 files and 60 folders (each a marker and a file inside), written in
  // parallel to keep the set-up short.
  std::vector<std::string> paths;
  for (int i = 0; i < 150; ++i) paths.push_back("/f" + std::to_string(1000 + i));
  for (int i = 0; i < 60; ++i) paths.push_back("/d" + std::to_string(1000 + i) + "/x");
  std::vector<std::future<bool>> writes;
  // Eight workers share 210 paths by stride: worker 0 takes 0, 8, up to 208, worker 1 takes 1, 9,
  // up to 209. No path is written twice, and w is captured by value because the loop goes on
  // changing it.
  for (int w = 0; w < 8; ++w)
    writes.push_back(std::async(std::launch::async, [&, w] {
      // Each thread works on its own clone instead of sharing one backend.
      Backend mine = backend::clone_backend(fixed);
      for (std::size_t i = static_cast<std::size_t>(w); i < paths.size(); i += 8)
        if (!backend::write_bytes(mine, paths[i], "x")) return false;
      return true;
    }));
  // If one worker fails, the early return still waits for the rest: futures from std::async block
  // when destroyed, and they go before the paths and the backend the threads refer to.
  for (auto& w : writes) ASSERT_TRUE(w.get());
  // Marks every seventh folder, numbers 0 to 56, nine in all. Folders with a marker and folders
  // known only from the file inside them must each be listed exactly once.
  for (int i = 0; i < 60; i += 7) ASSERT_TRUE(backend::mkdir(fixed, "/d" + std::to_string(1000 + i)));

  SwiftClient paged = client(container);
  // 210 entries make exactly 30 full pages of 7, so the listing must also end properly when its
  // last page is full.
  paged.limits.page_size = 7;
  auto root = backend::list(Backend(paged), "/");
  ASSERT_TRUE(root.has_value()) << root.error().fmt();
  ASSERT_EQ(root->size(), 210u);
  EXPECT_EQ((*root)[0].name, "d1000");
  // The 60 folders fill indexes 0 to 59 and the 150 files 60 to 209, which makes f1149 the last.
  EXPECT_TRUE((*root)[59].is_dir);
  EXPECT_EQ((*root)[60].name, "f1000");
  EXPECT_EQ(root->back().name, "f1149");

  // Containers page the same way.
  std::vector<std::string> made;
  for (int i = 0; i < 20; ++i) made.push_back(make_container("page " + std::to_string(100 + i)));
  SwiftClient account = client("");
  account.limits.page_size = 3;
  auto all = swift::list_buckets(account);
  ASSERT_TRUE(all.has_value()) << all.error().fmt();
  // Containers of other tests may be in the account too, so each name is counted instead of
  // comparing the whole list with `made`. The next check then wants the same list from a client
  // with its usual page size.
  for (const auto& m : made) EXPECT_EQ(std::count(all->begin(), all->end(), m), 1) << m;
  EXPECT_EQ(*all, container_names());

  // A server limit below the asked one is refused outright.
  SwiftClient too_large = client(container);
  too_large.limits.page_size = 20'000;
  auto refused = backend::list(Backend(too_large), "/");
  ASSERT_FALSE(refused.has_value());
  // Swift's refusal reaches the caller; the client does not quietly settle for shorter pages.
  EXPECT_EQ(refused.error().status, 412);

  // The folder delete of the whole container takes several bulk batches.
  auto removed = backend::remove(backend(""), "/" + container, true);
  ASSERT_TRUE(removed.has_value()) << removed.error().fmt();
  auto after = container_names();
  EXPECT_EQ(std::count(after.begin(), after.end(), container), 0);
}

TEST_F(SwiftPeerTest, FolderDeletion) {
  const std::string container = make_container("folders");
  SwiftClient c = large_object_client(container, 1u << 20);
  Backend b = c;
  // "dir2/kept" and "dirt" begin with the same letters as the folder but lie outside "dir/", so
  // deleting "/dir" must leave them alone.
  for (const char* p : {"/dir/a", "/dir/sub/b", "/dir/sub/deeper/c", "/dir2/kept", "/dirt", "/top"})
    ASSERT_TRUE(backend::write_bytes(b, p, p).has_value()) << p;
  ASSERT_TRUE(backend::mkdir(b, "/dir/empty"));
  // This adds the marker "dir/" itself, which has to go along with the folder's content.
  ASSERT_TRUE(backend::mkdir(b, "/dir"));
  const std::string local = (dir_ / "large").string();
  test::write_file(local, test::pattern((1u << 20) + 5));
  ASSERT_TRUE(backend::upload(b, "/dir/sub/large.bin", local).has_value());
  EXPECT_EQ(objects(container + "_segments").size(), 2u);

  ASSERT_TRUE(backend::remove(b, "/dir", true).has_value());
  EXPECT_EQ(objects(container), (std::vector<std::string>{"dir2/kept", "dirt", "top"}));
  EXPECT_TRUE(objects(container + "_segments").empty());
  // Nothing under the prefix: nothing to do.
  EXPECT_TRUE(backend::remove(b, "/dir", true).has_value());

  // A container is emptied and removed, its segment container with it.
  ASSERT_TRUE(backend::upload(b, "/dir2/large.bin", local).has_value());
  ASSERT_TRUE(backend::remove(backend(""), "/" + container, true).has_value());
  auto names = container_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), container), 0);
  // With no container named, list_all returns the account's containers unfiltered. container_names
  // leaves segment containers out, so it could not tell whether this one is gone.
  auto every = swift::list_all(inspector(), "", "", false);
  ASSERT_TRUE(every.has_value());
  EXPECT_TRUE(std::none_of(every->items.begin(), every->items.end(),
                           [&](const swift::Listed& l) { return l.name == container + "_segments"; }));
}

// A container path deleted without the folder flag is a file deletion: a
// container holding objects stays whole (Swift refuses it), and so does its
// segment container; only the folder deletion empties and removes both.
TEST_F(SwiftPeerTest, AContainerIsEmptiedOnlyByAFolderDeletion) {
  const std::string container = make_container("flag");
  Backend b = large_object_client(container, 1u << 20);
  ASSERT_TRUE(backend::write_bytes(b, "/kept.txt", "kept").has_value());
  const std::string local = (dir_ / "large").string();
  test::write_file(local, test::pattern((1u << 20) + 5));
  ASSERT_TRUE(backend::upload(b, "/big.bin", local).has_value());
  const auto held = objects(container);
  const auto segments = objects(container + "_segments");
  ASSERT_EQ(segments.size(), 2u);

  Backend account = backend("");
  // A trailing slash does not turn the request into a folder deletion; only the flag does.
  for (const std::string& path : {"/" + container, "/" + container + "/"}) {
    auto refused = backend::remove(account, path, false);
    ASSERT_FALSE(refused.has_value()) << path;
    // Swift's own answer to deleting a container that still holds objects.
    EXPECT_EQ(refused.error().status, 409) << path;
    EXPECT_EQ(objects(container), held) << path;
    EXPECT_EQ(objects(container + "_segments"), segments) << path;
  }

  // An empty container goes with a file deletion too; its name is free again.
  const std::string empty = make_container("flag-empty");
  ASSERT_TRUE(backend::remove(account, "/" + empty, false).has_value());
  auto names = container_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), empty), 0);

  ASSERT_TRUE(backend::remove(account, "/" + container, true).has_value());
  names = container_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), container), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), container + "_segments"), 0);
}

TEST_F(SwiftPeerTest, AnExpiredTokenIsRenewedOnce) {
  // Must come before the backend's first request, because the token is fetched then. The test
  // makes no use of the inspector, so every sign-in counted here belongs to this backend and its
  // copy.
  ASSERT_TRUE(SwiftEnv::peer().keystone_control(R"({"token":"short"})"));
  Backend b = backend("");
  ASSERT_TRUE(backend::list(b, "/").has_value());
  const int first = signins();
  EXPECT_EQ(first, 1);
  // 3.3 seconds, a little more than the token's whole life, so it has expired whenever in that
  // span it was issued.
  std::this_thread::sleep_for(std::chrono::milliseconds(kTokenLife * 1000 + 300));
  auto again = backend::list(b, "/");
  ASSERT_TRUE(again.has_value()) << again.error().fmt();
  EXPECT_EQ(signins(), first + 1);
  // A copy shares the new token: no further sign-in.
  ASSERT_TRUE(backend::list(backend::clone_backend(b), "/").has_value());
  EXPECT_EQ(signins(), first + 1);
}

TEST_F(SwiftPeerTest, RefusedTokensGive401AfterExactlyOneRenewal) {
  // Made before the token mode is switched, as the inspector needs a token that Swift accepts.
  const std::string container = make_container("refused");
  const std::string local = (dir_ / "f").string();
  test::write_file(local, "bytes");
  for (const char* mode : {"bad", "nonascii"}) {
    // Sets the count back to zero for each mode, which also drops a sign-in the inspector may have
    // made above.
    ASSERT_TRUE(SwiftEnv::peer().keystone_reset().has_value());
    ASSERT_TRUE(SwiftEnv::peer().keystone_control(std::string(R"({"token":")") + mode + "\"}"));
    // Through request (a listing) and through send (an upload), each on a fresh client.
    auto listed = backend::list(backend(container), "/");
    ASSERT_FALSE(listed.has_value()) << mode;
    EXPECT_EQ(listed.error().status, 401) << mode;
    EXPECT_EQ(listed.error().kind, Error::Kind::Auth) << mode;
    // The first sign-in and one renewal; a client that kept on trying would show more. The
    // upload's fresh client adds two again, which gives the 4 below.
    EXPECT_EQ(signins(), 2) << mode;
    auto uploaded = backend::upload(backend(container), "/f", local);
    ASSERT_FALSE(uploaded.has_value()) << mode;
    EXPECT_EQ(uploaded.error().status, 401) << mode;
    EXPECT_EQ(signins(), 4) << mode;
  }
}

TEST_F(SwiftPeerTest, SignInAndCatalog) {
  // A service found by its name.
  ASSERT_TRUE(SwiftEnv::peer().keystone_control(R"({"catalog":"by-name"})"));
  auto named = backend::list(backend(""), "/");
  ASSERT_TRUE(named.has_value()) << named.error().fmt();

  ASSERT_TRUE(SwiftEnv::peer().keystone_control(R"({"catalog":"internal-only"})"));
  auto internal = backend::list(backend(""), "/");
  ASSERT_FALSE(internal.has_value());
  // Status 0 because no HTTP answer stands behind this error: the client raises it itself when the
  // catalog offers no endpoint it can use.
  EXPECT_EQ(internal.error().fmt(),
            "OpenStack API error (status 0): no object-store endpoint found in the Keystone service catalog");
  // Brings the full catalog back; otherwise the sign-in checks below would run against the
  // internal-only one.
  ASSERT_TRUE(SwiftEnv::peer().keystone_reset());

  Connection wrong = SwiftEnv::peer().connection("");
  auto refused = backend::list(backend::build_backend(wrong, "not the password"), "/");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 401);
  EXPECT_EQ(refused.error().kind, Error::Kind::Auth);
  EXPECT_TRUE(refused.error().fmt().starts_with("OpenStack API error (status 401): ")) << refused.error().fmt();

  // The password is right this time, so only the project's domain can cause the refusal.
  wrong.fields["project_domain"] = "Elsewhere";
  EXPECT_EQ(backend::list(backend::build_backend(wrong, test::SwiftPeer::kPassword), "/").error().status, 401);

  // The region picks the right public endpoint; without one the first
  // public endpoint (another region's, unusable here) is taken.
  Connection no_region = SwiftEnv::peer().connection("");
  no_region.region = "";
  auto elsewhere = backend::list(backend::build_backend(no_region, test::SwiftPeer::kPassword), "/");
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_EQ(elsewhere.error().form, Error::Form::Http);
}

// 1 GiB up and down in a fresh process, whose peak memory must grow by less
// than 64 MiB: the file is streamed both ways.
TEST_F(SwiftPeerTest, GigabyteStreamsInAFreshProcess) {
  const std::string container = make_container("gigabyte");
  // Everything the child needs is made before fork.
  std::vector<std::string> env{std::string(kChildEnv) + "=" + SwiftEnv::peer().keystone_url(),
                               "VELLORA_SWIFT_CHILD_CONTAINER=" + container,
                               "VELLORA_SWIFT_CHILD_DIR=" + dir_.path().string()};
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  // These pointers lead into the strings of `env`, which must not grow or change from here on.
  // execve finds the end of the list by its null pointer.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Limits the child to the one suite meant for it.
  std::string arg0 = "swift-child", filter = "--gtest_filter=SwiftGigabyteChild.*";
  char* argv[] = {arg0.data(), filter.data(), nullptr};
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child runs this same binary again. Should that fail, _exit leaves at once, without the
  // exit handlers and destructors of the copied parent, and 127 shows up as a failed exit code
  // below.
  if (pid == 0) {
    ::execve("/proc/self/exe", argv, envp.data());
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Separates a child killed by a signal from one that ran to its end with failed checks.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed (see its output above)";
}

// The child's half of the test above. In an ordinary run the variable is not set and it skips
// itself.
TEST(SwiftGigabyteChild, UpAndDown) {
  const char* keystone = std::getenv(kChildEnv);
  if (!keystone) GTEST_SKIP() << "started by GigabyteStreamsInAFreshProcess";
  // The parent sets this and the next variable together with kChildEnv. They have to stay
  // together, since a std::string cannot be built from a null pointer.
  const std::string container = std::getenv("VELLORA_SWIFT_CHILD_CONTAINER");
  const fs::path dir = std::getenv("VELLORA_SWIFT_CHILD_DIR");
  constexpr std::uint64_t kSize = 1ull << 30;
  const fs::path local = dir / "gig.bin";
  ASSERT_TRUE(test::make_sparse_file(local, kSize));

  // connection_at needs only the URL and the container, so the child works without a SwiftPeer
  // object of its own.
  Backend b = backend::build_backend(test::SwiftPeer::connection_at(keystone, container),
                                     test::SwiftPeer::kPassword);
  // Read after the file and the backend are made, so the growth measured is that of the transfers.
  const long before = test::peak_rss_kib();
  auto up = backend::upload(b, "/gig.bin", local.string());
  ASSERT_TRUE(up.has_value()) << up.error().fmt();
  // The figures are in KiB, so 64 * 1024 stands for 64 MiB, a sixteenth of the file. Holding the
  // file in memory would go far beyond it.
  EXPECT_LT(test::peak_rss_kib() - before, 64 * 1024) << "peak RSS grew during the upload";
  // Keeps the source and the downloaded copy from lying in the directory at the same time.
  fs::remove(local);
  auto listed = backend::list(b, "/");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].size, kSize);

  const fs::path back = dir / "back.bin";
  auto down = backend::download(b, "/gig.bin", back.string());
  ASSERT_TRUE(down.has_value()) << down.error().fmt();
  // Still measured from the first reading, so upload and download together have to stay within the
  // 64 MiB.
  EXPECT_LT(test::peak_rss_kib() - before, 64 * 1024) << "peak RSS grew during the download";
  EXPECT_EQ(fs::file_size(back), kSize);
  // Size and marks stand in for a full comparison, which with read_file would pull the whole
  // gigabyte into memory.
  EXPECT_EQ(test::marks_of(back, kSize), "first|middle|last|");
  fs::remove(back);
  EXPECT_TRUE(backend::remove(b, "/gig.bin", false).has_value());
}

}  // namespace
}  // namespace vellora
