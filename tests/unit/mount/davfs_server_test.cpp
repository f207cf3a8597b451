// A drive's local server over sockets: the served filesystem on a fake
// storage behind the WebDAV server library, with its request log lines.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "src/mount/dav_server.h"
#include "src/mount/davfs_file.h"
#include "src/mount/workers.h"
#include "tests/support/dav_test_fs.h"
#include "unit/mount/davfs_fake.h"

namespace vellora::mount {
namespace {

using test::DavTestClient;
using Headers = std::map<std::string, std::string>;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
// Waits here only keep a broken server from hanging the test.
constexpr auto kPatience = std::chrono::seconds(30);

// The log lines the server writes, collected in memory.
class LogLines {
 public:
  void add(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Waits for a line that begins with prefix; the line, or empty.
  std::string wait_for(const std::string& prefix) {
    std::unique_lock lock(mutex_);
    std::string found;
    cv_.wait_for(lock, kPatience, [&] {
      for (const auto& l : lines_)
        if (l.starts_with(prefix)) {
          found = l;
          return true;
        }
      return false;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class DriveServerTest : public test::DavfsTest {
 protected:
  void SetUp() override {
    auto started = DriveServer::start(fs, kToken, [this](std::string_view l) { log.add(l); });
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
  }
  void TearDown() override {
    if (server) server->shutdown();
  }
  std::string path(const std::string& rest) { return std::string("/") + kToken + rest; }

  LogLines log;
  std::unique_ptr<DriveServer> server;
};

TEST_F(DriveServerTest, DriveUrlAnswersOptionsAndLogsTheExchange) {
  EXPECT_EQ(server->url(), "http://127.0.0.1:" + std::to_string(server->port()) + "/" + kToken + "/");
  std::string peer;
  {
    DavTestClient c("127.0.0.1", server->port());
    ASSERT_TRUE(c.connected());
    peer = c.local_address();
    auto r = c.request("OPTIONS", path("/"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->header("dav"));
    EXPECT_EQ(r->header("content-length"), "0");
    auto q = c.request("PROPFIND", path("/Docs/a.txt?secret=1"), {{"Depth", "0"}});
    ASSERT_TRUE(q);
    EXPECT_EQ(q->status, 404);
  }
  EXPECT_EQ(log.wait_for("close "), "close " + peer + " Ok(())");
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "accept " + peer);
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(OPTIONS /<token>/ -> 200 OK in [0-9.]+(s|ms|µs|ns))")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2],
                               std::regex(R"(PROPFIND /<token>/Docs/a.txt -> 404 Not Found in .+)")))
      << lines[2];
}

TEST_F(DriveServerTest, ForeignTokenIs502AndEndsTheConnection) {
  DavTestClient c("127.0.0.1", server->port());
  auto r = c.request("PROPFIND", "/ffffffffffffffffffffffffffffffff/", {{"Depth", "0"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_EQ(r->header("content-length"), "0");
  EXPECT_TRUE(c.peer_closed());
  EXPECT_NE(log.wait_for("PROPFIND /ffff"), "");
}

TEST_F(DriveServerTest, PutGetAndRangesThroughTheProvider) {
  DavTestClient c("127.0.0.1", server->port());
  ASSERT_EQ(c.request("MKCOL", path("/docs"))->status, 201);
  ASSERT_EQ(c.request("PUT", path("/docs/a.txt"), {}, std::string("hello world"))->status, 201);
  EXPECT_EQ(fake.node("/docs/a.txt")->content, "hello world");
  auto g = c.request("GET", path("/docs/a.txt"));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->status, 200);
  EXPECT_EQ(g->body, "hello world");
  EXPECT_TRUE(g->header("etag"));
  auto part = c.request("GET", path("/docs/a.txt"), {{"Range", "bytes=6-"}});
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "world");
  ASSERT_EQ(c.request("PUT", path("/docs/a.txt"), {{"Content-Range", "bytes 0-4/11"}},
                      std::string("HELLO"))->status, 204);
  EXPECT_EQ(fake.node("/docs/a.txt")->content, "HELLO world");
}

// A making that must not replace a file (If-None-Match: *) is checked
// against the provider, not a listing of a moment ago: a file another client
// made since stays whole.
TEST_F(DriveServerTest, AConditionalPutLooksAtTheProviderNotAListingOfAMomentAgo) {
  fake.add_dir("/docs");
  DavTestClient c("127.0.0.1", server->port());
  for (bool stats : {false, true}) {
    SCOPED_TRACE(stats ? "a provider that describes one item" : "a provider that only lists");
    fake.shared()->stats_items = stats;
    const std::string name = stats ? "/docs/b.txt" : "/docs/a.txt";
    ASSERT_EQ(c.request("PROPFIND", path("/docs"), {{"Depth", "1"}})->status, 207);
    fake.add_file(name, "theirs");
    EXPECT_EQ(c.request("PUT", path(name), {{"If-None-Match", "*"}}, std::string("ours"))->status, 412);
    EXPECT_EQ(fake.node(name)->content, "theirs");
  }
  EXPECT_EQ(c.request("PUT", path("/docs/c.txt"), {{"If-None-Match", "*"}}, std::string("ours"))->status, 201);
  EXPECT_EQ(fake.node("/docs/c.txt")->content, "ours");
}

// A provider that only lists and refuses a making over a file by itself:
// a making trusts the listing at hand when it shows nothing there (no
// listing of the folder anew for each new file), the provider refuses a
// file made since, and a file the listing shows is looked at anew.
TEST_F(DriveServerTest, AMakingWhereTheProviderRefusesItselfListsNoFolderAnew) {
  fake.add_dir("/docs");
  fake.add_file("/docs/gone.txt", "theirs");
  fake.shared()->refuses_existing = true;
  DavTestClient c("127.0.0.1", server->port());
  ASSERT_EQ(c.request("PROPFIND", path("/docs"), {{"Depth", "1"}})->status, 207);
  fake.take_calls();
  auto listings = [&] {
    auto calls = fake.take_calls();
    return std::count_if(calls.begin(), calls.end(), [](const std::string& call) { return call.starts_with("list "); });
  };
  EXPECT_EQ(c.request("PUT", path("/docs/new.txt"), {{"If-None-Match", "*"}}, std::string("ours"))->status, 201);
  EXPECT_EQ(fake.node("/docs/new.txt")->content, "ours");
  EXPECT_EQ(listings(), 0);
  // Made by another client after the listing: the provider refuses.
  fake.add_file("/docs/theirs.txt", "theirs");
  EXPECT_EQ(c.request("PUT", path("/docs/theirs.txt"), {{"If-None-Match", "*"}}, std::string("ours"))->status, 412);
  EXPECT_EQ(fake.node("/docs/theirs.txt")->content, "theirs");
  // Removed by another client after the listing: looked at anew, and made.
  {
    std::lock_guard lock(fake.shared()->mutex);
    fake.shared()->tree.erase("/docs/gone.txt");
  }
  EXPECT_EQ(c.request("PUT", path("/docs/gone.txt"), {{"If-None-Match", "*"}}, std::string("ours"))->status, 201);
  EXPECT_EQ(fake.node("/docs/gone.txt")->content, "ours");
}

// The condition goes down to the provider: a file another client makes
// between the server's look and the provider's write (here as the upload
// begins) stays whole, the PUT answers 412, and a free name is made as a
// making only.
TEST_F(DriveServerTest, AMakingOnlyPutIsRefusedByTheProviderWhenTheNameWasTakenMeanwhile) {
  fake.add_dir("/docs");
  struct Case {
    const char* name;
    bool streamed;
    bool made_meanwhile;
    int status;
  } cases[] = {
      {"taken during a whole upload", false, true, 412},
      {"taken during a streamed upload", true, true, 412},
      {"free, whole", false, false, 201},
      {"free, streamed", true, false, 201},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "/docs/f" + std::to_string(n++) + ".bin";
    fake.shared()->streams_uploads = c.streamed;
    fake.shared()->upload_hook = [&](std::stop_token) -> std::optional<Error> {
      if (c.made_meanwhile) fake.add_file(name, "theirs");
      return std::nullopt;
    };
    const std::string ours(c.streamed ? davfs::kStreamedUploadMin : 4, 'o');
    DavTestClient client("127.0.0.1", server->port());
    auto r = client.request("PUT", path(name), {{"If-None-Match", "*"}}, ours);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(fake.node(name)->content, c.made_meanwhile ? "theirs" : ours);
    const std::string call = std::string(c.streamed ? "upload_stream " : "upload ") + name + " new";
    auto calls = fake.take_calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), call), calls.end()) << ::testing::PrintToString(calls);
  }
  fake.shared()->upload_hook = nullptr;
}

// A client that hangs up after its PUT's whole body stops the upload to the
// provider, which leaves the file as it was; one that waits gets its answer.
TEST_F(DriveServerTest, AClientHangingUpStopsItsUploadToTheProvider) {
  for (const bool hang_up : {true, false}) {
    SCOPED_TRACE(hang_up ? "the client hangs up" : "the client waits");
    fake.add_file("/a.txt", "before");
    std::mutex mu;
    std::condition_variable_any cv;
    bool began = false, stopped = false;
    auto set_hook = [&](auto hook) {
      std::lock_guard lock(fake.shared()->mutex);
      fake.shared()->upload_hook = std::move(hook);
    };
    set_hook([&](std::stop_token stop) -> std::optional<Error> {
      std::unique_lock lock(mu);
      began = true;
      cv.notify_all();
      if (!hang_up) return std::nullopt;
      // Bounded: a stop that never comes lets the upload through, and the test fails.
      stopped = cv.wait_for(lock, stop, kPatience, [] { return false; }) || stop.stop_requested();
      if (stopped) return Error::other("stopped", Error::Kind::Cancelled);
      return std::nullopt;
    });
    auto c = std::make_unique<DavTestClient>("127.0.0.1", server->port());
    ASSERT_TRUE(c->send("PUT " + path("/a.txt") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nafter"));
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return began; }));
    }
    if (hang_up) {
      c.reset();
      ASSERT_NE(log.wait_for("PUT /<token>/a.txt"), "");
      std::lock_guard lock(mu);
      EXPECT_TRUE(stopped);
      EXPECT_EQ(fake.node("/a.txt")->content, "before");
    } else {
      auto r = c->read_response();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 204);
      EXPECT_EQ(fake.node("/a.txt")->content, "after");
    }
    set_hook(nullptr);
  }
}

// A full origin reaches the drive's clients as 507, so the extension tells
// its callers "no space" (EDQUOT) rather than a fault; a streamed body it
// refused is not sent a second time.
TEST_F(DriveServerTest, AFullOriginIsAnswered507) {
  DavTestClient c("127.0.0.1", server->port());
  const Error full = Error::webdav(507, "");
  struct Case {
    const char* what;
    bool streams;
    std::size_t size;
    const char* call;
  } cases[] = {
      {"whole", false, 11, "upload /small.txt"},
      {"streamed", true, davfs::kStreamedUploadMin, "upload_stream /big.bin"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    fake.shared()->streams_uploads = k.streams;
    const std::string target = std::string(k.call).substr(std::string(k.call).find(' ') + 1);
    fake.fail(k.call, full);
    fake.take_calls();
    auto put = c.request("PUT", path(target), {}, std::string(k.size, 'x'));
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 507);
    auto calls = fake.take_calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& call) { return call.starts_with("upload"); }),
              1);
    EXPECT_FALSE(fake.node(target));
  }
  fake.shared()->streams_uploads = false;
  fake.fail("mkdir /full", full);
  EXPECT_EQ(c.request("MKCOL", path("/full"))->status, 507);
}

TEST_F(DriveServerTest, SideFileKnownOnlyToTheProviderIsServedWholeInStep) {
  fake.add_dir("/d");
  fake.add_file("/d/.DS_Store", "fourteen bytes");
  DavTestClient c("127.0.0.1", server->port());
  auto g = c.request("GET", path("/d/.DS_Store"));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->status, 200);
  EXPECT_EQ(g->header("content-length"), "14");
  EXPECT_EQ(g->body, "fourteen bytes");
  // The connection is still in step: the next answer is read correctly.
  auto o = c.request("OPTIONS", path("/"));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->status, 200);
}

TEST_F(DriveServerTest, RefusedPathsNeverReachTheProvider) {
  fake.add_dir("/a");
  fake.add_dir("/a/b");
  DavTestClient c("127.0.0.1", server->port());
  const std::string dest = "http://127.0.0.1:" + std::to_string(server->port()) + path("/a/b/c");
  EXPECT_EQ(c.request("MOVE", path("/a"), {{"Destination", dest}})->status, 403);
  EXPECT_EQ(c.request("COPY", path("/a"), {{"Destination", dest}})->status, 403);
  for (const char* bad : {"/a/%2e%2e/x", "/a/%2E/x", "/a/x%00y"}) {
    auto r = c.request("PROPFIND", path(bad), {{"Depth", "0"}});
    ASSERT_TRUE(r) << bad;
    EXPECT_EQ(r->status, 400) << bad;
  }
  for (const auto& call : fake.calls()) EXPECT_TRUE(call.starts_with("list ")) << call;
  EXPECT_FALSE(fake.node("/a/b/c"));
}

TEST_F(DriveServerTest, ClientsOnBothLoopbacksAreServedInParallel) {
  if (!server->ipv6()) GTEST_SKIP() << "no ::1 on this machine";
  fake.add_file("/f", "x");
  DavTestClient v4("127.0.0.1", server->port());
  DavTestClient v6("::1", server->port());
  ASSERT_TRUE(v4.connected());
  ASSERT_TRUE(v6.connected());
  // The IPv4 client's PUT waits for the rest of its body; meanwhile the IPv6
  // client is answered.
  ASSERT_TRUE(v4.send("PUT " + path("/slow") + " HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nabc"));
  auto r = v6.request("PROPFIND", path("/"), {{"Depth", "1"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 207);
  ASSERT_TRUE(v4.send("def"));
  auto put = v4.read_response();
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 201);
  EXPECT_EQ(fake.node("/slow")->content, "abcdef");
  EXPECT_NE(log.wait_for("accept 127.0.0.1:"), "");
  EXPECT_NE(log.wait_for("accept [::1]:"), "");
}

TEST_F(DriveServerTest, ResetInTheMiddleOfAGet) {
  fake.add_file("/big", std::string(32u << 20, 'b'));
  {
    DavTestClient c("127.0.0.1", server->port());
    ASSERT_TRUE(c.send("GET " + path("/big") + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    char buf[4096];
    ASSERT_GT(::recv(c.fd(), buf, sizeof buf, 0), 0);  // the head and the first bytes
    linger lg{1, 0};  // close with a reset
    ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  auto request = log.wait_for("GET /<token>/big");
  EXPECT_TRUE(request.starts_with("GET /<token>/big -> 200 OK in ")) << request;
  auto close = log.wait_for("close ");
  EXPECT_NE(close.find(" Err("), std::string::npos) << close;
  EXPECT_TRUE(close.ends_with(")")) << close;
}

// A GET of a file not yet staged: the head and the first bytes go out while
// the provider is still sending; a provider failing mid-file ends the
// connection short of the announced length; a range is asked for alone.
// A file of n bytes that shows where each byte lies.
std::string patterned(std::size_t n) {
  std::string c(n, '\0');
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<char>('a' + i % 23);
  return c;
}

TEST_F(DriveServerTest, GetStreamsWhileTheProviderSends) {
  const std::string content = patterned(1u << 20);
  fake.add_file("/f", content);
  // The provider holds after two pieces until released, then goes on or fails.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::optional<Error> then;
  fake.shared()->piece_hook = [&](std::uint64_t written) -> std::optional<Error> {
    if (written < 2 * test::FakeStorage::kPiece) return std::nullopt;
    std::unique_lock lock(m);
    cv.wait_for(lock, kPatience, [&] { return release; });
    return then;
  };
  auto let_go = [&](std::optional<Error> outcome) {
    {
      std::lock_guard lock(m);
      EXPECT_FALSE(release) << "the provider was let go before the answer began";
      release = true;
      then = std::move(outcome);
    }
    cv.notify_all();
  };
  // Sends a GET and reads its head and at least one piece of the body; the
  // bytes read, the end of the head in them.
  auto begin_get = [&](DavTestClient& c) {
    EXPECT_TRUE(c.send("GET " + path("/f") + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got;
    char buf[65536];
    while (got.find("\r\n\r\n") == std::string::npos ||
           got.size() - got.find("\r\n\r\n") - 4 < test::FakeStorage::kPiece) {
      ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
    EXPECT_NE(got.find("content-length: 1048576\r\n"), std::string::npos);
    return got;
  };
  // Reads until the body is whole or the connection ends.
  auto rest_of = [&](DavTestClient& c, std::string got) {
    const std::size_t head = got.find("\r\n\r\n") + 4;
    char buf[65536];
    while (got.size() - head < content.size()) {
      ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got.substr(head);
  };

  DavTestClient c("127.0.0.1", server->port());
  std::string got = begin_get(c);
  let_go(std::nullopt);
  EXPECT_TRUE(rest_of(c, got) == content);

  // A provider failing mid-file: the answer is cut short and the connection
  // ends, never completed as if whole.
  release = false;
  {
    DavTestClient d("127.0.0.1", server->port());
    std::string begun = begin_get(d);
    let_go(Error::other("connection reset", Error::Kind::Transport));
    std::string body = rest_of(d, begun);
    EXPECT_LT(body.size(), content.size());
    EXPECT_TRUE(content.starts_with(body));
  }
  fake.shared()->piece_hook = nullptr;

  // A range of a file not staged is asked for alone.
  fake.take_calls();
  auto part = c.request("GET", path("/f"), {{"Range", "bytes=100000-100099"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, content.substr(100000, 100));
  auto calls = fake.take_calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "download /f bytes=100000-100099"), calls.end());
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "download /f"), calls.end());
}

// Holds each stat of the fake until a download has written a piece, then
// runs `then`; overlapped tells whether the last stat saw one.
struct StatAfterFetch {
  std::mutex m;
  std::condition_variable cv;
  bool fetching = false;
  bool overlapped = false;

  void install(test::FakeStorage& fake, std::function<void()> then = {}) {
    fake.shared()->piece_hook = [this](std::uint64_t) -> std::optional<Error> {
      {
        std::lock_guard lock(m);
        fetching = true;
      }
      cv.notify_all();
      return std::nullopt;
    };
    fake.shared()->stat_hook = [this, then](std::string_view) {
      {
        std::unique_lock lock(m);
        overlapped = cv.wait_for(lock, kPatience, [&] { return fetching; });
      }
      if (then) then();
    };
  }
};

// A plain GET of a file the caches do not hold: the download is under way
// before the provider has described the file, not after.
TEST_F(DriveServerTest, PlainGetFetchesWhileTheFileIsLookedUp) {
  fake.shared()->stats_items = true;
  const std::string content = patterned(2u << 20);
  fake.add_file("/f", content);
  StatAfterFetch hold;
  hold.install(fake);
  DavTestClient c("127.0.0.1", server->port());
  auto g = c.request("GET", path("/f"));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->status, 200);
  EXPECT_TRUE(g->body == content);
  EXPECT_TRUE(g->header("etag"));
  EXPECT_TRUE(hold.overlapped) << "the download began only once the file was described";
  EXPECT_EQ(fake.take_calls(), (std::vector<std::string>{"download /f", "stat /f"}));
  fake.shared()->stat_hook = nullptr;

  // Described a moment ago, or listed with its folder: its bytes are all
  // the provider is asked for.
  g = c.request("GET", path("/f"));
  EXPECT_TRUE(g && g->status == 200 && g->body == content);
  EXPECT_EQ(fake.take_calls(), std::vector<std::string>{"download /f"});
  advance(std::chrono::seconds(6));
  ASSERT_EQ(c.request("PROPFIND", path("/"), {{"Depth", "1"}})->status, 207);
  fake.take_calls();
  g = c.request("GET", path("/f"));
  EXPECT_TRUE(g && g->status == 200 && g->body == content);
  EXPECT_EQ(fake.take_calls(), std::vector<std::string>{"download /f"});
}

// What a plain GET begins to fetch early is stopped when the path names a
// folder or nothing, and answered as before; and one that changed length
// since it was described never passes for whole.
TEST_F(DriveServerTest, PlainGetOfAFolderOrNothingStopsTheEarlyFetch) {
  fake.shared()->stats_items = true;
  fake.add_dir("/d");
  struct Case {
    const char* path;
    int status;
  };
  for (const Case& k : {Case{"/d", 403}, Case{"/missing", 404}}) {
    DavTestClient c("127.0.0.1", server->port());
    auto g = c.request("GET", path(k.path));
    ASSERT_TRUE(g) << k.path;
    EXPECT_EQ(g->status, k.status) << k.path;
  }
  EXPECT_EQ(temp_files_left(), 0u);

  // The file shrinks between the start of its download and its description:
  // what was fetched is longer than the length announced, and the answer is
  // cut short, never completed as if whole.
  const std::string content = patterned(2u << 20);
  fake.add_file("/g", content);
  StatAfterFetch hold;
  hold.install(fake, [&] { fake.add_file("/g", std::string(1u << 20, 'z')); });
  DavTestClient c("127.0.0.1", server->port());
  auto g = c.request("GET", path("/g"));
  EXPECT_TRUE(!g || g->body.size() < (1u << 20));
}

// Transfers run on threads kept from earlier ones: a GET after another makes
// no thread.
TEST_F(DriveServerTest, TransfersRunOnKeptThreads) {
  const std::string content = patterned(2u << 20);
  fake.add_file("/f", content);
  DavTestClient c("127.0.0.1", server->port());
  auto g = c.request("GET", path("/f"));
  ASSERT_TRUE(g && g->status == 200 && g->body == content);
  const std::size_t made = davfs::worker_threads_made();
  for (int i = 0; i < 3; ++i) {
    g = c.request("GET", path("/f"));
    ASSERT_TRUE(g && g->status == 200 && g->body == content);
  }
  EXPECT_EQ(davfs::worker_threads_made(), made);
}

TEST_F(DriveServerTest, StopRefusesNewConnectionsButServesOpenOnes) {
  DavTestClient kept("127.0.0.1", server->port());
  ASSERT_EQ(kept.request("OPTIONS", path("/"))->status, 200);
  server->stop();
  DavTestClient late("127.0.0.1", server->port());
  EXPECT_FALSE(late.connected());
  auto r = kept.request("PROPFIND", path("/"), {{"Depth", "0"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 207);
  EXPECT_EQ(server->open_connections(), 1u);
}

}  // namespace
}  // namespace vellora::mount
