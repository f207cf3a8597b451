// Mounting against real providers: apache2 mod_dav for WebDAV and
// moto_server for S3, both started here on 127.0.0.1 and stopped by their
// PIDs. Domains go to the real registry file in the temporary HOME's
// app-group folder, except where a refusing or slow manager is needed.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "platform/fileprovider_domains.h"
#include "src/appgroup/folder.h"
#include "src/mount/davfs_file.h"
#include "src/mount/domains.h"
#include "src/appgroup/drives.h"
#include "src/mount/finder.h"
#include "src/mount/mount.h"
#include "src/storage/s3/s3.h"
#include "support/apache_peer.h"
#include "support/dav_test_fs.h"
#include "support/ftp_peer.h"
#include "support/fake_domains.h"
#include "support/temp_env.h"
#include "support/moto_env.h"
#include "support/sshd_peer.h"

namespace vellora::mount {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeDomains;

// The object is registered during static initialization, before main runs any test, and GoogleTest
// owns and deletes it. Environments are set up in the order of registration and torn down in
// reverse, so this one is up before the DavLog below and goes down after it.
test::MotoEnv* const moto_env =
    static_cast<test::MotoEnv*>(::testing::AddGlobalTestEnvironment(new test::MotoEnv));

// The request log of the drives' servers, named once per process before
// any server runs: a test waits there for a connection's end.
class DavLog : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<test::TempDir>();
    path_ = dir_->path() / "requests.log";
    ::setenv("VELLORA_DAV_LOG", path_.c_str(), 1);
  }
  void TearDown() override { dir_.reset(); }
  // Reads the whole log anew on each call, so it can be polled. A log that does not exist yet
  // counts as not holding the text, instead of throwing.
  static bool has(const std::string& text) {
    std::error_code ec;
    return fs::exists(path_, ec) && test::read_file(path_).find(text) != std::string::npos;
  }

 private:
  std::unique_ptr<test::TempDir> dir_;
  // Static, so that tests can ask has() without a pointer to the environment that GoogleTest
  // holds.
  static inline fs::path path_;
};
::testing::Environment* const dav_log_env = ::testing::AddGlobalTestEnvironment(new DavLog);

// moto's signature checking refuses delimited listings (see moto_peer.h), and
// every mount lists its root; signatures are the S3 tests' business.
const test::MotoPeer& moto() { return test::MotoEnv::instance()->open_server(); }

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "s3cret";

// Where a drive listens and the path its requests must begin with. The prefix starts with a slash
// and has none at its end, so callers append "/" or "/hello.txt". Port 0 with an empty prefix
// means that no usable drive was found.
struct DriveUrl {
  std::uint16_t port = 0;
  std::string prefix;
};

DriveUrl drive_url(const std::string& id) {
  const auto drives = appgroup::read_drives();
  auto it = drives.find(id);
  if (it == drives.end()) {
    ADD_FAILURE() << "no drive " << id;
    return {};
  }
  // Compiled once and kept. The match results point into the URL string, which the local copy of
  // the drives keeps alive until the return.
  static const std::regex form(R"(^http://127\.0\.0\.1:([0-9]+)(/[0-9a-f]{32})/$)");
  std::smatch m;
  if (!std::regex_match(it->second.url, m, form)) {
    ADD_FAILURE() << "not a drive URL: " << it->second.url;
    return {};
  }
  return {static_cast<std::uint16_t>(std::stoi(m[1])), m[2]};
}

// Reads the registry file itself rather than asking the mount code, so tests see what was really
// written. A read error is reported as a failure and yields an empty list; ASSERT macros cannot be
// used in a function that returns a value.
std::vector<platform::DomainRecord> registered() {
  auto r = platform::read_domain_registry(platform::domain_registry_path(appgroup::group_dir()));
  EXPECT_TRUE(r) << r.error();
  return r.value_or(std::vector<platform::DomainRecord>{});
}

// Hidden records are included, so an empty result means that the placeholder is gone as well.
std::vector<std::string> registered_ids() {
  std::vector<std::string> ids;
  for (const auto& r : registered()) ids.push_back(r.identifier);
  return ids;
}

class MountPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a HOME of its own, so a mount point remembered from an earlier test would
    // name a folder of another HOME.
    finder::clear_mount_point_cache();
    served_ = home_.dir.path() / "served";
    fs::create_directories(served_ / "Docs");
    test::write_file(served_ / "hello.txt", "hello from apache");
    auto url = apache_.start(served_, kUser, kPassword);
    // A fatal failure here makes GoogleTest skip the test body, but TearDown still runs and must
    // cope with nothing being mounted.
    ASSERT_TRUE(url) << url.error();
    apache_.hand_over(served_);
    apache_.hand_over(served_ / "Docs");
    apache_.hand_over(served_ / "hello.txt");
    dav_url_ = *url;
  }
  void TearDown() override {
    // Covers tests that leave drives mounted, by design or because an ASSERT ended them early. It
    // runs before the fixture's members are destroyed, so the temporary HOME is still there. A
    // FakeDomains made in a test body is already gone by then.
    unmount_all();
    finder::clear_mount_point_cache();
  }

  // The password is not part of the connection; the tests hand it to mount_connection as a
  // separate argument. The user name goes into access_key.
  Connection webdav(std::string id, std::string name) const {
    Connection c;
    c.id = std::move(id);
    c.name = std::move(name);
    c.type = ConnType::Webdav;
    c.endpoint = dav_url_;
    c.access_key = kUser;
    return c;
  }

  // A connection to a new bucket holding one object.
  Connection s3(std::string id, std::string name) {
    const auto* m = &moto();
    auto client = s3::S3Client::create(m->endpoint(), "us-east-1", m->access_key(), m->secret_key());
    // The moto server outlives the single test, so names must not repeat: the counter is static
    // and the process id is added. In process 4242 the first two buckets are "mount-1-4242" and
    // "mount-2-4242".
    const std::string bucket = "mount-" + std::to_string(++buckets_) + "-" + std::to_string(::getpid());
    auto made = s3::send(client, "PUT", "/" + bucket, {}, {});
    EXPECT_TRUE(made) << made.error().fmt();
    // The slash in the key is what makes a "notes" folder appear when the drive lists the bucket's
    // root.
    auto put = s3::put_object(client, bucket, "notes/today.txt", "hello from moto");
    EXPECT_TRUE(put) << put.error().fmt();
    Connection c;
    c.id = std::move(id);
    c.name = std::move(name);
    c.type = ConnType::S3;
    c.endpoint = m->endpoint();
    c.region = "us-east-1";
    c.access_key = m->access_key();
    // The connection holds the bucket as a path with a leading slash, while put_object above takes
    // the bare name.
    c.bucket = "/" + bucket;
    return c;
  }
  static std::string s3_secret() { return moto().secret_key(); }

  // Members are destroyed in reverse order, so the Apache peer goes before the temporary HOME that
  // contains the folder it serves.
  test::IsolatedHome home_;
  test::ApachePeer apache_;
  fs::path served_;
  std::string dav_url_;
  static inline int buckets_ = 0;
};

TEST_F(MountPeers, WebDavMountServesListsAndUnmounts) {
  auto mounted = mount_connection(webdav("c1", "Work"), kPassword);
  ASSERT_TRUE(mounted) << mounted.error().fmt();
  EXPECT_EQ(mounted->name, "Work");

  // The registry carries the hidden placeholder and the drive's domain, and
  // the location is the one the registry gives for the drive.
  const auto records = registered();
  // Fatal, because the lines below index both records. The placeholder is expected first, then the
  // drive.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].identifier, "vellora-placeholder");
  EXPECT_TRUE(records[0].hidden);
  EXPECT_EQ(records[1].identifier, "c1");
  EXPECT_EQ(records[1].display_name, "Work");
  EXPECT_EQ(mounted->mount_point, records[1].path);
  EXPECT_TRUE(fs::is_directory(records[1].path));
  // The file holds the drive's URL with its prefix, and a request with a different prefix is
  // turned away further down, so only the owner may read it.
  EXPECT_EQ(test::file_mode(appgroup::drives_path()), 0600u);

  const DriveUrl drive = drive_url("c1");
  // This client is used up to the end of the test. Its connection is accepted before the unmount,
  // which the last check depends on.
  test::DavTestClient client("127.0.0.1", drive.port);
  auto listing = client.request("PROPFIND", drive.prefix + "/", {{"Depth", "1"}});
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->status, 207);
  EXPECT_NE(listing->body.find("hello.txt"), std::string::npos) << listing->body;
  EXPECT_NE(listing->body.find("Docs"), std::string::npos);

  auto get = client.request("GET", drive.prefix + "/hello.txt");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "hello from apache");

  auto put = client.request("PUT", drive.prefix + "/Docs/new.txt", {}, std::string("written"));
  ASSERT_TRUE(put);
  EXPECT_TRUE(put->status == 201 || put->status == 204) << put->status;
  // Read from Apache's folder on disk without waiting: the drive's answer to the PUT must mean
  // that the origin already has the content.
  EXPECT_EQ(test::read_file(served_ / "Docs" / "new.txt"), "written");

  auto mkcol = client.request("MKCOL", drive.prefix + "/Fresh");
  ASSERT_TRUE(mkcol);
  EXPECT_EQ(mkcol->status, 201);
  EXPECT_TRUE(fs::is_directory(served_ / "Fresh"));

  // A MOVE onto a taken name: refused with "Overwrite: F" (412), done with
  // "T" (204) as a copy on the origin followed by the source's removal;
  // Apache is never asked to move the source.
  test::write_file(served_ / "Docs" / ".saved.tmp", "saved");
  apache_.hand_over(served_ / "Docs" / ".saved.tmp");
  const std::string destination = "http://127.0.0.1:" + std::to_string(drive.port) + drive.prefix + "/Docs/new.txt";
  auto refused = client.request("MOVE", drive.prefix + "/Docs/.saved.tmp",
                                {{"Destination", destination}, {"Overwrite", "F"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 412);
  EXPECT_EQ(test::read_file(served_ / "Docs" / "new.txt"), "written");
  // Remembers the log's length, so that only what Apache logs from here on is looked at and the
  // earlier requests don't count.
  const std::size_t before = apache_.access_log().size();
  auto replaced = client.request("MOVE", drive.prefix + "/Docs/.saved.tmp",
                                 {{"Destination", destination}, {"Overwrite", "T"}});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->status, 204);
  EXPECT_EQ(test::read_file(served_ / "Docs" / "new.txt"), "saved");
  EXPECT_FALSE(fs::exists(served_ / "Docs" / ".saved.tmp"));
  // Apache logs a request after answering it: the source's removal, the
  // last request, may reach its log a moment after the MOVE's answer.
  std::string origin;
  // The assignment inside the loop condition keeps the last text read, so the checks below work on
  // the same snapshot that ended the wait. If the limit passes first, they fail and print it.
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while ((origin = apache_.access_log().substr(before)).find("DELETE /dav/Docs/.saved.tmp 204\n") ==
             std::string::npos &&
         std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(origin.find("GET /dav/Docs/.saved.tmp 200\n"), std::string::npos) << origin;
  EXPECT_NE(origin.find("DELETE /dav/Docs/.saved.tmp 204\n"), std::string::npos) << origin;
  // The absence of a MOVE means something only now that the DELETE, the last request of the
  // replacement, has been seen in the log.
  EXPECT_EQ(origin.find("MOVE /dav/Docs/.saved.tmp "), std::string::npos) << origin;

  // The prefix has the right form, 32 hex digits, but belongs to no drive. It is tried on a second
  // connection, so the first stays as it was for the check after the unmount.
  test::DavTestClient stranger("127.0.0.1", drive.port);
  auto foreign = stranger.request("GET", "/ffffffffffffffffffffffffffffffff/hello.txt");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 502);

  EXPECT_EQ(mounted_connections(), std::vector<MountedConnection>{*mounted});

  unmount("c1");
  EXPECT_TRUE(mounted_connections().empty());
  // The drives file stays and holds an empty object. With the last drive gone, the placeholder
  // leaves the registry too, and the location's folder is removed.
  EXPECT_EQ(test::read_file(appgroup::drives_path()), "{}");
  EXPECT_TRUE(registered_ids().empty());
  EXPECT_FALSE(fs::exists(records[1].path));
  // A new connection to the old port must be refused, which shows that nothing listens there any
  // more.
  EXPECT_FALSE(test::DavTestClient("127.0.0.1", drive.port).connected());
  // The connection accepted before goes on until its client closes it.
  auto after = client.request("GET", drive.prefix + "/hello.txt");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// What uploads of an earlier run left under the drive's hidden upload name
// more than a day ago is cleared: at mount in the start folder, and in any
// other folder once the drive lists it. A fresh one may be another machine's
// upload in flight to the same server and stays, as do names of any other
// form and folders.
TEST_F(MountPeers, LeftoversOfInterruptedUploadsAreCleared) {
  const std::string hex = "0123456789abcdef0123456789abcdef";
  const std::string other_hex = "00112233445566778899aabbccddeeff";
  const fs::path left = served_ / (".vellora-upload-" + hex);
  // The reversed digits give a second name of the valid form, "fedcba98…", so the two leftovers
  // can be told apart.
  const fs::path left_in_docs = served_ / "Docs" / (".vellora-upload-" + std::string(hex.rbegin(), hex.rend()));
  // Each name misses the upload form in one way: capital hex digits, 33 digits instead of 32, no
  // hex digits, and text in front of the dot.
  const std::vector<fs::path> kept = {
      served_ / ".vellora-upload-0123456789ABCDEF0123456789ABCDEF",
      served_ / (".vellora-upload-" + hex + "0"),
      served_ / ".vellora-upload-notours",
      served_ / ("x.vellora-upload-" + hex),
  };
  // Another machine's uploads under way: written a moment ago, and one a
  // little less than a day ago (a slow link).
  const std::vector<fs::path> in_flight = {served_ / (".vellora-upload-" + other_hex),
                                           served_ / "Docs" / (".vellora-upload-" + other_hex)};
  for (const auto& p : kept) test::write_file(p, "not ours");
  for (const auto& p : in_flight) test::write_file(p, "another machine's upload");
  // The ages sit one hour on either side of the one-day limit: 23 hours must stay, 25 hours must
  // go. The other file in flight keeps its fresh time.
  fs::last_write_time(in_flight[1], fs::file_time_type::clock::now() - 23h);
  for (const auto& p : {left, left_in_docs}) {
    test::write_file(p, std::string(1 << 20, 'p'));
    fs::last_write_time(p, fs::file_time_type::clock::now() - 25h);
  }
  for (const auto& p : in_flight) apache_.hand_over(p);
  // The name has the full upload form, so only its being a folder sets it apart from an upload.
  const fs::path folder = served_ / (".vellora-upload-" + std::string(32, 'f'));
  fs::create_directories(folder);
  for (const auto& p : kept) apache_.hand_over(p);
  for (const auto& p : {left, left_in_docs, folder}) apache_.hand_over(p);

  auto mounted = mount_connection(webdav("c1", "Work"), kPassword);
  ASSERT_TRUE(mounted) << mounted.error().fmt();
  // The start folder may still be being cleared when mount_connection returns, so the test polls
  // for the leftover to vanish.
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (fs::exists(left) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists(left));
  // Docs has not been listed yet, so its leftover must still be there. This separates clearing at
  // mount from clearing on listing.
  EXPECT_TRUE(fs::exists(left_in_docs));

  const DriveUrl drive = drive_url("c1");
  test::DavTestClient client("127.0.0.1", drive.port);
  auto listing = client.request("PROPFIND", drive.prefix + "/Docs/", {{"Depth", "1"}});
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->status, 207);
  // No upload name may show in the listing, not even the one in flight, which stays on disk. The
  // old leftover must be gone once the answer is in, so there is no wait here.
  EXPECT_EQ(listing->body.find(".vellora-upload-"), std::string::npos) << listing->body;
  EXPECT_FALSE(fs::exists(left_in_docs));
  for (const auto& p : kept) EXPECT_EQ(test::read_file(p), "not ours") << p;
  for (const auto& p : in_flight) EXPECT_EQ(test::read_file(p), "another machine's upload") << p;
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST_F(MountPeers, S3MountServesTheBucket) {
  auto mounted = mount_connection(s3("s1", "Bucket"), s3_secret());
  ASSERT_TRUE(mounted) << mounted.error().fmt();
  const DriveUrl drive = drive_url("s1");
  test::DavTestClient client("127.0.0.1", drive.port);
  auto root = client.request("PROPFIND", drive.prefix + "/", {{"Depth", "1"}});
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 207);
  EXPECT_NE(root->body.find("notes"), std::string::npos) << root->body;
  auto get = client.request("GET", drive.prefix + "/notes/today.txt");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "hello from moto");
  // A MOVE onto a taken name with "Overwrite: T": copied over it in the
  // bucket, the source removed.
  auto put = client.request("PUT", drive.prefix + "/notes/.today.tmp", {}, std::string("saved"));
  ASSERT_TRUE(put);
  const std::string destination = "http://127.0.0.1:" + std::to_string(drive.port) + drive.prefix + "/notes/today.txt";
  auto replaced = client.request("MOVE", drive.prefix + "/notes/.today.tmp",
                                 {{"Destination", destination}, {"Overwrite", "T"}});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->status, 204);
  EXPECT_EQ(client.request("GET", drive.prefix + "/notes/today.txt")->body, "saved");
  // The bucket is asked again through the drive: the target must have the new content and the old
  // key must be gone.
  EXPECT_EQ(client.request("GET", drive.prefix + "/notes/.today.tmp")->status, 404);
  unmount("s1");
  EXPECT_EQ(test::read_file(appgroup::drives_path()), "{}");
}

TEST_F(MountPeers, FailedProbeLeavesNothingBehind) {
  // One way for a mount to fail, with the form and kind of error it must give. Both cases share
  // one HOME, so the second also relies on the first having left nothing.
  struct Case {
    const char* what;
    Connection connection;
    std::string secret;
    Error::Form form;
    Error::Kind kind;
  };
  Connection missing_bucket = s3("s2", "Nope");
  // The connection is built on a real bucket and then pointed elsewhere, so the endpoint, region
  // and keys are right and the bucket name is the only reason to fail.
  missing_bucket.bucket = "/no-such-bucket-here";
  const std::vector<Case> cases = {
      {"wrong WebDAV password", webdav("c1", "Work"), "wrong", Error::Form::WebDav,
       Error::Kind::Auth},
      {"missing S3 bucket", missing_bucket, s3_secret(), Error::Form::S3, Error::Kind::NotFound},
  };
  for (const auto& c : cases) {
    auto mounted = mount_connection(c.connection, c.secret);
    ASSERT_FALSE(mounted) << c.what;
    EXPECT_EQ(mounted.error().form, c.form) << c.what << ": " << mounted.error().fmt();
    EXPECT_EQ(mounted.error().kind, c.kind) << c.what << ": " << mounted.error().fmt();
    EXPECT_TRUE(mounted_connections().empty()) << c.what;
    // The file must not exist at all, unlike the "{}" left after an unmount: the failure has to
    // come before any drive is written.
    EXPECT_FALSE(fs::exists(appgroup::drives_path())) << c.what;
    EXPECT_TRUE(registered_ids().empty()) << c.what;
  }
}

TEST_F(MountPeers, MountedConnectionAnswersWithoutNewWork) {
  auto first = mount_connection(webdav("c1", "Work"), kPassword);
  ASSERT_TRUE(first) << first.error().fmt();
  const std::string url = appgroup::read_drives().at("c1").url;
  // Kept as raw text, so that rewriting the registry with any difference, such as the new display
  // name, would show below.
  const std::string registry = test::read_file(platform::domain_registry_path(appgroup::group_dir()));
  apache_.stop();  // a probe would fail now
  // Same id, different name. The result must equal the first one, so the mounted drive keeps the
  // name "Work" and the second name is ignored.
  auto again = mount_connection(webdav("c1", "Other name"), kPassword);
  ASSERT_TRUE(again) << again.error().fmt();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(appgroup::read_drives().at("c1").url, url);
  EXPECT_EQ(test::read_file(platform::domain_registry_path(appgroup::group_dir())), registry);
}

TEST_F(MountPeers, MountsStartedTogetherRunOneAfterTheOther) {
  FakeDomains fake;
  // Each add answers 100 ms late. Without that delay, overlapping adds could be too short to be
  // caught.
  fake.set(FakeDomains::Op::add, {FakeDomains::Answer::late, 100ms});
  auto a = std::async(std::launch::async,
                      [&] { return mount_connection(webdav("c1", "Work"), kPassword); });
  // The bucket is made in the capture, on the test's own thread, while the first mount may already
  // be running. Only the mounting itself happens on the new thread.
  auto b = std::async(std::launch::async,
                      [&, c = s3("s1", "Bucket")] { return mount_connection(c, s3_secret()); });
  auto again = std::async(std::launch::async,
                          [&] { return mount_connection(webdav("c1", "Work"), kPassword); });
  // All three results are collected before the first ASSERT, so none of the mounts is still
  // running while they are checked.
  auto ra = a.get(), rb = b.get(), ragain = again.get();
  ASSERT_TRUE(ra) << ra.error().fmt();
  ASSERT_TRUE(rb) << rb.error().fmt();
  ASSERT_TRUE(ragain) << ragain.error().fmt();
  EXPECT_EQ(*ra, *ragain);
  EXPECT_EQ(fake.max_concurrent_adds(), 1);
  // Two of the three mounts share the id "c1". Whichever comes first adds the domain, and the
  // other gets the same result without a second add.
  EXPECT_EQ(fake.count(FakeDomains::Op::add, "c1"), 1);
  EXPECT_EQ(appgroup::read_drives().size(), 2u);
}

TEST_F(MountPeers, RefusedDomainUndoesDriveAndPort) {
  FakeDomains fake;
  // The refusal is set for "c1" alone, so it does not apply to the placeholder's add.
  fake.set(FakeDomains::Op::add, "c1",
           {FakeDomains::Answer::fail, 0ms, "The application is not allowed to add domains."});
  std::uint16_t port = 0;
  // The port can only be learned while the add is under way: the drive is already in the drives
  // file then, and the undoing removes it before mount_connection returns.
  fake.on_call([&](const FakeDomains::Call& call) {
    if (call.op == FakeDomains::Op::add && call.id == "c1") port = drive_url("c1").port;
  });
  auto mounted = mount_connection(webdav("c1", "Work"), kPassword);
  ASSERT_FALSE(mounted);
  EXPECT_EQ(mounted.error().fmt(),
            "macOS could not add the Finder location: The application is not allowed to add "
            "domains.");
  // Port 0 would mean that the add was never seen, and the connection check below would then pass
  // without proving anything.
  ASSERT_NE(port, 0);
  EXPECT_FALSE(test::DavTestClient("127.0.0.1", port).connected());
  // Here "{}" is right, not a missing file: the drive had been written before the domain was
  // refused, and was then taken out again.
  EXPECT_EQ(test::read_file(appgroup::drives_path()), "{}");
  EXPECT_TRUE(mounted_connections().empty());
}

TEST_F(MountPeers, QuitAndStartAgain) {
  ASSERT_TRUE(mount_connection(webdav("c1", "Work"), kPassword));
  ASSERT_TRUE(mount_connection(s3("s1", "Bucket"), s3_secret()));
  // Read before the quit, because unmounting empties the drives file. Both the old port and the
  // old prefix are compared later.
  const DriveUrl one = drive_url("c1");

  // What the application does at quit.
  ASSERT_TRUE(appgroup::ensure_group_dir());
  test::write_file(appgroup::quit_marker_path(), "quit by user\n");
  // The domains are disconnected first, while their drives still run, and the drives are unmounted
  // afterwards. The placeholder is left alone.
  for (const auto& id : finder::list_domain_ids()) {
    if (id == finder::kPlaceholderDomain) continue;
    ASSERT_TRUE(finder::set_domain_connected(id, false));
  }
  unmount_all();

  EXPECT_EQ(test::read_file(appgroup::drives_path()), "{}");
  EXPECT_FALSE(test::DavTestClient("127.0.0.1", one.port).connected());
  // Unlike after unmount("c1") in the first test, the domains stay registered here. They are only
  // disconnected, with a reason for the user to read.
  for (const auto& r : registered()) {
    if (r.hidden) continue;
    EXPECT_FALSE(r.connected) << r.identifier;
    EXPECT_EQ(r.disconnect_reason, "Vellora isn't running. Open Vellora to use this location.");
  }

  // The next start.
  finder::reconnect_domains();
  EXPECT_FALSE(fs::exists(appgroup::quit_marker_path()));
  for (const auto& r : registered()) EXPECT_TRUE(r.connected) << r.identifier;
  // The placeholder is not among these ids, even though the registry may hold it.
  EXPECT_EQ(list_domain_ids_job(), (std::vector<std::string>{"c1", "s1"}));
  auto back = mount_connection(webdav("c1", "Work"), kPassword);
  ASSERT_TRUE(back) << back.error().fmt();
  // Mounting a domain that is still registered makes a new drive with a new prefix, so a URL from
  // before the quit does not fit it.
  EXPECT_NE(drive_url("c1").prefix, one.prefix);
}

// A PUT whose client goes away halfway leaves the origin's file as it was,
// both where the drive's server sends a file once its PUT came whole and
// where it streams a large one to the origin while it comes (WebDAV, SFTP
// and FTP, each to a hidden name first).
TEST_F(MountPeers, APutCutShortLeavesTheOriginsFileWhole) {
  test::SshdPeer sshd;
  ASSERT_TRUE(sshd.start());
  auto key = test::make_key(home_.dir.path() / "keys", "id_ed25519", "ed25519");
  ASSERT_TRUE(key) << key.error();
  ASSERT_TRUE(sshd.authorize(key->pub));
  const fs::path sftp_served = home_.dir.path() / "sftp";
  fs::create_directories(sftp_served);
  test::write_file(sftp_served / "hello.txt", "hello from sshd");
  sshd.hand_over(sftp_served);
  Connection sftp;
  sftp.id = "c2";
  sftp.name = "Sftp";
  sftp.type = ConnType::Sftp;
  sftp.endpoint = "127.0.0.1";
  // SFTP takes its port from a field and its endpoint is the bare host, while the FTP connection
  // below carries the port in its URL. For both, bucket holds the served folder's path.
  sftp.fields["port"] = std::to_string(sshd.port());
  sftp.fields["key"] = key->key.string();
  sftp.access_key = sshd.user();
  sftp.bucket = sftp_served.string();

  test::VsftpdPeer vsftpd;
  const fs::path ftp_served = home_.dir.path() / "ftp";
  fs::create_directories(ftp_served);
  test::write_file(ftp_served / "hello.txt", "hello from vsftpd");
  auto ftp_port = vsftpd.start(ftp_served);
  ASSERT_TRUE(ftp_port) << ftp_port.error();
  vsftpd.hand_over(ftp_served);
  Connection ftp;
  ftp.id = "c3";
  ftp.name = "Ftp";
  ftp.type = ConnType::Ftp;
  ftp.endpoint = "ftp://127.0.0.1:" + std::to_string(*ftp_port);
  ftp.bucket = ftp_served.string();

  // One server under test: how to mount it, the folder it serves on disk, and what hello.txt holds
  // there before any PUT.
  struct Origin {
    const char* name;
    Connection c;
    std::string secret;
    fs::path served;
    std::string before;
  };
  const Origin origins[] = {
      {"WebDAV", webdav("c1", "Work"), kPassword, served_, "hello from apache"},
      {"SFTP", sftp, "", sftp_served, "hello from sshd"},
      {"FTP", ftp, "", ftp_served, "hello from vsftpd"},
  };
  // One size for each way of uploading. The second is three times the streaming minimum, so even
  // the half that gets sent, 1.5 times the minimum, is more than that minimum.
  const std::uint64_t sizes[] = {1u << 20, 3 * davfs::kStreamedUploadMin};
  // Comparing the whole set of names catches a leftover under any name, including the hidden ones
  // of uploads.
  auto names = [](const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename());
    return out;
  };
  for (const auto& o : origins) {
    SCOPED_TRACE(o.name);
    auto mounted = mount_connection(o.c, o.secret);
    ASSERT_TRUE(mounted) << mounted.error().fmt();
    const DriveUrl drive = drive_url(o.c.id);
    const auto there = names(o.served);
    for (const std::uint64_t size : sizes) {
      SCOPED_TRACE(size);
      std::string me;
      {
        test::DavTestClient client("127.0.0.1", drive.port);
        ASSERT_TRUE(client.connected());
        // Must be read while the connection is open. It is how the log line for this very
        // connection is recognised later.
        me = client.local_address();
        // The head promises the full size, so the server can tell that the body ended too early.
        ASSERT_TRUE(client.send("PUT " + drive.prefix + "/hello.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Content-Length: " + std::to_string(size) + "\r\n\r\n"));
        const std::string piece(1 << 16, 'x');
        // For 1 MiB this sends 8 pieces of 64 KiB, which is 512 KiB. Leaving the block then
        // destroys the client, and that closes the connection.
        for (std::uint64_t sent = 0; sent < size / 2; sent += piece.size()) ASSERT_TRUE(client.send(piece));
      }  // gone halfway
      // The connection's end is logged once the server's work for it is over.
      const auto limit = std::chrono::steady_clock::now() + 60s;
      while (!DavLog::has("close " + me) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(10ms);
      // Without this the next check could pass merely because the server had not finished yet.
      // Both waits share the one 60-second limit.
      ASSERT_TRUE(DavLog::has("close " + me));
      EXPECT_EQ(test::read_file(o.served / "hello.txt"), o.before);
      // The origin clears its own temporary file of a PUT cut short (Apache's
      // ".davfs.tmp…") once it sees the connection go, a moment later.
      while (names(o.served) != there && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(10ms);
      EXPECT_EQ(names(o.served), there);
    }
    // Ends this drive before the next origin's turn. If an ASSERT returns earlier, TearDown
    // unmounts it.
    unmount(o.c.id);
  }
}

}  // namespace
}  // namespace vellora::mount
