// Mounting and unmounting against an in-process WebDAV server as the storage
// provider and the fake domain manager: the mount sequence and what each way
// out leaves behind, the drive's server and its token, the registry, the
// working-set signals and the teardown at unmount and quit.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "davserver/server.h"
#include "src/mount/domains.h"
#include "src/appgroup/drives.h"
#include "src/mount/finder.h"
#include "src/mount/lost_drives.h"
#include "src/mount/mount.h"
#include "support/dav_test_fs.h"
#include "support/fake_domains.h"
#include "support/temp_env.h"

namespace vellora::mount {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeDomains;
using Op = FakeDomains::Op;
using Answer = FakeDomains::Answer;

struct DriveUrl {
  std::uint16_t port = 0;
  std::string prefix;  // "/<token>"
};

// Splits a drive's URL into port and token path. The prefix keeps its leading slash but not the
// trailing one, so callers append "/" or "/hello.txt" themselves.
DriveUrl parse_url(const std::string& url) {
  static const std::regex form(R"(^http://127\.0\.0\.1:([1-9][0-9]*)(/[0-9a-f]{32})/$)");
  std::smatch m;
  if (!std::regex_match(url, m, form)) {
    ADD_FAILURE() << "not a drive URL: " << url;
    // ADD_FAILURE marks the test as failed but does not leave the function, so a value still has
    // to be returned: port 0 and an empty prefix.
    return {};
  }
  return {static_cast<std::uint16_t>(std::stoi(m[1])), m[2]};
}

// Waits (bounded, only so that a fault cannot hang the run) until cond holds.
bool eventually(const std::function<bool()>& cond) {
  // 1000 rounds of 10 ms make about ten seconds at most. The condition is tried once more after
  // the last sleep.
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// Two servers take part in these tests. The one started here plays the remote storage and serves a
// real folder, while mount_connection starts another for the drive and publishes its URL in the
// registry. Tests talk to the drive's server as the Finder extension would and count what reaches
// the storage.
class Mount : public ::testing::Test {
 protected:
  Mount() {
    finder::Timings t;
    t.list = t.change = t.location = 2s;
    set_timings_for_test(t);
    finder::clear_mount_point_cache();
    fs::create_directories(served_);
    test::write_file(served_ / "hello.txt", "hello");
    fs::create_directories(served_ / "Docs");
    auto server = dav::Server::start(
        std::make_shared<test::LocalDirFs>(served_,
                                           [this](std::string_view, const std::string&) {
                                             // This runs for operations that reach the storage, on
                                             // the server's side, hence the atomic counter.
                                             // Returning no error lets the operation go ahead.
                                             ++provider_calls_;
                                             return std::optional<dav::FsError>();
                                           }),
        dav::ServerOptions{.ipv6 = false});
    // A fatal ASSERT cannot be used in a constructor, so a failed start is recorded here and
    // provider_ stays null. connection() then falls back to an address on port 1.
    EXPECT_TRUE(server) << server.error();
    if (server) provider_ = std::move(*server);
  }
  ~Mount() override {
    // Mounts are kept outside the fixture and would leak into the next test. They must go first,
    // while the home folder, the fake manager and the storage server still exist.
    unmount_all();
    finder::clear_mount_point_cache();
    set_timings_for_test(std::nullopt);
  }

  static void set_timings_for_test(std::optional<finder::Timings> t) {
    finder::set_timings_for_test(t);
  }

  Connection connection(std::string id, std::string name) const {
    Connection c;
    c.id = std::move(id);
    c.name = std::move(name);
    c.type = ConnType::Webdav;
    c.endpoint = provider_ ? provider_->url() : "http://127.0.0.1:1/";
    return c;
  }

  // The registry is where a test learns a drive's port and token, since MountedConnection does not
  // carry them. An id without an entry gives an empty string.
  std::string url_of(const std::string& id) const {
    auto drives = appgroup::read_drives();
    auto it = drives.find(id);
    return it == drives.end() ? std::string() : it->second.url;
  }

  fs::path cloud() const { return home_.dir.path() / "Library" / "CloudStorage"; }

  // The order of these members matters. served_ is computed from home_, and provider_ comes last
  // so that it is destroyed first, before the counter and the folder its callback and file system
  // use.
  test::IsolatedHome home_;
  FakeDomains fake_;
  fs::path served_ = home_.dir.path() / "served";
  std::atomic<int> provider_calls_{0};
  std::unique_ptr<dav::Server> provider_;
};

TEST_F(Mount, MountServeListUnmount) {
  // The fake has no location for c1, so the mount point expected below is the default folder name
  // under CloudStorage.
  auto mounted = mount_connection(connection("c1", "Work"), "");
  ASSERT_TRUE(mounted) << mounted.error().fmt();
  EXPECT_EQ(*mounted,
            (MountedConnection{"c1", "Work", (cloud() / "Vellora-Work").string()}));

  const std::string url = url_of("c1");
  const DriveUrl drive = parse_url(url);
  // A version-4 UUID: version nibble 4, variant bits 10.
  EXPECT_EQ(drive.prefix[1 + 12], '4');
  // Index 0 of the prefix is the slash, so 1 + 16 is the seventeenth hex digit of the undashed
  // UUID. The digits 8, 9, a and b are 1000 to 1011 in binary, the four that begin with the bits
  // 10.
  EXPECT_NE(std::string("89ab").find(drive.prefix[1 + 16]), std::string::npos);
  EXPECT_EQ(appgroup::read_drives(), (appgroup::DriveMap{{"c1", {"Work", url}}}));
  // The order shows that the placeholder is added before the drive's own domain.
  EXPECT_EQ(fake_.ids(), (std::vector<std::string>{"vellora-placeholder", "c1"}));

  test::DavTestClient client("127.0.0.1", drive.port);
  auto options = client.request("OPTIONS", drive.prefix + "/");
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 200);
  EXPECT_TRUE(options->header("dav"));
  auto listing = client.request("PROPFIND", drive.prefix + "/", {{"Depth", "1"}});
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->status, 207);
  EXPECT_NE(listing->body.find("hello.txt"), std::string::npos) << listing->body;
  EXPECT_NE(listing->body.find("Docs"), std::string::npos);
  auto get = client.request("GET", drive.prefix + "/hello.txt");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "hello");

  // Another token (an old mount's, or a guess) is refused and the connection ends.
  test::DavTestClient stranger("127.0.0.1", drive.port);
  auto foreign = stranger.request("PROPFIND", "/0123456789abcdef0123456789abcdef/", {{"Depth", "1"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 502);
  EXPECT_EQ(foreign->header("connection"), "close");
  EXPECT_TRUE(stranger.peer_closed());

  EXPECT_EQ(mounted_connections(), std::vector<MountedConnection>{*mounted});

  unmount("c1");
  EXPECT_TRUE(mounted_connections().empty());
  EXPECT_EQ(test::read_file(appgroup::drives_path()), "{}");
  EXPECT_TRUE(fake_.ids().empty());  // the drive's domain, then the placeholder
  // The drive's port no longer accepts connections once unmount has returned.
  EXPECT_FALSE(test::DavTestClient("127.0.0.1", drive.port).connected());
}

TEST_F(Mount, NameIsTrimmedIdentifierIsNot) {
  // The name loses its blanks at both ends, including the tab and the no-break space U+00A0. The
  // id is a key into the registry and the domain list, so its spaces must survive unchanged.
  auto mounted = mount_connection(connection(" c 1 ", " \t Work  \u00A0"), "");
  ASSERT_TRUE(mounted) << mounted.error().fmt();
  EXPECT_EQ(mounted->id, " c 1 ");
  EXPECT_EQ(mounted->name, "Work");
  EXPECT_EQ(appgroup::read_drives().at(" c 1 ").name, "Work");
  EXPECT_EQ(fake_.domains().back(), (platform::FileProviderDomain{" c 1 ", "Work", false}));
}

TEST_F(Mount, MountedConnectionAnswersWithoutNewWork) {
  // Putting the domain in place with a location beforehand makes the mount point come from the
  // manager instead of the fallback.
  fake_.put({"c1", "Work", false}, "/fp/Work");
  auto first = mount_connection(connection("c1", "Work"), "");
  ASSERT_TRUE(first) << first.error().fmt();
  EXPECT_EQ(first->mount_point, "/fp/Work");
  // These three values are a snapshot. The second mount must leave them as they are: no call to
  // the manager, no request to the storage and no new URL.
  const auto calls = fake_.calls().size();
  const int provider = provider_calls_;
  const std::string url = url_of("c1");

  // Even under a new name the stored record comes back.
  auto again = mount_connection(connection("c1", "Renamed"), "");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(fake_.calls().size(), calls);
  EXPECT_EQ(provider_calls_, provider);
  EXPECT_EQ(url_of("c1"), url);
}

TEST_F(Mount, FailedProbeLeavesNothingBehind) {
  // The connection is built while the provider still runs, so it holds a real address that stops
  // answering after the reset.
  Connection c = connection("c1", "Work");
  provider_.reset();  // nothing answers there any more
  auto mounted = mount_connection(c, "");
  ASSERT_FALSE(mounted);
  EXPECT_EQ(mounted.error().form, Error::Form::Http) << mounted.error().fmt();
  // The probe comes before any lasting step. The manager was not called, and the registry file was
  // not even created, as opposed to being emptied to "{}".
  EXPECT_TRUE(fake_.calls().empty());
  EXPECT_FALSE(fs::exists(appgroup::drives_path()));
  EXPECT_TRUE(mounted_connections().empty());
}

TEST_F(Mount, ADeletedConnectionIsNotMountedAfterItsTurnCame) {
  const int provider = provider_calls_;
  struct Case {
    const char* what;
    bool retiring;
    bool still_saved;
  } cases[] = {
      {"being deleted", true, true},
      {"deleted while the mount waited", false, false},
  };
  for (const auto& c : cases) {
    if (c.retiring) retire("c1");
    auto mounted = mount_connection(connection("c1", "Work"), "", [&] { return c.still_saved; });
    if (c.retiring) end_retire("c1");
    ASSERT_FALSE(mounted) << c.what;
    EXPECT_EQ(mounted.error().fmt(), "connection not found") << c.what;
    EXPECT_EQ(mounted.error().kind, Error::Kind::NotFound) << c.what;
    // An unchanged count shows that the refusal comes before the probe.
    EXPECT_EQ(provider_calls_, provider) << c.what << ": the provider was asked";
    EXPECT_TRUE(mounted_connections().empty()) << c.what;
  }
  // Once the deletion is over, a connection of that id mounts again.
  EXPECT_TRUE(mount_connection(connection("c1", "Work"), "", [] { return true; }));
}

TEST_F(Mount, RefusedDomainUndoesTheDrive) {
  fake_.set(Op::add, "c1", {Answer::fail, 0ms, "The extension is disabled."});
  std::string published;
  // The entry is gone once the mount has failed, so the URL is read at the moment the domain is
  // being added. This also shows that the drive is published before macOS is told of it; otherwise
  // url_of would return an empty string here.
  fake_.on_call([&](const FakeDomains::Call& call) {
    if (call.op == Op::add && call.id == "c1") published = url_of("c1");
  });
  auto mounted = mount_connection(connection("c1", "Work"), "");
  ASSERT_FALSE(mounted);
  EXPECT_EQ(mounted.error(),
            Error::other("macOS could not add the Finder location: The extension is disabled."));

  const DriveUrl drive = parse_url(published);
  // Undoing covers the server as well as the registry entry: the port seen during the add is
  // closed again.
  EXPECT_FALSE(test::DavTestClient("127.0.0.1", drive.port).connected());
  EXPECT_EQ(test::read_file(appgroup::drives_path()), "{}");
  EXPECT_TRUE(mounted_connections().empty());
  // The placeholder that the job added stays.
  EXPECT_EQ(fake_.ids(), std::vector<std::string>{"vellora-placeholder"});
}

TEST_F(Mount, SilentManagerFailsTheMountWithItsText) {
  finder::Timings t = finder::timings();
  // This is the limit on waiting for a domain to be added. It is lowered from the fixture's 2 s
  // because the test has to sit through it.
  t.change = 200ms;
  set_timings_for_test(t);
  fake_.set(Op::add, "c1", {Answer::never});
  auto mounted = mount_connection(connection("c1", "Work"), "");
  ASSERT_FALSE(mounted);
  EXPECT_EQ(mounted.error().text,
            "macOS could not add the Finder location: timed out waiting for macOS");
}

TEST_F(Mount, MountsRunOneAfterTheOther) {
  // Holding each add open for 100 ms gives mounts that ran side by side time to overlap, which
  // would raise the highest number of concurrent adds above 1.
  fake_.set(Op::add, {Answer::late, 100ms});
  std::vector<std::future<Result<MountedConnection>>> runs;
  for (const char* id : {"a", "b", "c", "a"})
    runs.push_back(std::async(std::launch::async,
                              [this, id] { return mount_connection(connection(id, id), ""); }));
  // get() waits for each run to end. The second "a" must succeed too, since a connection that is
  // already mounted answers with its stored record.
  for (auto& r : runs) ASSERT_TRUE(r.get());
  EXPECT_EQ(fake_.max_concurrent_adds(), 1);
  // The same connection twice: one server, one domain.
  EXPECT_EQ(fake_.count(Op::add, "a"), 1);
  // Four runs, three ids, three drives.
  EXPECT_EQ(mounted_connections().size(), 3u);
  EXPECT_EQ(appgroup::read_drives().size(), 3u);
}

TEST_F(Mount, EveryMountGetsANewToken) {
  ASSERT_TRUE(mount_connection(connection("c1", "Work"), ""));
  const std::string first = url_of("c1");
  unmount("c1");
  ASSERT_TRUE(mount_connection(connection("c1", "Work"), ""));
  const std::string second = url_of("c1");
  EXPECT_NE(parse_url(first).prefix, parse_url(second).prefix);
  // The old address is gone.
  if (parse_url(first).port != parse_url(second).port) {
    // The system may hand the new server the port of the old one. A connection to it would then
    // succeed and prove nothing, so the check is made only when the ports differ.
    EXPECT_FALSE(test::DavTestClient("127.0.0.1", parse_url(first).port).connected());
  }
}

TEST_F(Mount, UnmountKeepsAKeptAliveConnectionServed) {
  ASSERT_TRUE(mount_connection(connection("c1", "Work"), ""));
  const DriveUrl drive = parse_url(url_of("c1"));
  test::DavTestClient client("127.0.0.1", drive.port);
  // A full request before the unmount makes sure that the server has accepted this connection and
  // is serving it.
  ASSERT_TRUE(client.request("OPTIONS", drive.prefix + "/"));

  unmount("c1");
  EXPECT_FALSE(test::DavTestClient("127.0.0.1", drive.port).connected());
  // Unmounting stops new connections, but the one opened before still works with the same token.
  auto still = client.request("GET", drive.prefix + "/hello.txt");
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, 200);
  EXPECT_EQ(still->body, "hello");
}

TEST_F(Mount, PlaceholderGoesWithTheLastDomain) {
  ASSERT_TRUE(mount_connection(connection("c1", "Work"), ""));
  ASSERT_TRUE(mount_connection(connection("c2", "Home"), ""));
  fake_.put({"old", "Old", false});  // a drive of an earlier run
  unmount("c1");
  // The placeholder has to stay while any other domain exists, even one like "old" that this run
  // did not mount. It goes when the last of the others is removed.
  EXPECT_EQ(fake_.ids(), (std::vector<std::string>{"vellora-placeholder", "c2", "old"}));
  unmount("c2");
  EXPECT_EQ(fake_.ids(), (std::vector<std::string>{"vellora-placeholder", "old"}));
  unmount("old");
  EXPECT_TRUE(fake_.ids().empty());
}

TEST_F(Mount, UnmountCleansUpADriveThatIsNotMounted) {
  fake_.put({"vellora-placeholder", "Vellora", true});
  fake_.put({"gone", "Gone", false});
  // The registry entry and the domain are planted by hand, with no server or mount behind them.
  // unmount must therefore clean up by id and not depend on a record of the mount.
  ASSERT_TRUE(appgroup::put_drive("gone", {"Gone", "http://127.0.0.1:9/x/"}));
  unmount("gone");
  EXPECT_TRUE(fake_.ids().empty());
  EXPECT_EQ(test::read_file(appgroup::drives_path()), "{}");
}

TEST_F(Mount, UnmountReturnsWhenTheManagerIsSilent) {
  finder::Timings t = finder::timings();
  t.change = t.list = 200ms;
  set_timings_for_test(t);
  // The mount is made before the manager falls silent, so it gets normal answers and only the
  // unmount meets the timeouts.
  ASSERT_TRUE(mount_connection(connection("c1", "Work"), ""));
  const DriveUrl drive = parse_url(url_of("c1"));
  fake_.set(Op::remove, {Answer::never});
  fake_.set(Op::get_domains, {Answer::never});
  // The removal of the domain times out, yet the record, the registry entry and the server must go
  // all the same.
  unmount("c1");
  EXPECT_TRUE(mounted_connections().empty());
  EXPECT_EQ(test::read_file(appgroup::drives_path()), "{}");
  EXPECT_FALSE(test::DavTestClient("127.0.0.1", drive.port).connected());
  EXPECT_EQ(fake_.count(Op::remove, "vellora-placeholder"), 0);  // no list: it stays
}

TEST_F(Mount, UnmountForgetsEveryLocation) {
  fake_.put({"c1", "Work", false}, "/fp/Work");
  fake_.put({"c2", "Home", false}, "/fp/Home");
  ASSERT_TRUE(mount_connection(connection("c1", "Work"), ""));
  ASSERT_TRUE(mount_connection(connection("c2", "Home"), ""));
  // The new location is not seen at once: mounted_connections() takes the mount point from the
  // cache, which still holds /fp/Work.
  fake_.set_root("c1", "/moved/Work");
  EXPECT_EQ(mounted_connections().size(), 2u);
  for (const auto& m : mounted_connections())
    if (m.id == "c1") {
      EXPECT_EQ(m.mount_point, "/fp/Work");  // remembered
    }
  // Unmounting one drive clears the cached locations of the others too, so c1 is looked up again
  // and shows /moved/Work.
  unmount("c2");
  auto left = mounted_connections();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].mount_point, "/moved/Work");
}

TEST_F(Mount, UnmountAllLeavesTheDomains) {
  ASSERT_TRUE(mount_connection(connection("c1", "Work"), ""));
  ASSERT_TRUE(mount_connection(connection("c2", "Home"), ""));
  const DriveUrl one = parse_url(url_of("c1"));
  const DriveUrl two = parse_url(url_of("c2"));
  unmount_all();
  EXPECT_TRUE(mounted_connections().empty());
  EXPECT_EQ(test::read_file(appgroup::drives_path()), "{}");
  // Unlike unmount, unmount_all ends the servers and empties the registry but leaves the domains
  // and the placeholder with macOS. The remove count of zero below shows that it does not even
  // ask.
  EXPECT_EQ(fake_.ids(), (std::vector<std::string>{"vellora-placeholder", "c1", "c2"}));
  EXPECT_FALSE(test::DavTestClient("127.0.0.1", one.port).connected());
  EXPECT_FALSE(test::DavTestClient("127.0.0.1", two.port).connected());
  EXPECT_EQ(fake_.count(Op::remove), 0);
}

TEST_F(Mount, ADriveWhoseDomainWentIsTakenDownAndThePageIsTold) {
  std::atomic<int> told{0};
  // The listener refers to a local variable, so it has to be taken off again before the test
  // returns.
  set_drives_changed_listener([&] { ++told; });
  ASSERT_TRUE(mount_connection(connection("c1", "Work"), ""));
  ASSERT_TRUE(mount_connection(connection("c2", "Home"), ""));
  const DriveUrl one = parse_url(url_of("c1"));
  // The host removes the domain of a drive unmounted from outside.
  auto remove_behind = [&](const std::string& id) {
    std::promise<void> done;
    // This goes straight to the fake, past unmount, so the mount code knows nothing of it. Waiting
    // for the callback makes sure that the domain is gone before the next list is taken.
    fake_.remove_domain({id, "", false}, [&](std::optional<std::string>) { done.set_value(); });
    done.get_future().wait();
  };
  remove_behind("c1");
  // Lost drives are found by comparing the mounted ones with the manager's list. The ids taken
  // down are returned, and the listener is told once.
  EXPECT_EQ(drop_lost_drives(), std::vector<std::string>{"c1"});
  EXPECT_EQ(mounted_ids(), std::vector<std::string>{"c2"});
  EXPECT_EQ(url_of("c1"), "");
  EXPECT_FALSE(test::DavTestClient("127.0.0.1", one.port).connected());
  EXPECT_EQ(told.load(), 1);
  // Nothing lost: nothing done, nobody told.
  EXPECT_TRUE(drop_lost_drives().empty());
  EXPECT_EQ(told.load(), 1);

  // No list in time says nothing about the drives: they stay.
  finder::Timings t = finder::timings();
  t.list = 200ms;
  set_timings_for_test(t);
  // c2's domain really is gone here, so a list would have had the drive taken down. It stays
  // because a missing answer must not be read as an empty list.
  remove_behind("c2");
  fake_.set(Op::get_domains, {Answer::never});
  EXPECT_TRUE(drop_lost_drives().empty());
  EXPECT_EQ(mounted_ids(), std::vector<std::string>{"c2"});
  set_drives_changed_listener(nullptr);
}

TEST_F(Mount, WorkingSetIsSignalledWhileMounted) {
  finder::Timings t = finder::timings();
  // The interval is set before mounting so that the drive's periodic signal runs at 20 ms. Three
  // signals show that it repeats.
  t.refresh = 20ms;
  set_timings_for_test(t);
  ASSERT_TRUE(mount_connection(connection("c1", "Work"), ""));
  ASSERT_TRUE(eventually([&] { return fake_.count(Op::signal, "c1") >= 3; }));
  unmount("c1");
  const int after = fake_.count(Op::signal, "c1");
  // At 20 ms a signaller that was still running would send about ten more in this time, well past
  // the one allowed below.
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(fake_.count(Op::signal, "c1"), after + 1);  // one may have been on its way
}

TEST_F(Mount, ChangeSignalOnlyForMountedDrives) {
  // Nothing is mounted yet, so this call must be dropped and not kept for later. The count of
  // exactly one at the end would be two if it were delivered after the mount.
  signal_changed("c1");
  ASSERT_TRUE(mount_connection(connection("c1", "Work"), ""));
  EXPECT_EQ(fake_.count(Op::signal, "c1"), 0);  // the periodic one waits 45 s
  signal_changed("c1");
  EXPECT_TRUE(eventually([&] { return fake_.count(Op::signal, "c1") == 1; }));
}

}  // namespace
}  // namespace vellora::mount
