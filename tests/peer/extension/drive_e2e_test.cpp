// The extension end to end: the application mounts a connection to a real
// peer (apache2 mod_dav, or moto's S3), the host serves the drive's domain
// from the real domain registry, and the tests play the system against the
// served instance: enumeration, fetch, creation, modification, change passes
// after the application's signals, deletion, cancellation and the quit.
// Changes "behind the server" go to the peer through a storage client of
// their own, never through the drive.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "extension/enumerate.h"
#include "extension/instance.h"
#include "platform/fileprovider_host.h"
#include "src/appgroup/folder.h"
#include "src/storage/backend.h"
#include "src/mount/davfs.h"
#include "src/mount/domains.h"
#include "src/mount/finder.h"
#include "src/mount/mount.h"
#include "src/storage/s3/s3.h"
#include "src/storage/temp_files.h"
#include "support/apache_peer.h"
#include "support/big_file.h"
#include "support/fake_fp_host.h"
#include "support/temp_env.h"
#include "support/moto_env.h"
#include "support/proxy_peer.h"
#include "support/request_log_env.h"

namespace vellora::ext {
namespace {

namespace fp = platform::fp;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Names = std::vector<std::string>;

test::MotoEnv* const moto_env =
    static_cast<test::MotoEnv*>(::testing::AddGlobalTestEnvironment(new test::MotoEnv));

::testing::Environment* const request_log = ::testing::AddGlobalTestEnvironment(new test::RequestLog);

enum class Peer { webdav, s3 };

std::string peer_name(const ::testing::TestParamInfo<Peer>& info) {
  return info.param == Peer::webdav ? "WebDav" : "S3";
}

const std::string kRoot(fp::kRootContainer);
const std::string kWorkingSet(fp::kWorkingSetContainer);

Names sorted(Names n) {
  std::sort(n.begin(), n.end());
  return n;
}

class Drive : public ::testing::TestWithParam<Peer> {
 protected:
  // How often the application signals the working set; tests of the
  // periodic signal shorten it.
  virtual std::chrono::milliseconds refresh() const { return 45s; }
  // The drive's server reaches Apache through a fault proxy (`proxy`).
  virtual bool through_proxy() const { return false; }

  void SetUp() override {
    auto t = finder::Timings{};
    t.refresh = refresh();
    finder::set_timings_for_test(t);
    connection.name = "Work";
    if (GetParam() == Peer::webdav) {
      fs::create_directories(served);
      auto url = apache.start(served, "alice", "s3cret");
      ASSERT_TRUE(url) << url.error();
      connection.id = "dav-drive";
      connection.type = ConnType::Webdav;
      connection.endpoint = *url;
      if (through_proxy()) {
        auto port = proxy.start(apache.port());
        ASSERT_TRUE(port) << port.error();
        connection.endpoint = "http://127.0.0.1:" + std::to_string(*port) + test::ApachePeer::kPath;
      }
      connection.access_key = "alice";
      secret = "s3cret";
    } else {
      // moto can't verify the signatures of prefixed listings: the open server.
      const auto& m = test::MotoEnv::instance()->open_server();
      const std::string bucket = "vellora-drive-" + std::to_string(++buckets_) + "-" +
                                 std::to_string(::getpid());
      auto client = s3::S3Client::create(m.endpoint(), "us-east-1", m.access_key(), m.secret_key());
      auto made = s3::send(client, "PUT", "/" + bucket, {}, {});
      ASSERT_TRUE(made) << made.error().fmt();
      connection.id = "s3-drive";
      connection.type = ConnType::S3;
      connection.endpoint = m.endpoint();
      connection.region = "us-east-1";
      connection.access_key = m.access_key();
      connection.bucket = "/" + bucket;
      secret = m.secret_key();
    }
    behind.emplace(backend::build_backend(connection, secret));
    seed({{"/hello.txt", "hello from the peer"}, {"/Docs/taken.txt", "taken"}}, {"/Docs"});

    auto mounted = mount::mount_connection(connection, secret);
    ASSERT_TRUE(mounted) << mounted.error().fmt();
    host = std::make_unique<fp::Host>(host_options());
    host->start();
    ext = host->extension(connection.id);
    ASSERT_NE(ext, nullptr);
  }

  void TearDown() override {
    ext.reset();
    host.reset();
    mount::unmount(connection.id);
    finder::set_timings_for_test(std::nullopt);
  }

  InstanceOptions instance_options(int polls = 3) {
    InstanceOptions o;
    o.timings = DavTimings{5000ms, 30000ms, 30000ms, 20ms, polls};
    o.launch = [this] {
      std::lock_guard lock(mu);
      ++launches;
      cv.notify_all();
    };
    o.state_dir = states.path();
    return o;
  }

  fp::HostOptions host_options() {
    fp::HostOptions o;
    o.group_dir = [] { return appgroup::group_dir(); };
    o.factory = extension_factory(instance_options());
    o.on_working_set = [this](const fp::WorkingSetReport& r) {
      std::lock_guard lock(mu);
      reports.push_back(r);
      cv.notify_all();
    };
    o.on_stop_serving = [this](const std::string& id) {
      std::lock_guard lock(mu);
      stopped.push_back(id);
      cv.notify_all();
    };
    return o;
  }

  void seed(const std::vector<std::pair<std::string, std::string>>& files, const Names& folders) {
    for (const auto& f : folders) ASSERT_TRUE(backend::mkdir(*behind, f)) << f;
    for (const auto& [path, content] : files) write_behind(path, content);
  }
  void write_behind(const std::string& path, const std::string& content) {
    auto r = backend::write_bytes(*behind, path, content);
    ASSERT_TRUE(r) << path << ": " << r.error().fmt();
  }
  void remove_behind(const std::string& path, bool is_dir) {
    auto r = backend::remove(*behind, path, is_dir);
    ASSERT_TRUE(r) << path << ": " << r.error().fmt();
  }
  std::optional<std::string> read_behind(const std::string& path) {
    auto r = backend::read_bytes(*behind, path);
    if (!r) return std::nullopt;
    return *r;
  }
  Names names_behind(const std::string& folder) {
    auto r = backend::list(*behind, folder);
    EXPECT_TRUE(r) << folder;
    Names out;
    if (r)
      for (const auto& e : *r) out.push_back(e.name);
    return sorted(out);
  }
  // The drive's server keeps listings for a few seconds; a change behind it
  // is seen once they are gone (as the application's memory guard drops them).
  static void forget_cached_listings() {
    for (const auto& state : davfs::live_states()) davfs::drop_listings(*state);
  }

  // Until the condition holds (under the lock) or a generous limit passes.
  bool until(const std::function<bool()>& ready) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, test::kAnswerLimit, ready);
  }

  test::IsolatedHome home;
  test::ApachePeer apache;
  test::FaultProxyPeer proxy;
  const fs::path served = home.dir.path() / "served";
  Connection connection;
  std::string secret;
  std::optional<Backend> behind;
  test::TempDir states;
  std::unique_ptr<fp::Host> host;
  std::shared_ptr<fp::ReplicatedExtension> ext;

  std::mutex mu;
  std::condition_variable cv;
  int launches = 0;
  std::vector<fp::WorkingSetReport> reports;
  Names stopped;
  static inline int buckets_ = 0;
};

TEST_P(Drive, EnumeratesFetchesAndCreates) {
  auto root = test::enumerate(*ext, kRoot);
  ASSERT_FALSE(root.error) << fp::describe(*root.error);
  EXPECT_EQ(sorted(test::filenames(root.items)), (Names{"Docs", "hello.txt"}));
  auto docs_item = test::named(root.items, "Docs");
  EXPECT_EQ(docs_item.content_type, fp::kTypeFolder);
  auto hello = test::named(root.items, "hello.txt");
  EXPECT_EQ(hello.document_size, 19);
  EXPECT_EQ(hello.content_type, "public.plain-text");

  auto docs = test::enumerate(*ext, docs_item.identifier);
  ASSERT_FALSE(docs.error);
  EXPECT_EQ(test::filenames(docs.items), (Names{"taken.txt"}));
  EXPECT_EQ(docs.items[0].parent_identifier, docs_item.identifier);

  auto fetched = test::fetch(*ext, hello.identifier);
  ASSERT_TRUE(fetched.file) << fp::describe(fetched.error.value_or(fp::Error{}));
  EXPECT_EQ(test::read_file(*fetched.file), "hello from the peer");
  EXPECT_EQ(fetched.item->version, hello.version);
  fs::remove(*fetched.file);

  // A folder created twice: the second MKCOL is refused (405) and the
  // existing folder is the answer.
  const auto folder = test::new_item(docs_item.identifier, "Made", std::string(fp::kTypeFolder));
  auto first = test::create(*ext, folder);
  ASSERT_TRUE(first.item) << fp::describe(first.error.value_or(fp::Error{}));
  auto again = test::create(*ext, folder);
  ASSERT_TRUE(again.item) << fp::describe(again.error.value_or(fp::Error{}));
  EXPECT_EQ(again.item->identifier, first.item->identifier);
  EXPECT_EQ(again.item->content_type, fp::kTypeFolder);
  EXPECT_EQ(names_behind("/Docs"), (Names{"Made", "taken.txt"}));

  const fs::path local = home.dir.path() / "note";
  test::write_file(local, "a new note");
  auto file = test::create(*ext, test::new_item(first.item->identifier, "note.md", std::nullopt),
                           local);
  ASSERT_TRUE(file.item) << fp::describe(file.error.value_or(fp::Error{}));
  EXPECT_EQ(file.item->document_size, 10);
  EXPECT_EQ(file.still_pending, 0u);
  EXPECT_FALSE(file.should_fetch_content);
  EXPECT_EQ(read_behind("/Docs/Made/note.md"), "a new note");

  // Where a file is, no folder can be made.
  auto clash = test::create(*ext, test::new_item(kRoot, "hello.txt", std::string(fp::kTypeFolder)));
  EXPECT_EQ(clash.error, (fp::Error{fp::ErrorDomain::cocoa, fp::kCocoaFileWriteUnknown}));
  EXPECT_EQ(read_behind("/hello.txt"), "hello from the peer");
  EXPECT_EQ(launches, 0);
}

// The host found a name free, then another client made a file there before
// the host's file went: the create leaves theirs whole and says the name is
// taken, so the host keeps its own file apart.
TEST_P(Drive, ACreateWhereAnotherClientMadeAFileMeanwhileLeavesTheirsWhole) {
  auto root = test::enumerate(*ext, kRoot);
  ASSERT_FALSE(root.error);
  auto docs = test::named(root.items, "Docs");
  ASSERT_EQ(test::filenames(test::enumerate(*ext, docs.identifier).items), (Names{"taken.txt"}));
  // The drive's server listed Docs a moment ago, without it.
  write_behind("/Docs/report.txt", "theirs");

  const fs::path local = home.dir.path() / "ours";
  test::write_file(local, "ours, longer than theirs");
  auto made = test::create(*ext, test::new_item(docs.identifier, "report.txt", std::nullopt), local);
  EXPECT_FALSE(made.item);
  EXPECT_EQ(made.error, (fp::Error{fp::ErrorDomain::file_provider, fp::kErrorFilenameCollision}));
  EXPECT_EQ(read_behind("/Docs/report.txt"), "theirs");
  // A free name is still made.
  auto free = test::create(*ext, test::new_item(docs.identifier, "report 2.txt", std::nullopt), local);
  ASSERT_TRUE(free.item) << fp::describe(free.error.value_or(fp::Error{}));
  EXPECT_EQ(read_behind("/Docs/report 2.txt"), "ours, longer than theirs");
}

TEST_P(Drive, RenameMoveAndNewContentsInOneCallAreAMoveThenAPut) {
  auto root = test::enumerate(*ext, kRoot);
  ASSERT_FALSE(root.error);
  auto hello = test::named(root.items, "hello.txt");
  auto docs = test::named(root.items, "Docs");
  const fs::path local = home.dir.path() / "saved";
  test::write_file(local, "saved under a new name");

  fp::Item changed = hello;
  changed.parent_identifier = docs.identifier;
  changed.filename = "renamed.txt";
  const auto mark = test::RequestLog::size();
  const fp::ItemFields fields = fp::kFieldFilename | fp::kFieldParentItemIdentifier |
                                fp::kFieldContents | fp::kFieldContentModificationDate;
  auto done = test::modify(*ext, changed, fields, local, hello.version);
  ASSERT_TRUE(done.item) << fp::describe(done.error.value_or(fp::Error{}));
  EXPECT_EQ(done.item->identifier, hello.identifier);
  EXPECT_EQ(done.item->parent_identifier, docs.identifier);
  EXPECT_EQ(done.item->filename, "renamed.txt");
  EXPECT_EQ(done.item->document_size, 22);
  EXPECT_EQ(done.still_pending, fp::kFieldContentModificationDate);
  EXPECT_FALSE(done.should_fetch_content);

  Names changes;
  for (const auto& r : test::RequestLog::requests_since(mark))
    if (!r.starts_with("PROPFIND") && !r.starts_with("OPTIONS")) changes.push_back(r);
  EXPECT_EQ(changes, (Names{"MOVE /hello.txt", "PUT /Docs/renamed.txt"}));
  EXPECT_EQ(read_behind("/Docs/renamed.txt"), "saved under a new name");
  EXPECT_EQ(names_behind("/"), (Names{"Docs"}));

  // The identifier follows the item: the host's next lookup finds it there.
  auto looked = test::lookup(*ext, hello.identifier);
  ASSERT_TRUE(looked.item);
  EXPECT_EQ(looked.item->filename, "renamed.txt");

  // A rename onto a name that is taken replaces nothing.
  write_behind("/Docs/other.txt", "other");
  forget_cached_listings();
  changed.filename = "other.txt";
  auto refused = test::modify(*ext, changed, fp::kFieldFilename);
  EXPECT_TRUE(refused.error);
  EXPECT_EQ(read_behind("/Docs/other.txt"), "other");
  EXPECT_EQ(read_behind("/Docs/renamed.txt"), "saved under a new name");
}

TEST_P(Drive, ChangePassAfterTheApplicationsSignalReportsWhatChangedBehindTheServer) {
  auto root = test::enumerate(*ext, kRoot);
  ASSERT_FALSE(root.error);
  const auto hello = test::named(root.items, "hello.txt");
  auto docs = test::enumerate(*ext, test::named(root.items, "Docs").identifier);
  ASSERT_FALSE(docs.error);
  const auto taken = test::named(docs.items, "taken.txt");
  const auto anchor = host->working_set_anchor(connection.id);
  ASSERT_EQ(anchor, "1");

  write_behind("/hello.txt", "hello, changed behind the server");
  remove_behind("/Docs/taken.txt", false);
  write_behind("/new.txt", "new");
  forget_cached_listings();
  mount::signal_changed(connection.id);

  ASSERT_TRUE(until([&] { return !reports.empty(); }));
  const auto report = reports.front();
  ASSERT_FALSE(report.error) << fp::describe(*report.error);
  EXPECT_EQ(report.domain, connection.id);
  EXPECT_EQ(report.from, "1");
  // One for forgetting the deleted file, one for the report.
  EXPECT_EQ(report.anchor, "3");
  EXPECT_EQ(host->working_set_anchor(connection.id), "3");
  EXPECT_EQ(report.deleted, (Names{taken.identifier}));
  auto updated = test::filenames(report.updated);
  EXPECT_TRUE(std::ranges::count(updated, "hello.txt") == 1 &&
              std::ranges::count(updated, "new.txt") == 1)
      << ::testing::PrintToString(updated);
  auto changed = test::named(report.updated, "hello.txt");
  EXPECT_EQ(changed.identifier, hello.identifier);
  EXPECT_EQ(changed.document_size, 32);
  EXPECT_NE(changed.version.content, hello.version.content);

  // The working set now lists what the server has.
  auto ws = test::enumerate(*ext, kWorkingSet);
  ASSERT_FALSE(ws.error);
  EXPECT_EQ(std::ranges::count(test::filenames(ws.items), "taken.txt"), 0);

  // A pass with nothing new reports nothing and keeps the anchor.
  auto quiet = test::changes(*ext, kWorkingSet, "3");
  EXPECT_TRUE(quiet.updated.empty());
  EXPECT_TRUE(quiet.deleted.empty());
  EXPECT_EQ(quiet.anchor, "3");
}

TEST_P(Drive, ChangedFileRefusesDeletion) {
  auto root = test::enumerate(*ext, kRoot);
  ASSERT_FALSE(root.error);
  const auto hello = test::named(root.items, "hello.txt");

  write_behind("/hello.txt", "changed since the host saw it");
  forget_cached_listings();
  EXPECT_EQ(test::remove_item(*ext, hello.identifier, hello.version, false),
            (fp::Error{fp::ErrorDomain::file_provider, fp::kErrorDeletionRejected}));
  EXPECT_EQ(read_behind("/hello.txt"), "changed since the host saw it");

  // A folder whose remembered listing lacks a new file is refused too.
  auto docs = test::named(root.items, "Docs");
  ASSERT_FALSE(test::enumerate(*ext, docs.identifier).error);
  write_behind("/Docs/arrived.txt", "arrived");
  forget_cached_listings();
  EXPECT_EQ(test::remove_item(*ext, docs.identifier, docs.version, true),
            (fp::Error{fp::ErrorDomain::file_provider, fp::kErrorDeletionRejected}));
  EXPECT_EQ(names_behind("/Docs"), (Names{"arrived.txt", "taken.txt"}));

  // With the versions the server has now, both go.
  auto current = test::lookup(*ext, hello.identifier);
  ASSERT_TRUE(current.item);
  EXPECT_EQ(test::remove_item(*ext, hello.identifier, current.item->version, false), std::nullopt);
  ASSERT_FALSE(test::enumerate(*ext, docs.identifier).error);
  EXPECT_EQ(test::remove_item(*ext, docs.identifier, docs.version, true), std::nullopt);
  EXPECT_EQ(names_behind("/"), Names{});
  EXPECT_EQ(test::lookup(*ext, docs.identifier).error,
            (fp::Error{fp::ErrorDomain::file_provider, fp::kErrorNoSuchItem}));
}

INSTANTIATE_TEST_SUITE_P(Peers, Drive, ::testing::Values(Peer::webdav, Peer::s3), peer_name);

// The application's periodic signal, shortened, brings the changes as well.
class DriveWithQuickSignals : public Drive {
 protected:
  std::chrono::milliseconds refresh() const override { return 200ms; }
};

TEST_P(DriveWithQuickSignals, PeriodicSignalFindsTheChanges) {
  auto root = test::enumerate(*ext, kRoot);
  ASSERT_FALSE(root.error);
  const auto hello = test::named(root.items, "hello.txt");
  write_behind("/hello.txt", "changed, and found without being told");
  remove_behind("/Docs", true);
  forget_cached_listings();
  // Passes keep coming; together they report the change and the deletion.
  ASSERT_TRUE(until([&] {
    std::set<std::string> updated, deleted;
    for (const auto& r : reports) {
      for (const auto& i : r.updated) updated.insert(i.identifier);
      deleted.insert(r.deleted.begin(), r.deleted.end());
    }
    return updated.contains(hello.identifier) &&
           deleted.contains(test::named(root.items, "Docs").identifier);
  }));
  EXPECT_NE(host->working_set_anchor(connection.id), "1");
}

INSTANTIATE_TEST_SUITE_P(Peers, DriveWithQuickSignals, ::testing::Values(Peer::webdav, Peer::s3),
                         peer_name);

// ---- apache only: things done to the served folder itself ------------------------------

class WebDavDrive : public Drive {};

TEST_P(WebDavDrive, RecursiveDeleteWithOneFailureLeavesTheFailedEntryAndItsAncestors) {
  seed({{"/Tree/f1", "1"}, {"/Tree/Sub/f2", "2"}, {"/Tree/Other/f4", "4"}, {"/Tree/f3", "3"}},
       {"/Tree", "/Tree/Sub", "/Tree/Other"});
  forget_cached_listings();
  auto root = test::enumerate(*ext, kRoot);
  ASSERT_FALSE(root.error);
  auto tree = test::named(root.items, "Tree");
  ASSERT_FALSE(test::enumerate(*ext, tree.identifier).error);

  // Nothing may be removed from Sub: its file's DELETE fails on the server.
  ASSERT_EQ(::chmod((served / "Tree" / "Sub").c_str(), 0555), 0);
  auto error = test::remove_item(*ext, tree.identifier, tree.version, true);
  ::chmod((served / "Tree" / "Sub").c_str(), 0755);
  EXPECT_EQ(error, (fp::Error{fp::ErrorDomain::file_provider, fp::kErrorDirectoryNotEmpty}));

  EXPECT_TRUE(fs::exists(served / "Tree" / "Sub" / "f2"));
  EXPECT_FALSE(fs::exists(served / "Tree" / "f1"));
  EXPECT_FALSE(fs::exists(served / "Tree" / "f3"));
  EXPECT_FALSE(fs::exists(served / "Tree" / "Other"));
  Names left;
  for (const auto& e : fs::directory_iterator(served / "Tree")) left.push_back(e.path().filename());
  EXPECT_EQ(left, (Names{"Sub"}));
  // Nothing is forgotten after a partial deletion.
  EXPECT_TRUE(test::lookup(*ext, tree.identifier).item);

  // A non-recursive delete of a folder with anything in it sends no DELETE.
  const auto mark = test::RequestLog::size();
  EXPECT_EQ(test::remove_item(*ext, tree.identifier, tree.version, false),
            (fp::Error{fp::ErrorDomain::file_provider, fp::kErrorDirectoryNotEmpty}));
  for (const auto& r : test::RequestLog::requests_since(mark)) EXPECT_FALSE(r.starts_with("DELETE")) << r;
}

TEST_P(WebDavDrive, CancellationCompletesARequestExactlyOnce) {
  auto root = test::enumerate(*ext, kRoot);
  ASSERT_FALSE(root.error);
  const auto hello = test::named(root.items, "hello.txt");

  // The drive is taken down while the application runs on: a new instance
  // finds no server, starts the application and waits for it.
  mount::unmount(connection.id);
  ASSERT_TRUE(until([&] { return std::ranges::count(stopped, connection.id) == 1; }));
  ext.reset();
  auto waiting = extension_factory(instance_options(100000))(fp::Domain{connection.id, "Work"});
  test::Awaited<std::optional<fs::path>, std::optional<fp::Item>, std::optional<fp::Error>> answer;
  auto progress = waiting->fetch_contents(hello.identifier, std::nullopt, answer.handler());
  ASSERT_TRUE(until([&] { return launches == 1; }));
  EXPECT_EQ(answer.calls(), 0);
  progress->cancel();
  auto got = answer.wait();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<2>(*got), (fp::Error{fp::ErrorDomain::cocoa, fp::kCocoaUserCancelled}));
  EXPECT_FALSE(std::get<0>(*got));
  EXPECT_EQ(progress->completed_unit_count(), progress->total_unit_count());
  progress->cancel();
  waiting.reset();  // every task has ended here
  EXPECT_EQ(answer.calls(), 1);
}

TEST_P(WebDavDrive, AfterQuitRequestsFailAsUnreachableWithoutARelaunch) {
  auto root = test::enumerate(*ext, kRoot);
  ASSERT_FALSE(root.error);
  const auto hello = test::named(root.items, "hello.txt");

  // What the application does when it quits.
  ASSERT_TRUE(appgroup::ensure_group_dir());
  test::write_file(appgroup::quit_marker_path(), "quit by user\n");
  for (const auto& id : finder::list_domain_ids()) {
    if (id != finder::kPlaceholderDomain) {
      ASSERT_TRUE(finder::set_domain_connected(id, false));
    }
  }
  mount::unmount_all();

  // The disconnected domain is no longer served.
  ASSERT_TRUE(until([&] { return std::ranges::count(stopped, connection.id) == 1; }));
  EXPECT_EQ(host->extension(connection.id), nullptr);
  ext.reset();

  // Asked again (a new instance, as the system would make), nothing answers.
  auto after = extension_factory(instance_options())(fp::Domain{connection.id, "Work"});
  const fp::Error unreachable{fp::ErrorDomain::file_provider, fp::kErrorServerUnreachable};
  EXPECT_EQ(test::lookup(*after, hello.identifier).error, unreachable);
  EXPECT_EQ(test::fetch(*after, hello.identifier).error, unreachable);
  EXPECT_EQ(test::enumerate(*after, kRoot).error, unreachable);
  EXPECT_EQ(test::remove_item(*after, hello.identifier, hello.version, false), unreachable);
  // The root item needs no server.
  EXPECT_TRUE(test::lookup(*after, kRoot).item);
  EXPECT_EQ(launches, 0);
  EXPECT_EQ(read_behind("/hello.txt"), "hello from the peer");
}

INSTANTIATE_TEST_SUITE_P(Apache, WebDavDrive, ::testing::Values(Peer::webdav), peer_name);

}  // namespace
}  // namespace vellora::ext

namespace vellora::ext {
namespace {

// The drive's server reaches Apache through a fault proxy that can hold its
// uploads, so that an upload of the extension is in flight while the test acts.
class HeldDrive : public Drive {
 protected:
  bool through_proxy() const override { return true; }

  using Answer = test::Awaited<std::optional<fp::Item>, fp::ItemFields, bool, std::optional<fp::Error>>;
  // Until the condition holds, looked at every few milliseconds (the
  // proxy's counts signal nothing), or a generous limit passes.
  static bool polled(const std::function<bool()>& ready) {
    const auto limit = std::chrono::steady_clock::now() + test::kAnswerLimit;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
};

// A cancelled upload is answered only once its request has ended: while
// the drive's server does not have it whole the request is aborted; once the
// server has the whole body, the server is asked to stop its upload to the
// origin and the PUT answers at once that the origin's file is as it was,
// without waiting for the origin; when the origin had the whole upload, its
// own answer comes, whatever the cancel.
TEST_P(HeldDrive, ACancelledUploadIsAnsweredOnceItsRequestHasEnded) {
  auto root = test::enumerate(*ext, kRoot);
  ASSERT_FALSE(root.error);
  const auto hello = test::named(root.items, "hello.txt");

  struct Case {
    const char* name;
    bool create;
    std::uint64_t size;  // 0: a few bytes; else a sparse file this long
    bool whole_at_server = false;  // cancelled once the drive's server has the whole body
  };
  // The large ones are uploaded while the drive's server receives them,
  // which keeps the body's pace at the origin's (within davfs::kSendAhead):
  // held there, the body stays unsent. One below that size is whole at the
  // drive's server before its upload to the origin begins, and more than the
  // connection to the origin can hold while it waits.
  const Case cases[] = {
      {"a small modify, the body whole at the origin", false, 0},
      {"a modify, the body whole at the drive's server, not at the origin", false, 7u << 20},
      {"a large modify, the body whole at the drive's server, its stream held", false, 10u << 20, true},
      {"a large modify, the body still on its way", false, 64u << 20},
      {"a large creation, the body still on its way", true, 64u << 20},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path local = home.dir.path() / ("upload-" + std::to_string(++round));
    if (c.size == 0)
      test::write_file(local, "newer bytes");
    else
      ASSERT_TRUE(test::make_sparse_file(local, c.size));
    const std::string created = "new-" + std::to_string(round) + ".bin";
    const auto held_before = proxy.count("HELD PUT");
    // PUTs the proxy saw end, answered or not.
    auto puts_ended = [&] {
      std::istringstream lines(proxy.log());
      std::size_t n = 0;
      for (std::string line; std::getline(lines, line);)
        if ((line.starts_with("RES ") || line.starts_with("GONE ")) && line.find(" PUT ") != std::string::npos) ++n;
      return n;
    };
    const auto ended_before = puts_ended();

    proxy.hold("PUT");
    Answer answer;
    std::shared_ptr<fp::Progress> progress;
    if (c.create) {
      progress = ext->create_item(test::new_item(kRoot, created, std::nullopt), fp::kFieldContents,
                                  local, 0, answer.handler());
    } else {
      progress = ext->modify_item(hello, hello.version, fp::kFieldContents, local, 0, answer.handler());
    }
    ASSERT_TRUE(polled([&] { return proxy.count("HELD PUT") > held_before; })) << proxy.log();
    if (c.whole_at_server) {
      // The drive's server stages the body in a file of its temporary folder.
      ASSERT_TRUE(polled([&] {
        std::error_code ec;
        for (fs::directory_iterator it(backend::temp_folder(), ec), end; !ec && it != end; it.increment(ec))
          if (std::error_code e; fs::file_size(it->path(), e) == c.size) return true;
        return false;
      }));
    }
    // What the proxy logs from the hold on.
    const std::size_t held_at = proxy.log().size();
    progress->cancel();
    EXPECT_EQ(answer.calls(), 0) << "answered before the request ended";

    if (c.size == 0) {
      // The origin's answer decides: the upload lands once let go.
      proxy.release();
      auto got = answer.wait();
      ASSERT_TRUE(got);
      EXPECT_EQ(std::get<3>(*got), std::nullopt);
      ASSERT_TRUE(std::get<0>(*got));
      EXPECT_EQ(std::get<0>(*got)->document_size, 11);
      EXPECT_EQ(read_behind("/hello.txt"), "newer bytes");
      write_behind("/hello.txt", "hello from the peer");
    } else {
      // Answered while the origin still holds the upload: bounded by the
      // cancel, not by the transfer.
      auto got = answer.wait();
      ASSERT_TRUE(got);
      EXPECT_EQ(std::get<3>(*got), user_cancelled());
      EXPECT_FALSE(std::get<0>(*got));
      proxy.release();
      // The drive's server gave up its upload to the origin.
      ASSERT_TRUE(polled([&] { return puts_ended() > ended_before && proxy.in_flight() == std::optional<int>(0); }))
          << proxy.log();
      const std::string since = proxy.log().substr(held_at);
      for (const char* landed : {"RES 201 PUT /dav/.vellora-upload", "RES 204 PUT /dav/.vellora-upload",
                                 "RES 201 PUT /dav/hello.txt", "RES 204 PUT /dav/hello.txt",
                                 "RES 201 MOVE", "RES 204 MOVE"})
        EXPECT_EQ(since.find(landed), std::string::npos) << landed << "\n" << since;
      forget_cached_listings();
      EXPECT_EQ(read_behind("/hello.txt"), "hello from the peer");
      EXPECT_EQ(names_behind("/"), (Names{"Docs", "hello.txt"}));
    }
    progress.reset();
    EXPECT_EQ(answer.calls(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Apache, HeldDrive, ::testing::Values(Peer::webdav), peer_name);

}  // namespace
}  // namespace vellora::ext
