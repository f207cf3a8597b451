// The extension's WebDAV client against a real WebDAV server (the server
// library over a local folder, on loopback in this process): finding the
// drive through drives.json, a server that moved, a stale token, the quit
// marker, starting the application, and the requests themselves.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "davserver/server.h"
#include "src/appgroup/folder.h"
#include "extension/dav.h"
#include "extension/launch.h"
#include "platform/memory.h"
#include "support/dav_test_fs.h"
#include "support/temp_env.h"
#include "support/trim_requests.h"

namespace vellora::ext {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// publish() writes the drive under this key and client() builds the Dav with it, so both sides
// must use the same value for the entry to be found.
constexpr const char* kDomain = "c0ffee";

// A running server and what it was asked.
class Peer {
 public:
  // Only stores the folder; url() and port() dereference server_, so start() has to come first.
  // The hook lets a test fail or delay single file system operations.
  explicit Peer(fs::path root, test::LocalDirFs::Hook hook = {})
      : fs_(std::make_shared<test::LocalDirFs>(std::move(root), std::move(hook))) {}

  // Port 0 lets the system pick a free port; a test passes a number to reuse an earlier server's
  // port. ASSERT_TRUE returns from the enclosing function, hence the void result.
  void start(const std::string& prefix, std::uint16_t port = 0) {
    dav::ServerOptions opts;
    opts.path_prefix = prefix;
    opts.port = port;
    // The callback holds this and can run while the test thread reads the results, so the counters
    // and the log share mutex_.
    opts.on_event = [this](const dav::ServerEvent& e) {
      if (e.kind != dav::ServerEvent::Kind::request) return;
      std::lock_guard lock(mutex_);
      ++counts_[e.method];
      // One line per request in the order reported, such as "PROPFIND /tok1/ 502".
      log_.push_back(e.method + " " + e.path + " " + std::to_string(e.status));
    };
    auto s = dav::Server::start(fs_, opts);
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
  }
  // Harmless when repeated or when nothing was started. Afterwards server_ is null, so a test that
  // still needs the address or port copies it first.
  void shutdown() {
    if (server_) server_->shutdown();
    server_.reset();
  }
  int count(const std::string& method) {
    std::lock_guard lock(mutex_);
    // A method that was never requested yields 0, because operator[] inserts it; that is also why
    // this function cannot be const.
    return counts_[method];
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::string url() const { return server_->url(); }
  std::uint16_t port() const { return server_->port(); }
  // Members are destroyed in reverse order, so the mutex, counts and log would go before server_.
  // Stopping the server here keeps its callback from touching them after that.
  ~Peer() { shutdown(); }

 private:
  std::shared_ptr<test::LocalDirFs> fs_;
  std::unique_ptr<dav::Server> server_;
  std::mutex mutex_;
  std::map<std::string, int> counts_;
  std::vector<std::string> log_;
};

class DavClient : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(group());
  }

  // Lies under the temporary HOME set by home_env, so the tests never touch the user's real
  // folder.
  fs::path group() const { return home.path() / "Library" / "Group Containers" / "K3M9QX7T2R.net.vellora"; }

  void publish(const std::string& url) {
    // Written whole through a rename, as the application does.
    test::write_file(group() / "drives.tmp",
                     R"({")" + std::string(kDomain) + R"(": {"name": "Drive", "url": ")" + url + R"("}})");
    // The rename swaps the complete file in at once, so a client that is polling sees the old list
    // or the new one, never half of one.
    fs::rename(group() / "drives.tmp", group() / "drives.json");
  }
  void quit_marker() { test::write_file(group() / "quit", "quit by user\n"); }

  // Without a launcher of its own, a test gets one that only counts and starts nothing. Changes to
  // timings must be made before this call. The default launcher holds this, so the client must not
  // outlive the fixture.
  std::unique_ptr<Dav> client(Dav::Launcher launch = {}) {
    if (!launch) launch = [this] { ++launches; };
    return std::make_unique<Dav>(kDomain, timings, std::move(launch));
  }

  // What the extension's own temporary folder holds.
  std::vector<std::string> tmp_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code given, a folder that does not exist yields the end iterator instead of
    // an exception, and the result is simply empty.
    for (const auto& e : fs::directory_iterator(tmp.path() / "vellora-files-tmp", ec))
      out.push_back(e.path().filename());
    return out;
  }

  test::TempDir root;  // the served folder
  test::TempDir home;
  // Must stay below home, whose path it is built from; tmp_env depends on tmp in the same way.
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::TempDir tmp;
  test::ScopedEnv tmp_env{"TMPDIR", tmp.path().string()};
  // Few, closely spaced polls let the tests that expect no server finish quickly; tests that need
  // other limits overwrite single fields.
  DavTimings timings{milliseconds(2000), milliseconds(10000), milliseconds(10000), milliseconds(20), 5};
  // Atomic because the launcher can run on another thread while the test waits for the count to
  // change.
  std::atomic<int> launches{0};
};

// Keeps the listing's order, so tests can also check that the folder itself comes before its
// children.
std::vector<std::string> paths_of(const std::vector<DavEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path);
  return out;
}

// ---- discovery ------------------------------------------------------------------

TEST_F(DavClient, FirstRequestFindsThePublishedServerOnce) {
  test::write_file(root.path() / "a.txt", "hello");
  Peer peer(root.path());
  peer.start("/tok1");
  publish(peer.url());

  auto dav = client();
  auto listed = dav->list("/", 1);
  ASSERT_TRUE(listed) << describe(listed.error());
  EXPECT_EQ(paths_of(*listed), (std::vector<std::string>{"/", "/a.txt"}));
  EXPECT_EQ(dav->cached_base(), peer.url());
  ASSERT_TRUE(dav->list("/a.txt", 0));
  EXPECT_EQ(peer.count("OPTIONS"), 1);  // the cached address costs nothing further
  EXPECT_EQ(peer.count("PROPFIND"), 2);
  EXPECT_EQ(launches, 0);
}

TEST_F(DavClient, RequestsStartedTogetherShareOneResolution) {
  Peer peer(root.path());
  peer.start("/tok1");
  publish(peer.url());
  auto dav = client();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (dav->list("/", 1)) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  // Holds however the threads interleave: early ones wait for the same look-up and late ones find
  // its cached result.
  EXPECT_EQ(peer.count("OPTIONS"), 1);
}

TEST_F(DavClient, ServerRestartedOnAnotherPortIsFoundAgainWithOneRepeat) {
  test::write_file(root.path() / "a.txt", "hello");
  Peer first(root.path());
  first.start("/tok1");
  publish(first.url());
  auto dav = client();
  ASSERT_TRUE(dav->list("/", 1));
  // Copied now because url() cannot be called once the server is shut down.
  const std::string old_url = first.url();
  first.shutdown();

  Peer second(root.path());
  second.start("/tok2");
  // The prefixes differ, so the addresses do too, even if the system hands out the same port
  // again.
  ASSERT_NE(second.url(), old_url);
  publish(second.url());

  auto listed = dav->list("/", 1);
  ASSERT_TRUE(listed) << describe(listed.error());
  EXPECT_EQ(paths_of(*listed), (std::vector<std::string>{"/", "/a.txt"}));
  EXPECT_EQ(dav->cached_base(), second.url());
  EXPECT_EQ(second.count("OPTIONS"), 1);
  // The first attempt went to the address that is gone; only the repeat reached this server.
  EXPECT_EQ(second.count("PROPFIND"), 1);
  EXPECT_EQ(launches, 0);
}

TEST_F(DavClient, StaleTokenAnswered502IsFoundAgain) {
  Peer first(root.path());
  first.start("/tok1");
  publish(first.url());
  auto dav = client();
  ASSERT_TRUE(dav->list("/", 1));
  const std::uint16_t port = first.port();
  first.shutdown();

  // The application mounted the drive again on the same port with a new token:
  // the old address answers 502 to everything, OPTIONS included.
  Peer second(root.path());
  // Reusing the port makes the old address reach a live server that does not know its prefix, so
  // the failure is a status and not a refused connection.
  second.start("/tok2", port);
  publish(second.url());

  auto listed = dav->list("/", 1);
  ASSERT_TRUE(listed) << describe(listed.error());
  EXPECT_EQ(dav->cached_base(), second.url());
  auto log = second.log();
  // Four requests in order: the listing fails, the cached address is checked and rejected, the
  // published one is checked and accepted, and the listing is repeated there. ASSERT because the
  // lines below index the log.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], "PROPFIND /tok1/ 502");
  EXPECT_EQ(log[1], "OPTIONS /tok1/ 502");
  EXPECT_EQ(log[2], "OPTIONS /tok2/ 200");
  EXPECT_EQ(log[3], "PROPFIND /tok2/ 207");
}

TEST_F(DavClient, NotFoundOrBadGatewayFromALiveServerIsNotRepeated) {
  fs::create_directories(root.path() / "flaky");
  // Only reading /flaky fails. OPTIONS still succeeds, which tells this 502 apart from the one a
  // stale token gets.
  Peer peer(root.path(), [](std::string_view op, const std::string& path) -> std::optional<dav::FsError> {
    if (op == "read_dir" && path == "/flaky") return dav::FsError::bad_gateway;
    return std::nullopt;
  });
  peer.start("/tok1");
  publish(peer.url());
  auto dav = client();

  auto missing = dav->list("/no/such", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Error::not_found());
  EXPECT_EQ(peer.count("OPTIONS"), 2);  // the discovery and the one check that the server lives
  EXPECT_EQ(peer.count("PROPFIND"), 1);

  auto flaky = dav->list("/flaky", 1);
  ASSERT_FALSE(flaky);
  EXPECT_EQ(flaky.error(), Error::status(502));
  // One more check on top of the two before. It succeeds, so the 502 is handed to the caller and
  // the listing is not sent again: PROPFIND goes from 1 to 2.
  EXPECT_EQ(peer.count("OPTIONS"), 3);
  EXPECT_EQ(peer.count("PROPFIND"), 2);
  EXPECT_EQ(dav->cached_base(), peer.url());
  EXPECT_EQ(launches, 0);
}

TEST_F(DavClient, QuitMarkerMeansUnreachableWithoutStartingTheApplication) {
  Peer peer(root.path());
  peer.start("/tok1");
  const std::string url = peer.url();
  peer.shutdown();
  publish(url);  // an entry that outlived its server
  quit_marker();

  auto dav = client();
  auto listed = dav->list("/", 1);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), Error::unreachable());
  // The published address no longer answers, which would otherwise lead to a launch; the marker
  // alone prevents it.
  EXPECT_EQ(launches, 0);
}

TEST_F(DavClient, NoServerStartsTheApplicationAndPollsThenGivesUp) {
  // Neither a drive list nor a quit marker exists here, so starting the application is the only
  // way left.
  auto dav = client();
  auto listed = dav->list("/", 1);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), Error::unreachable());
  // One launch for the whole wait, not one per poll.
  EXPECT_EQ(launches, 1);
  // The next request resolves anew.
  ASSERT_FALSE(dav->list("/", 1));
  // The failure is not remembered: a second request launches and polls again.
  EXPECT_EQ(launches, 2);
}

TEST_F(DavClient, DriveListNamingAnotherHostIsNotFollowed) {
  Peer peer(root.path());
  peer.start("/tok1");
  // The same server, but not under a loopback address.
  publish("http://localhost:" + std::to_string(peer.port()) + "/tok1/");
  // With the marker set, the look-up ends after rejecting the entry instead of launching and
  // polling.
  quit_marker();
  auto dav = client();
  EXPECT_EQ(dav->list("/", 1).error(), Error::unreachable());
  // The server is running and would have answered, so an empty log proves that not even an OPTIONS
  // was sent.
  EXPECT_TRUE(peer.log().empty());
}

TEST_F(DavClient, RelaunchedApplicationIsPickedUpByThePolling) {
  Peer peer(root.path());
  // Started before the script is written, because the script has the address built in.
  peer.start("/tok9");
  // A stand-in for the installed application: it records how it was started
  // and publishes the drive, as the real one does after mounting it again.
  const fs::path record = home.path() / "launched.txt";
  const fs::path stub = home.path() / "vellora";
  // The script records its arguments one per line, then writes the drive list and renames it into
  // place. Recording comes first, so the record is complete by the time the client can find the
  // drive.
  test::write_file(stub, "#!/bin/sh\n"
                         "printf '%s\\n' \"$@\" > '" + record.string() + "'\n"
                         "printf '%s' '{\"" + std::string(kDomain) + "\": {\"name\": \"Drive\", \"url\": \"" +
                             peer.url() + "\"}}' > '" + (group() / "drives.tmp").string() + "'\n"
                         "mv '" + (group() / "drives.tmp").string() + "' '" +
                             (group() / "drives.json").string() + "'\n");
  fs::permissions(stub, fs::perms::owner_all);

  // The script runs as a separate process, so the client gets far more polls than the default 5;
  // it stops as soon as the drive appears.
  timings.poll_count = 500;
  auto dav = client([&] {
    ++launches;
    launch_detached(stub, {"--login"});
  });
  auto listed = dav->list("/", 1);
  ASSERT_TRUE(listed) << describe(listed.error());
  EXPECT_EQ(launches, 1);
  EXPECT_EQ(test::read_file(record), "--login\n");
  EXPECT_EQ(dav->cached_base(), peer.url());
}

TEST_F(DavClient, StoppedCallerLeavesTheWaitForTheServer) {
  // With an hour between polls, the caller can only return in time if the stop request wakes it
  // from the wait.
  timings.poll_interval = hours(1);
  auto dav = client();
  std::stop_source stop;
  // Empty until list() returns, which separates "never finished" from a returned error. It is read
  // only after join(), so it needs no lock.
  std::optional<Result<std::vector<DavEntry>>> outcome;
  std::thread caller([&] { outcome = dav->list("/", 1, stop.get_token()); });
  while (launches == 0) std::this_thread::sleep_for(milliseconds(5));
  // The loop above has seen the launch, so the look-up is already under way when the stop arrives.
  stop.request_stop();
  caller.join();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error(), Error::cancelled());
  // Destroying the client stops its own resolution too.
  dav.reset();
}

TEST_F(DavClient, TimingOutBeforeAndAfterTheRepeatIsUnreachable) {
  fs::create_directories(root.path() / "slow");
  // The listing of /slow is held until the test ends, so the client's
  // time-out decides, never the load on the machine.
  std::promise<void> release;
  // Shared, because the hook must be copyable and may wait more than once: the first request and
  // its repeat both list /slow.
  std::shared_future<void> released = release.get_future().share();
  Peer peer(root.path(), [released](std::string_view op, const std::string& path) -> std::optional<dav::FsError> {
    // The limit keeps the server from hanging forever should the release never come.
    if (op == "read_dir" && path == "/slow") released.wait_for(seconds(60));
    return std::nullopt;
  });
  // Declared after peer and so destroyed before it: the held listings are let go before the server
  // shuts down, also when an ASSERT leaves the test early.
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  } release_at_end{release};
  peer.start("/tok1");
  publish(peer.url());
  // Far shorter than the time the listing is held, so both attempts time out, while OPTIONS never
  // reaches the hook's wait.
  timings.request_timeout = milliseconds(300);
  auto dav = client();
  auto listed = dav->list("/slow", 1);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), Error::unreachable());
  EXPECT_EQ(peer.count("OPTIONS"), 2);  // discovery, then the new look-up that found it again
  EXPECT_EQ(launches, 0);
}

// ---- requests --------------------------------------------------------------------

class DavRequests : public DavClient {
 protected:
  // The base class creates the group folder that publish() writes to, so it runs first. The server
  // comes next, since its address is what gets published.
  void SetUp() override {
    DavClient::SetUp();
    peer.start("/0123456789abcdef0123456789abcdef");
    publish(peer.url());
    dav = client();
  }
  // Declared before dav, so the client is destroyed while its server still exists.
  Peer peer{root.path()};
  std::unique_ptr<Dav> dav;
};

TEST_F(DavRequests, UploadListDownload) {
  const fs::path local = home.path() / "local.bin";
  std::string content(3 * 1024 * 1024 + 7, '\0');  // large enough for 100-continue
  // The bytes run through all 256 values before repeating (index 37 gives 259, stored as 3), so
  // lost or swapped pieces are likely to show in the comparison.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  test::write_file(local, content);

  ASSERT_TRUE(dav->send("MKCOL", "/docs"));
  ASSERT_TRUE(dav->upload("/docs/data.bin", local));
  // No local file means an empty one is created on the server.
  ASSERT_TRUE(dav->upload("/docs/empty.txt", std::nullopt));
  EXPECT_EQ(test::read_file(root.path() / "docs" / "data.bin"), content);
  EXPECT_TRUE(fs::exists(root.path() / "docs" / "empty.txt"));
  EXPECT_EQ(fs::file_size(root.path() / "docs" / "empty.txt"), 0u);

  auto listed = dav->list("/docs", 1);
  ASSERT_TRUE(listed) << describe(listed.error());
  // The listing also holds /docs itself; leaving it out turns three entries into two.
  auto children = direct_children("/docs", *listed);
  ASSERT_EQ(children.size(), 2u);
  // Looked up by path so the order of the children does not matter. A missing path gives a default
  // entry and a failed check, not a crash.
  std::map<std::string, DavEntry> by_path;
  for (auto& c : children) by_path[c.path] = c;
  EXPECT_EQ(by_path["/docs/data.bin"].size, static_cast<std::int64_t>(content.size()));
  EXPECT_FALSE(by_path["/docs/data.bin"].is_dir);
  EXPECT_TRUE(by_path["/docs/data.bin"].modified);
  EXPECT_TRUE(by_path["/docs/data.bin"].etag);
  EXPECT_EQ((*listed)[0].path, "/docs");
  EXPECT_TRUE((*listed)[0].is_dir);

  auto got = dav->download("/docs/data.bin");
  ASSERT_TRUE(got) << describe(got.error());
  // In the host's own folder, which it clears at its start.
  EXPECT_EQ(got->parent_path(), tmp.path() / "vellora-files-tmp");
  EXPECT_EQ(test::file_mode(got->parent_path()), 0700u);
  EXPECT_EQ(got->filename().string().size(), 36u);
  EXPECT_EQ(test::read_file(*got), content);
  EXPECT_EQ(test::file_mode(*got), 0600u);
}

// Freed heap goes back after a listing of thousands of entries; a small
// listing asks for nothing.
TEST_F(DavRequests, ALargeListingAsksForATrimAndASmallOneDoesNot) {
  // Created before the listings so that it sees their requests; the count adds up over the test.
  test::TrimRequests trims;
  fs::create_directories(root.path() / "small");
  fs::create_directories(root.path() / "large");
  for (int i = 0; i < 3; ++i) test::write_file(root.path() / "small" / std::to_string(i), "x");
  for (std::size_t i = 0; i < platform::kLargeListing; ++i)
    test::write_file(root.path() / "large" / std::to_string(i), "x");

  ASSERT_TRUE(dav->list("/small", 1));
  EXPECT_EQ(trims.count(), 0);
  auto listed = dav->list("/large", 1);
  ASSERT_TRUE(listed) << describe(listed.error());
  // The extra entry is the folder itself.
  EXPECT_EQ(listed->size(), platform::kLargeListing + 1);
  EXPECT_EQ(trims.count(), 1);
}

TEST_F(DavRequests, FailedDownloadLeavesNoFileBehind) {
  auto got = dav->download("/missing.txt");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Error::not_found());
  // Also true if the temporary folder was never created, since tmp_files() then returns nothing.
  EXPECT_EQ(tmp_files(), std::vector<std::string>{});
}

TEST_F(DavRequests, NamesThatNeedEscapingRoundTrip) {
  // Each name breaks a URL if sent raw: "q?x" would end the path at "/q", and "100%" has no digits
  // after its percent sign. The accented name is UTF-8.
  const std::vector<std::string> names = {"a b.txt", "q?x", "h#sh", "semi;colon", "100%",
                                          "caf\xC3\xA9", "plus+and&amp", "quote\"s", "x@y:z"};
  for (const auto& n : names) ASSERT_TRUE(dav->upload("/" + n, std::nullopt)) << n;
  auto listed = dav->list("/", 1);
  ASSERT_TRUE(listed);
  auto children = paths_of(direct_children("/", *listed));
  for (const auto& n : names) {
    EXPECT_NE(std::find(children.begin(), children.end(), "/" + n), children.end()) << n;
    // Checked on disk as well, because a wrong name that is escaped and unescaped the same way
    // would still look right in the listing.
    EXPECT_TRUE(fs::exists(root.path() / n)) << n;
  }
}

TEST_F(DavRequests, MoveReplacesAnExistingTargetOnlyWhenAsked) {
  test::write_file(root.path() / "a.txt", "A");
  test::write_file(root.path() / "b.txt", "B");
  // Without the replace argument an existing target is refused with 412, and both files must keep
  // their content.
  auto refused = dav->move("/a.txt", "/b.txt");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::status(412));
  EXPECT_EQ(test::read_file(root.path() / "b.txt"), "B");
  EXPECT_EQ(test::read_file(root.path() / "a.txt"), "A");

  fs::create_directories(root.path() / "dir" / "sub");
  test::write_file(root.path() / "dir" / "sub" / "f", "F");
  // The space in the new name shows that the target is escaped too, not just the source.
  ASSERT_TRUE(dav->move("/dir", "/moved dir"));
  EXPECT_EQ(test::read_file(root.path() / "moved dir" / "sub" / "f"), "F");
  ASSERT_TRUE(dav->move("/a.txt", "/moved dir/a.txt"));
  EXPECT_EQ(test::read_file(root.path() / "moved dir" / "a.txt"), "A");

  EXPECT_EQ(dav->move("/nothing", "/x").error(), Error::not_found());
  EXPECT_EQ(dav->move("/b.txt", "/a/..").error(), Error::status(400));
  // The four are the refused move, the folder, a.txt and the missing source.
  EXPECT_EQ(peer.count("MOVE"), 4);  // the last one was never sent

  // Asked to replace: the file there is replaced (Overwrite: T).
  test::write_file(root.path() / "c.txt", "C");
  ASSERT_TRUE(dav->move("/c.txt", "/b.txt", {}, true));
  EXPECT_EQ(test::read_file(root.path() / "b.txt"), "C");
  EXPECT_FALSE(fs::exists(root.path() / "c.txt"));
  EXPECT_EQ(peer.count("MOVE"), 5);
}

TEST_F(DavRequests, FolderRequestsAndStatuses) {
  ASSERT_TRUE(dav->send("MKCOL", "/f"));
  // MKCOL on an existing folder is an error the caller gets to see, not a silent success.
  auto again = dav->send("MKCOL", "/f");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), Error::status(405));
  test::write_file(root.path() / "f" / "x", "x");
  ASSERT_TRUE(dav->send("DELETE", "/f/x"));
  ASSERT_TRUE(dav->send("DELETE", "/f"));
  EXPECT_FALSE(fs::exists(root.path() / "f"));
  // A missing path is reported as not_found(), while other refusals, like the 405 above, keep
  // their status.
  EXPECT_EQ(dav->send("DELETE", "/f").error(), Error::not_found());
  // A depth-0 listing of a file is its one entry.
  test::write_file(root.path() / "one", "12345");
  auto one = dav->list("/one", 0);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].path, "/one");
  EXPECT_EQ((*one)[0].size, 5);
}

}  // namespace
}  // namespace vellora::ext
