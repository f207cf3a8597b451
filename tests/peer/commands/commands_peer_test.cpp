// The connection commands against real servers: testing and bucket listing on
// moto (signatures checked) and apache2 mod_dav, mounting and opening a drive,
// deleting a mounted connection, and a deletion that meets a mount still
// probing a slow server.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/fileprovider_domains.h"
#include "src/appgroup/drives.h"
#include "src/appgroup/folder.h"
#include "src/commands/commands.h"
#include "src/config/config.h"
#include "src/config/secrets.h"
#include "src/mount/finder.h"
#include "src/mount/mount.h"
#include "src/storage/s3/s3.h"
#include "support/apache_peer.h"
#include "support/command_calls.h"
#include "support/dav_test_fs.h"
#include "support/fake_domains.h"
#include "support/http_fake_server.h"
#include "support/moto_env.h"
#include "support/recording_workspace.h"
#include "support/temp_env.h"

namespace vellora::commands {
namespace {

using namespace calls;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Initializing a namespace-scope variable registers the environment before main begins, so it is
// in place when the tests run. Google Test owns the object and deletes it.
test::MotoEnv* const moto_env =
    static_cast<test::MotoEnv*>(::testing::AddGlobalTestEnvironment(new test::MotoEnv));

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "s3cret";

// Builds the arguments for commands that try a connection before it is saved. The serialized
// connection goes in as a JSON object and the secret as a quoted string, giving
// {"conn":{...},"secret":"s3cret"}.
std::string unsaved_args(const Connection& c, const std::string& secret) {
  return R"({"conn":)" + c.serialize() + R"(,"secret":)" + json::quote(secret) + "}";
}

// The bucket is stored exactly as passed, so tests can try "", "/" and "/counted". The secret is
// not part of the connection and travels separately.
Connection s3_conn(const test::MotoPeer& moto, std::string bucket) {
  Connection c;
  c.id = "s3-form";
  c.name = "Form";
  c.type = ConnType::S3;
  c.endpoint = moto.endpoint();
  c.region = "us-east-1";
  c.access_key = moto.access_key();
  c.bucket = std::move(bucket);
  return c;
}

// Returns void because the ASSERT macros need it. A failed assertion leaves only this helper and
// marks the test as failed; the caller's next lines still run.
void make_bucket(const test::MotoPeer& moto, const std::string& name,
                 const std::vector<std::string>& keys = {}) {
  auto client = s3::S3Client::create(moto.endpoint(), "us-east-1", moto.access_key(), moto.secret_key());
  auto made = s3::send(client, "PUT", "/" + name, {}, {});
  ASSERT_TRUE(made) << made.error().fmt();
  for (const auto& key : keys) {
    auto put = s3::put_object(client, name, key, "x");
    ASSERT_TRUE(put) << put.error().fmt();
  }
}

// Reads the domain registry from its file in the group folder. A registry that cannot be read
// counts as one without domains.
std::vector<std::string> domain_ids() {
  auto r = platform::read_domain_registry(platform::domain_registry_path(appgroup::group_dir()));
  std::vector<std::string> ids;
  for (const auto& d : r.value_or(std::vector<platform::DomainRecord>{})) ids.push_back(d.identifier);
  return ids;
}

TEST(BucketCommands, S3WithSignaturesChecked) {
  test::IsolatedHome home;
  const auto& moto = test::MotoEnv::instance()->signed_server();
  const Connection form = s3_conn(moto, "");

  // This program's signed server starts with an empty account.
  EXPECT_EQ(call_registered("list_buckets", unsaved_args(form, moto.secret_key())).json, "[]");
  // Made out of alphabetical order, so the order of the answer comes from the server's document
  // and not from the order of creation.
  for (const char* name : {"zeta-bucket", "alpha-bucket", "mid-bucket"}) make_bucket(moto, name);
  auto listed = call_registered("list_buckets", unsaved_args(form, moto.secret_key()));
  EXPECT_TRUE(listed.ok) << listed.json;
  // As the document has them (moto lists by name), not sorted here.
  auto document = s3::list_buckets(
      s3::S3Client::create(moto.endpoint(), "us-east-1", moto.access_key(), moto.secret_key()));
  ASSERT_TRUE(document);
  std::vector<std::string> in_document;
  // The expected answer is built from a second listing, parsed with the same function but fetched
  // without the command.
  const auto buckets = parse_bucket_list(*document);
  ASSERT_TRUE(buckets);
  for (const auto& b : *buckets) in_document.push_back(b.name);
  // Without this count, two empty lists would agree and the comparison below would show nothing.
  EXPECT_EQ(in_document.size(), 3u);
  std::string expected = "[";
  // A comma goes before every name but the first: the text is longer than its opening bracket only
  // once a name has been added.
  for (const auto& n : in_document) expected += (expected.size() > 1 ? "," : "") + json::quote(n);
  EXPECT_EQ(listed.json, expected + "]");

  // A wrong secret: the S3 sentence, and nothing saved anywhere.
  auto refused = call_registered("list_buckets", unsaved_args(form, "not-the-secret"));
  EXPECT_FALSE(refused.ok);
  // rfind with position 0 matches only at the start. The leading quote belongs to the text because
  // an error is answered as a JSON string; the server's own wording after the colon is left open.
  EXPECT_EQ(refused.json.rfind("\"SignatureDoesNotMatch (403): ", 0), 0u) << refused.json;
  // The bucket named here exists, so the wrong secret is the only reason left for the refusal.
  auto untested = call_registered("test_connection", unsaved_args(s3_conn(moto, "/alpha-bucket"), "nope"));
  EXPECT_FALSE(untested.ok);
  EXPECT_EQ(untested.json.rfind("\"SignatureDoesNotMatch (403): ", 0), 0u) << untested.json;
  // Both commands worked on an unsaved form, so neither may have created the connection or secret
  // file.
  EXPECT_FALSE(fs::exists(home.data_dir() / "config.json"));
  EXPECT_FALSE(fs::exists(home.data_dir() / "secrets.json"));
}

TEST(BucketCommands, S3RootCounts) {
  test::IsolatedHome home;
  // Root listings are delimited, which only the open server takes.
  const auto& moto = test::MotoEnv::instance()->open_server();
  // The count is of entries at the root: a.txt, b.txt and the folder dir, which stands for the key
  // below it.
  make_bucket(moto, "counted", {"a.txt", "b.txt", "dir/c.txt"});
  make_bucket(moto, "empty");
  EXPECT_EQ(call_registered("test_connection", unsaved_args(s3_conn(moto, "/counted"), moto.secret_key())).json,
            "3");
  // An empty bucket is a success with a count of 0, not an error.
  EXPECT_EQ(call_registered("test_connection", unsaved_args(s3_conn(moto, "/empty"), moto.secret_key())).json,
            "0");
}

// A connection without a bucket would list the account's service root as an
// empty folder and make a bucket of every new folder; each object command
// says instead that a bucket is missing, and the account's buckets stay as
// they were.
TEST(BucketCommands, S3WithoutABucketSaysSo) {
  test::IsolatedHome home;
  const auto& moto = test::MotoEnv::instance()->open_server();
  make_bucket(moto, "kept-bucket", {"a.txt"});
  auto client = s3::S3Client::create(moto.endpoint(), "us-east-1", moto.access_key(), moto.secret_key());
  // Kept as the whole document, to be compared again after all the refused commands.
  const auto buckets_before = s3::list_buckets(client);
  ASSERT_TRUE(buckets_before);

  const std::string no_bucket = json::quote(s3::kNoBucket);
  // Three spellings that all leave no bucket name once the slashes are taken away.
  for (const char* bucket : {"/", "", "//"}) {
    EXPECT_EQ(call_registered("test_connection", unsaved_args(s3_conn(moto, bucket), moto.secret_key())).json,
              no_bucket)
        << bucket;
  }
  // The form's way out: the account's buckets.
  auto offered = call_registered("list_buckets", unsaved_args(s3_conn(moto, "/"), moto.secret_key()));
  ASSERT_TRUE(offered.ok) << offered.json;
  // Searches for the one name instead of comparing the whole answer, because other tests make
  // buckets on the same open server.
  EXPECT_NE(offered.json.find("\"kept-bucket\""), std::string::npos) << offered.json;

  Connection saved = s3_conn(moto, "/");
  saved.id = "s3-none";
  ASSERT_TRUE(config::save_connections({saved}).has_value());
  // The object commands below are given only an id, so they need the connection and its secret in
  // the store.
  ASSERT_TRUE(config::secret_set(saved.id, moto.secret_key()).has_value());
  // The download command is given no local path. With this folder in place, a missing destination
  // cannot be what makes it fail.
  fs::create_directories(home.dir.path() / "Downloads");
  const fs::path local = home.dir.path() / "local.txt";
  test::write_file(local, "x");
  // An unfinished JSON object: each entry below adds its own fields and the closing brace.
  const std::string id = R"({"id":"s3-none",)";
  // The paths name either a bucket that would be new or the existing kept-bucket, so a command
  // that took the first path part for a bucket would create, read or remove one.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"browse", id + R"("path":"/"})"},
      {"mkdir_entry", id + R"("path":"/my-folder"})"},
      {"write_text", id + R"("path":"/new-bucket.txt","content":"x"})"},
      {"read_text", id + R"("path":"/kept-bucket"})"},
      {"remove_entry", id + R"("path":"/kept-bucket","isDir":false})"},
      {"remove_entry", id + R"("path":"/kept-bucket","isDir":true})"},
      {"upload", id + R"("cloudPath":"/up-bucket","localPath":)" + json::quote(local.string()) + "}"},
      {"download", id + R"("cloudPath":"/kept-bucket"})"},
  };
  for (const auto& [command, arguments] : refused) {
    auto answer = call_registered(command, arguments);
    EXPECT_FALSE(answer.ok) << command << " " << arguments;
    EXPECT_EQ(answer.json, no_bucket) << command << " " << arguments;
  }
  // Any bucket made or removed by the commands above would change this document.
  EXPECT_EQ(s3::list_buckets(client), buckets_before);
}

// Serves a small folder over WebDAV and describes it in conn_ without storing it. Tests of saved
// connections call save() first; the test of an unsaved form relies on nothing having been
// written.
class DavCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    finder::clear_mount_point_cache();
    served_ = home_.dir.path() / "served";
    // This folder and hello.txt are the two root entries that the connection test counts.
    fs::create_directories(served_ / "Docs");
    test::write_file(served_ / "hello.txt", "hello");
    auto url = apache_.start(served_, kUser, kPassword);
    ASSERT_TRUE(url) << url.error();
    apache_.hand_over(served_);
    conn_.id = "dav1";
    conn_.name = "Work";
    conn_.type = ConnType::Webdav;
    conn_.endpoint = *url;
    conn_.access_key = kUser;
  }
  void TearDown() override {
    // Runs before the members are destroyed, so drives come down while the server and the home
    // folder still exist.
    mount::unmount_all();
    finder::clear_mount_point_cache();
  }

  void save() {
    ASSERT_TRUE(config::save_connections({conn_}).has_value());
    ASSERT_TRUE(config::secret_set(conn_.id, kPassword).has_value());
    // A client secret is stored beside the password so that the deletion test can see both entries
    // go.
    ASSERT_TRUE(config::secret_set(config::client_secret_name(conn_.id), "cs").has_value());
  }

  // Members are destroyed in reverse order, so the server object goes before the home that
  // contains its served folder.
  test::IsolatedHome home_;
  test::ApachePeer apache_;
  fs::path served_;
  Connection conn_;
};

TEST_F(DavCommands, TestCountsTheRootAndBucketsAreNotListed) {
  EXPECT_EQ(call_registered("test_connection", unsaved_args(conn_, kPassword)).json, "2");
  // Apache's whole 401 page shrinks to its title.
  auto wrong = call_registered("test_connection", unsaved_args(conn_, "wrong"));
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.json, json::quote("WebDAV error (status 401): 401 Unauthorized"));

  // Apache logs a request after it has answered: both lines first.
  std::string log_before;
  // Waits up to about two minutes, 6000 tries 20 ms apart, for the line of the refused request. If
  // that line arrived later, it would look like a request made by the bucket listing.
  for (int i = 0; i < 6000 && log_before.find(" 401") == std::string::npos; ++i) {
    if (i) std::this_thread::sleep_for(20ms);
    log_before = apache_.access_log();
  }
  ASSERT_NE(log_before.find(" 401"), std::string::npos) << log_before;
  EXPECT_EQ(call_registered("list_buckets", unsaved_args(conn_, kPassword)).json,
            "\"not implemented for this connection type yet\"");
  // An unchanged log is how the test sees that the bucket listing was refused without asking the
  // server.
  EXPECT_EQ(apache_.access_log(), log_before);
  EXPECT_FALSE(fs::exists(home_.data_dir() / "config.json"));
}

TEST_F(DavCommands, MountOpenAndUnmountThroughTheCommands) {
  save();
  // Records what the desktop is asked to open, and fails for the addresses put in refuse.
  test::RecordingWorkspace desktop;
  auto mounted = call_registered("mount_connection", R"({"id":"dav1"})");
  ASSERT_TRUE(mounted.ok) << mounted.json;
  const auto drives = mount::mounted_connections();
  ASSERT_EQ(drives.size(), 1u);
  EXPECT_EQ(mounted.json, mounted_json(drives[0]));
  EXPECT_EQ(call_registered("list_mounted", "{}").json, "[" + mounted.json + "]");

  // The drive's location opens; so does what lies below it.
  const fs::path point = fs::canonical(drives[0].mount_point);
  fs::create_directories(point / "inner");
  for (const fs::path& p : {point, point / "inner"}) {
    // Cleared on each round so that the comparison sees only the open request of this path.
    desktop.ops.clear();
    EXPECT_EQ(call_registered("open_path", R"({"path":)" + json::quote(p.string()) + "}").json, "null");
    EXPECT_EQ(desktop.ops, std::vector<std::string>{"open " + platform::file_uri(p.string())});
  }
  desktop.refuse.insert(platform::file_uri(point.string()));
  EXPECT_EQ(call_registered("open_path", R"({"path":)" + json::quote(point.string()) + "}").json,
            json::quote("no app could open " + point.string()));

  EXPECT_EQ(call_registered("unmount_connection", R"({"id":"dav1"})").json, "null");
  EXPECT_EQ(call_registered("list_mounted", "{}").json, "[]");
  // Unmounting has to take the domain out of the registry file as well as the drive out of the
  // mounted list.
  EXPECT_TRUE(domain_ids().empty());
}

TEST_F(DavCommands, DeletingAMountedConnectionTakesTheDriveDownFirst) {
  save();
  test::FakeDomains domains;
  SyncRecorder sync;
  ASSERT_TRUE(call_registered("mount_connection", R"({"id":"dav1"})").ok);
  // Confirms that the drive record was there, so its absence after the deletion means something.
  ASSERT_TRUE(appgroup::read_drives().contains("dav1"));

  // What the store holds when the domain's removal is asked for.
  struct Seen {
    bool record = false, secret = false, tombstone = false, drive = false;
  };
  std::optional<Seen> seen;
  domains.on_call([&](const test::FakeDomains::Call& call) {
    // Only the first removal of this domain is recorded, so a repeated call cannot overwrite what
    // held at that moment.
    if (call.op != test::FakeDomains::Op::remove || call.id != "dav1" || seen) return;
    seen = Seen{!config::load_connections().value().empty(),
                config::secret_get("dav1").value().has_value(),
                config::load_tombstones().contains("dav1"), mount::mounted_connections().empty()};
  });

  EXPECT_EQ(call_registered("delete_connection", R"({"id":"dav1"})").json, "null");
  ASSERT_TRUE(seen.has_value());
  // Together these fix the order: the drive leaves the mounted list, the domain is removed, and
  // only then do the record and secret go and the tombstone appear. A removal that stops halfway
  // thus still has its connection.
  EXPECT_TRUE(seen->record);
  EXPECT_TRUE(seen->secret);
  EXPECT_FALSE(seen->tombstone);
  EXPECT_TRUE(seen->drive);  // out of the registry before the domain goes

  EXPECT_TRUE(mount::mounted_connections().empty());
  EXPECT_FALSE(domains.has("dav1"));
  EXPECT_FALSE(appgroup::read_drives().contains("dav1"));
  EXPECT_TRUE(config::load_connections().value().empty());
  EXPECT_EQ(config::secret_get("dav1").value(), std::nullopt);
  // The name is spelled out here, whereas save() gets it from client_secret_name, so the stored
  // form is checked too.
  EXPECT_EQ(config::secret_get("dav1#client_secret").value(), std::nullopt);
  EXPECT_TRUE(config::load_tombstones().contains("dav1"));
  EXPECT_EQ(sync.sent, std::vector<int>{1});
}

// A deletion while the connection's mount is still probing: the mount
// finishes first, and the deletion takes its drive down after it.
TEST(MountOrdering, DeletionDuringAMountLeavesNoDrive) {
  test::IsolatedHome home;
  finder::clear_mount_point_cache();
  test::FakeHttpServer slow;
  ASSERT_TRUE(slow.start());
  Connection c;
  c.id = "slow";
  c.name = "Slow";
  c.type = ConnType::Webdav;
  c.endpoint = slow.url("/slow-dav/2");
  ASSERT_TRUE(config::save_connections({c}).has_value());

  // Written by the mounting thread and read only after join(), which is what makes the plain
  // variable usable from both.
  Reply mount_reply;
  std::thread mounting([&] { mount_reply = call_registered("mount_connection", R"({"id":"slow"})"); });
  // Wait until the probe has reached the server.
  bool probing = false;
  // Asks the server's request counts up to 100 times, 20 ms apart. Once the slow path appears
  // there, the mount is known to be waiting for its answer.
  for (int i = 0; i < 100 && !probing; ++i) {
    test::DavTestClient client("127.0.0.1", static_cast<std::uint16_t>(slow.port()));
    auto counts = client.request("GET", "/count");
    probing = counts && counts->body.find("\"slow-dav\"") != std::string::npos;
    if (!probing) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(probing);
  // Called while the mount is still under way, so it has to wait for the mount. If it ran ahead,
  // the mount would finish afterwards and leave a drive without a connection.
  auto deleted = call_registered("delete_connection", R"({"id":"slow"})");
  mounting.join();
  EXPECT_TRUE(mount_reply.ok) << mount_reply.json;  // the mount itself went through
  EXPECT_EQ(deleted.json, "null");

  // Each place a drive could remain is checked: the mounted list, the shared drive records and the
  // domain registry, then the connection itself.
  EXPECT_TRUE(mount::mounted_connections().empty());
  EXPECT_FALSE(appgroup::read_drives().contains("slow"));
  EXPECT_TRUE(domain_ids().empty());
  EXPECT_TRUE(config::load_connections().value().empty());
  mount::unmount_all();
}

}  // namespace
}  // namespace vellora::commands
