// The transport against a scripted loopback server: deadlines with shortened
// timings, request bodies from local files, headers as given, redirects,
// bearer-token retries and error texts without addresses.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "src/storage/http_helpers.h"
#include "src/http/http.h"
#include "support/temp_env.h"
#include "support/http_fake_server.h"
#include "support/ports.h"

namespace vellora {
namespace {

using namespace std::chrono_literals;

class HttpTransport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new test::FakeHttpServer();
    ASSERT_TRUE(server_->start()) << "cannot start tests/scripts/http_fake_server.py";
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static std::string url(const std::string& path) { return server_->url(path); }

  static Result<http::Response> get(const std::string& path) {
    return http::Client().send(http::Request("GET", url(path)));
  }

  static inline test::FakeHttpServer* server_ = nullptr;
};

TEST_F(HttpTransport, GetReturnsStatusHeadersAndBody) {
  auto r = get("/bytes?hex=00016869ff");
  ASSERT_TRUE(r.has_value()) << r.error().fmt();
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(r->header("CONTENT-LENGTH"), "5");
  EXPECT_EQ(r->read_all(http::kMaxAnswerBody).value(), std::string("\x00\x01hi\xff", 5));
  // The end of the body stays the end.
  EXPECT_FALSE(r->next_chunk().value().has_value());
}

// An origin that sent more than the length it announced has answered
// wrongly: its connection is closed, never handed to the next request, which
// would read the extra bytes as the start of its own answer.
TEST_F(HttpTransport, AConnectionThatSentMoreThanAnnouncedIsNotReused) {
  // The extra bytes: a status line alone, any bytes, a whole answer.
  for (const char* extra : {"HTTP/1.1%20200%20OK", "garbage",
                            "HTTP/1.1%20200%20OK%0D%0AContent-Length:%203%0D%0A%0D%0Abad"}) {
    SCOPED_TRACE(extra);
    auto first = get(std::string("/overlong?extra=") + extra);
    ASSERT_TRUE(first) << first.error().fmt();
    EXPECT_EQ(first->read_all(http::kMaxAnswerBody).value(), "hello");
    first = Result<http::Response>();
    auto next = get("/bytes?hex=6f6b");
    ASSERT_TRUE(next) << next.error().fmt();
    EXPECT_EQ(next->status(), 200);
    EXPECT_EQ(next->read_all(http::kMaxAnswerBody).value(), "ok");
  }

  // Extra bytes that come only once the answer was read, while the connection
  // waits for the next request. They are let go, and their arrival awaited,
  // through another origin (localhost), whose connections are kept apart.
  const std::string other = "http://localhost:" + std::to_string(server_->port());
  auto first = get("/overlong?extra=garbage&hold=late");
  ASSERT_TRUE(first) << first.error().fmt();
  EXPECT_EQ(first->read_all(http::kMaxAnswerBody).value(), "hello");
  first = Result<http::Response>();
  ASSERT_TRUE(http::Client().send(http::Request("GET", other + "/release?id=late")));
  bool written = false;
  for (auto until = std::chrono::steady_clock::now() + 30s; !written && std::chrono::steady_clock::now() < until;) {
    auto counts = http::Client().send(http::Request("GET", other + "/count"));
    ASSERT_TRUE(counts) << counts.error().fmt();
    written = nlohmann::json::parse(counts->read_all(http::kMaxAnswerBody).value()).contains("overlong-late");
    if (!written) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(written) << "the held bytes were never sent";
  auto next = get("/bytes?hex=6f6b");
  ASSERT_TRUE(next) << next.error().fmt();
  EXPECT_EQ(next->read_all(http::kMaxAnswerBody).value(), "ok");
}

// An answer read into memory has a bound: one that states a larger length
// is refused before its body is read, and one that keeps coming (chunked or
// until the close) as soon as it passes it, with the server unable to send
// the rest.
TEST_F(HttpTransport, AnAnswerPastItsBoundIsRefusedEarly) {
  constexpr std::uint64_t kBound = 1 << 20;
  constexpr std::uint64_t kFlood = 64 << 20;
  const Error too_large = Error::http("the answer is larger than 1048576 bytes");
  struct Case {
    std::string name;
    std::string query;
    bool bound_on_request;  // else on the read
    bool refused_at_send;
  };
  const std::vector<Case> cases = {
      {"stated length, request bound", "length=67108864", true, true},
      {"stated length, read bound", "length=67108864", false, false},
      {"chunked, request bound", "chunked=1", true, false},
      {"chunked, read bound", "chunked=1", false, false},
      {"until the close, request bound", "", true, false},
      {"until the close, read bound", "", false, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string id = "bound" + std::to_string(i);
    http::Request req("GET", url("/flood?id=" + id + "&" + c.query));
    if (c.bound_on_request) req.max_body = kBound;
    {
      auto r = http::Client().exchange(std::move(req));
      if (c.refused_at_send) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().cause, http::Failure::too_large);
        EXPECT_EQ(r.error().error, too_large);
      } else {
        ASSERT_TRUE(r) << r.error().error.fmt();
        auto body = r->read_all(c.bound_on_request ? http::kMaxAnswerBody : kBound);
        ASSERT_FALSE(body);
        EXPECT_EQ(body.error(), too_large);
        EXPECT_EQ(r->failure(), http::Failure::too_large);
      }
    }
    // The answer is dropped: the server sees the client go.
    nlohmann::json counts;
    do {
      counts = nlohmann::json::parse(get("/count")->read_all(http::kMaxAnswerBody).value());
    } while (!counts.contains("flood-" + id) && (std::this_thread::sleep_for(10ms), true));
    EXPECT_LT(counts["flood-" + id].get<std::uint64_t>(), kFlood);
  }
  // Within the bound, both ways.
  http::Request small("GET", url("/big?n=1000"));
  small.max_body = 1000;
  auto r = http::Client().send(std::move(small));
  ASSERT_TRUE(r) << r.error().fmt();
  EXPECT_EQ(r->read_all(1000).value(), std::string(1000, 'x'));
}

TEST_F(HttpTransport, ErrorStatusIsAnAnswerNotAFailure) {
  auto r = get("/status/404?body=gone");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status(), 404);
  auto checked = backend::check_response(std::move(*r), "OneDrive");
  EXPECT_EQ(checked.error(), Error::api("OneDrive", 404, "gone"));
}

TEST_F(HttpTransport, LateHeadMissesTheDeadline) {
  http::Timeouts t;
  t.head = 300ms;
  http::ScopedTimeouts scoped(t);
  auto r = backend::send_with_timeout(http::Client(), http::Request("GET", url("/late-head?delay=30")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::http("the server did not answer in time"));
}

TEST_F(HttpTransport, HeadWithinTheDeadlinePasses) {
  http::Timeouts t;
  t.head = 5s;
  http::ScopedTimeouts scoped(t);
  auto r = backend::send_with_timeout(http::Client(), http::Request("GET", url("/late-head?delay=0.3")));
  ASSERT_TRUE(r.has_value()) << r.error().fmt();
  EXPECT_EQ(r->read_all(http::kMaxAnswerBody).value(), "late");
}

TEST_F(HttpTransport, StalledBodyFailsTheDownloadAndKeepsThePartialFile) {
  http::Timeouts t;
  t.chunk_gap = 400ms;
  http::ScopedTimeouts scoped(t);
  test::TempDir dir;
  const std::string path = (dir / "partial").string();
  auto r = get("/stall?first=3");
  ASSERT_TRUE(r.has_value());
  auto n = backend::stream_to_file(*r, path);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), Error::http("the download stalled"));
  EXPECT_EQ(test::read_file(path), "sss");
}

TEST_F(HttpTransport, TrickleWithinTheChunkGapPasses) {
  // The whole body takes longer than the chunk gap; each gap leaves the peer
  // seconds to spare, which no load eats.
  http::Timeouts t;
  t.chunk_gap = 3s;
  http::ScopedTimeouts scoped(t);
  test::TempDir dir;
  const std::string path = (dir / "trickle").string();
  auto r = get("/trickle?n=5&gap=0.8");
  ASSERT_TRUE(r.has_value());
  auto n = backend::stream_to_file(*r, path);
  ASSERT_TRUE(n.has_value()) << n.error().fmt();
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(test::read_file(path), "ttttt");
}

TEST_F(HttpTransport, StreamedBodiesArriveInOrderAndEndWhenTheSinkSays) {
  using Sink = http::Response::Sink;
  // A trickle: every byte in order, and each run of bytes that arrived
  // together is followed by one pause mark before the next wait. How the
  // bytes group depends on scheduling, so the pattern is checked, not a count.
  {
    auto r = get("/trickle?n=3&gap=0.1");
    ASSERT_TRUE(r.has_value());
    std::string got;
    std::string pattern;  // "d" for a piece of data, "|" for a mark
    auto s = r->stream_body(Sink([&](std::string_view piece) -> Result<bool> {
      pattern += piece.empty() ? '|' : 'd';
      got += piece;
      return true;
    }));
    ASSERT_TRUE(s.has_value()) << s.error().fmt();
    EXPECT_EQ(got, "ttt");
    ASSERT_FALSE(pattern.empty());
    EXPECT_EQ(pattern.front(), 'd') << pattern;
    EXPECT_EQ(pattern.back(), '|') << pattern;
    EXPECT_EQ(pattern.find("||"), std::string::npos) << pattern;
  }
  // A large body whole.
  {
    auto r = get("/big?n=5000000");
    ASSERT_TRUE(r.has_value());
    std::uint64_t n = 0;
    bool only_x = true;
    auto s = r->stream_body(Sink([&](std::string_view piece) -> Result<bool> {
      n += piece.size();
      only_x = only_x && piece.find_first_not_of('x') == std::string_view::npos;
      return true;
    }));
    ASSERT_TRUE(s.has_value()) << s.error().fmt();
    EXPECT_EQ(n, 5000000u);
    EXPECT_TRUE(only_x);
  }
  // Stopping early succeeds, and nothing more comes of that answer.
  {
    auto r = get("/big?n=5000000");
    ASSERT_TRUE(r.has_value());
    std::uint64_t n = 0;
    auto s = r->stream_body(Sink([&](std::string_view piece) -> Result<bool> {
      n += piece.size();
      return n < 100000;
    }));
    ASSERT_TRUE(s.has_value()) << s.error().fmt();
    EXPECT_GE(n, 100000u);
    EXPECT_LT(n, 5000000u);
    EXPECT_FALSE(r->next_chunk().has_value());
  }
  // The sink's failure ends the transfer and is the answer.
  {
    auto r = get("/big?n=5000000");
    ASSERT_TRUE(r.has_value());
    auto s = r->stream_body(Sink([](std::string_view) -> Result<bool> {
      return std::unexpected(Error::other("disk full"));
    }));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), Error::other("disk full"));
  }
  // A body cut short by the peer fails, after handing over what came.
  {
    auto r = get("/cut?first=7&wait=0.1");
    ASSERT_TRUE(r.has_value());
    std::string got;
    auto s = r->stream_body(Sink([&](std::string_view piece) -> Result<bool> {
      got += piece;
      return true;
    }));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(got, "ccccccc");
  }
}

TEST_F(HttpTransport, ClientTotalTimeoutBoundsTheExchange) {
  auto r = http::client_with_timeout(300ms).send(
      http::Request("GET", url("/late-head?delay=30&X-Amz-Signature=sekrit")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().form, Error::Form::Http);
  EXPECT_EQ(r.error().text.find("sekrit"), std::string::npos) << r.error().text;
  EXPECT_EQ(r.error().text.find("late-head"), std::string::npos) << r.error().text;
}

TEST_F(HttpTransport, ErrorTextsCarryNoUrlPathOrQuery) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::pick_free_port()) +
                              "/private/folder/file.txt?token=sekrit";
  const std::vector<std::string> urls{
      refused,
      "http://no-such-host.invalid/private/folder/file.txt?token=sekrit",
      "http://127.0.0.1:99999/private/folder/file.txt?token=sekrit",  // bad port
  };
  for (const auto& u : urls) {
    auto r = http::Client().send(http::Request("GET", u));
    ASSERT_FALSE(r.has_value()) << u;
    const auto& text = r.error().text;
    EXPECT_EQ(r.error().form, Error::Form::Http);
    EXPECT_FALSE(text.empty());
    for (auto piece : {"sekrit", "token", "/private", "folder/file.txt", "http://"})
      EXPECT_EQ(text.find(piece), std::string::npos) << text;
  }
}

TEST_F(HttpTransport, RefusesBadMethodsAndHeadersBeforeSending) {
  auto bad = http::Client().send(http::Request("BAD METHOD", url("/inspect")));
  // The caller's request is at fault, not the network.
  EXPECT_EQ(bad.error(), Error::http("invalid HTTP method", Error::Kind::Other));

  http::Request injected("GET", url("/inspect"));
  injected.header("X-Test", "a\r\nX-Injected: 1");
  auto r = http::Client().send(std::move(injected));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::http("invalid HTTP header", Error::Kind::Other));
}

TEST_F(HttpTransport, SendsHeadersAsGivenAndNothingElse) {
  http::Request req("PROPFIND", url("/inspect"));
  req.header("Depth", "1").header("X-Empty", "");
  req.body = std::string(2 << 20, 'b');  // large enough for curl to want Expect
  auto r = http::Client().send(std::move(req));
  ASSERT_TRUE(r.has_value()) << r.error().fmt();
  auto j = nlohmann::json::parse(r->read_all(http::kMaxAnswerBody).value());
  EXPECT_EQ(j["method"], "PROPFIND");
  EXPECT_EQ(j["length"], 2 << 20);
  std::map<std::string, std::string> got;
  for (const auto& h : j["headers"]) {
    std::string name = h[0];
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    got[name] = h[1];
  }
  EXPECT_EQ(got["depth"], "1");
  EXPECT_TRUE(got.contains("x-empty"));
  EXPECT_EQ(got["content-length"], std::to_string(2 << 20));
  for (auto absent : {"accept", "user-agent", "expect", "content-type", "transfer-encoding"})
    EXPECT_FALSE(got.contains(absent)) << absent;
}

TEST_F(HttpTransport, PutWithoutBodyStatesZeroLength) {
  auto r = http::Client().send(http::Request("PUT", url("/inspect")));
  ASSERT_TRUE(r.has_value());
  auto j = nlohmann::json::parse(r->read_all(http::kMaxAnswerBody).value());
  bool has_zero = false;
  for (const auto& h : j["headers"])
    if (h[0] == "Content-Length" && h[1] == "0") has_zero = true;
  EXPECT_TRUE(has_zero) << j.dump();
}

TEST_F(HttpTransport, FileBodySendsPrefixRangeAndSuffix) {
  test::TempDir dir;
  const std::string file = (dir / "twelve").string();
  test::write_file(file, "0123456789ab");
  struct Case {
    http::UploadSource src;
    std::string expected;
  };
  std::vector<Case> cases{
      {{.path = file, .prefix = "<<", .suffix = ">>", .offset = 3, .length = 4}, "<<3456>>"},
      {{.path = file, .offset = 0, .length = 12}, "0123456789ab"},
      {{.path = file, .prefix = "head", .offset = 5, .length = 0}, "head"},
  };
  for (const auto& c : cases) {
    auto body = backend::file_body(c.src);
    ASSERT_TRUE(body.has_value());
    http::Request req("POST", url("/echo"));
    req.body = std::move(*body);
    auto r = http::Client().send(std::move(req));
    ASSERT_TRUE(r.has_value()) << r.error().fmt();
    EXPECT_EQ(r->read_all(http::kMaxAnswerBody).value(), c.expected);
  }
}

TEST_F(HttpTransport, FileShorterThanTheRangeEndsTheBodyEarly) {
  // Offset 10, length 5 of a 12-byte file: prefix, 2 file bytes, suffix; the
  // stated length is then never reached and the request fails.
  test::TempDir dir;
  const std::string file = (dir / "twelve").string();
  test::write_file(file, "0123456789ab");
  http::Request req("POST", url("/echo"));
  req.body = http::UploadSource{.path = file, .prefix = "<", .suffix = ">", .offset = 10, .length = 5};
  auto r = http::client_with_timeout(20s).send(std::move(req));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().form, Error::Form::Http);
  EXPECT_NE(r.error().text.find(file), std::string::npos) << r.error().text;
}

TEST_F(HttpTransport, LargeFileBodyStreamsWhole) {
  test::TempDir dir;
  const std::string file = (dir / "big").string();
  std::string content;
  for (int i = 0; i < (1 << 20) + 7; ++i) content += static_cast<char>('a' + i % 26);
  test::write_file(file, content);
  auto src = backend::local_source(file);
  ASSERT_TRUE(src.has_value());
  http::Request req("PUT", url("/echo"));
  req.body = *src;
  auto r = http::Client().send(std::move(req));
  ASSERT_TRUE(r.has_value()) << r.error().fmt();
  EXPECT_EQ(r->read_all(http::kMaxAnswerBody).value(), content);
}

TEST_F(HttpTransport, FollowsRedirectsUnlessTold) {
  auto r = get("/redirect?to=/bytes%3Fhex%3D6869");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(r->read_all(http::kMaxAnswerBody).value(), "hi");

  http::ClientOptions o;
  o.follow_redirects = false;
  auto direct = http::Client(o).send(http::Request("GET", url("/redirect?to=/echo")));
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->status(), 302);
  EXPECT_EQ(direct->header("location"), "/echo");
}

TEST_F(HttpTransport, FailuresTellTheirCause) {
  test::TempDir dir;
  http::ClientOptions plain;
  plain.plain_http_only = true;
  struct Case {
    std::string name;
    http::Client client;
    http::Request request;
    http::Failure cause;
  };
  std::vector<Case> cases;
  const std::string nobody = "http://127.0.0.1:" + std::to_string(test::pick_free_port()) + "/";
  cases.push_back(
      {"nobody listens", http::Client(), http::Request("GET", nobody), http::Failure::cannot_connect});
  cases.push_back({"https refused", http::Client(plain),
                   http::Request("GET", "https://127.0.0.1:1/"), http::Failure::other});
  cases.push_back({"bad method", http::Client(), http::Request("BAD METHOD", url("/echo")),
                   http::Failure::other});
  http::Request missing("PUT", url("/echo"));
  missing.body = http::UploadSource{.path = (dir / "nope").string(), .length = 3};
  cases.push_back(
      {"missing body file", http::Client(), std::move(missing), http::Failure::local_file});
  http::Request late("GET", url("/late-head?delay=30"));
  late.head_timeout = 200ms;
  cases.push_back({"late head", http::Client(), std::move(late), http::Failure::timed_out});
  for (auto& c : cases) {
    auto r = c.client.exchange(std::move(c.request));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().cause, c.cause) << c.name << ": " << r.error().error.fmt();
  }

  // A connection that breaks in the body: the body's failure says so (or the
  // exchange's, when the break came in with the head).
  auto cut = http::Client().exchange(http::Request("GET", url("/cut?first=3")));
  std::optional<http::Failure> cause;
  if (cut) {
    EXPECT_FALSE(cut->failure());
    ASSERT_FALSE(cut->read_all(http::kMaxAnswerBody).has_value());
    cause = cut->failure();
  } else {
    cause = cut.error().cause;
  }
  EXPECT_EQ(cause, http::Failure::connection_lost);
}

TEST_F(HttpTransport, IdleTimeoutCountsOnlyThePeersSilence) {
  // The chunk gap is set apart from the idle time-out to show which one holds.
  http::Timeouts t;
  t.chunk_gap = 100ms;
  http::ScopedTimeouts scoped(t);
  auto with_idle = [](std::string u, std::chrono::milliseconds idle) {
    http::Request req("GET", std::move(u));
    req.idle_timeout = idle;
    return http::Client().exchange(std::move(req));
  };
  // A peer silent on cue (for 30 s) meets a short time-out; wherever the
  // peer has to answer, the time-out is seconds, which no load eats.
  constexpr auto kSilent = 300ms;
  constexpr auto kAnswering = 5s;

  auto silent_head = with_idle(url("/late-head?delay=30"), kSilent);
  ASSERT_FALSE(silent_head.has_value());
  EXPECT_EQ(silent_head.error().error, Error::http(std::string(http::kNoProgress)));
  EXPECT_EQ(silent_head.error().cause, http::Failure::timed_out);

  // A body that goes silent after its first bytes; beside the next case, as
  // both wait out the long time-out.
  auto stalled = std::async(std::launch::async, [&] {
    auto r = with_idle(url("/stall?first=3"), kAnswering);
    if (!r) return std::optional<std::pair<Result<std::string>, std::optional<http::Failure>>>();
    auto body = r->read_all(http::kMaxAnswerBody);
    return std::optional(std::pair(std::move(body), r->failure()));
  });

  // A caller that holds the body longer than the idle time-out is no silence
  // of the peer.
  auto big = with_idle(url("/big?n=3000000"), kAnswering);
  ASSERT_TRUE(big.has_value()) << big.error().error.fmt();
  auto first = big->next_chunk();
  ASSERT_TRUE(first.has_value() && first->has_value());
  std::this_thread::sleep_for(kAnswering + 1s);
  auto rest = big->read_all(http::kMaxAnswerBody);
  ASSERT_TRUE(rest.has_value()) << rest.error().fmt();
  EXPECT_EQ((*first)->size() + rest->size(), 3000000u);

  auto stall = stalled.get();
  ASSERT_TRUE(stall.has_value()) << "the head of /stall did not come";
  ASSERT_FALSE(stall->first.has_value());
  EXPECT_EQ(stall->first.error(), Error::http(std::string(http::kNoProgress)));
  EXPECT_EQ(stall->second, http::Failure::timed_out);

  // Gaps longer than the chunk gap but shorter than the idle time-out pass.
  auto trickle = with_idle(url("/trickle?n=4&gap=0.3"), kAnswering);
  ASSERT_TRUE(trickle.has_value());
  EXPECT_EQ(trickle->read_all(http::kMaxAnswerBody).value(), "tttt");
}

TEST_F(HttpTransport, StopEndsTheExchangeWhereverItIs) {
  auto cancelled = [](const auto& r) {
    return !r.has_value() && r.error().cause == http::Failure::cancelled &&
           r.error().error.kind == Error::Kind::Cancelled;
  };
  std::stop_source before;
  before.request_stop();
  http::Request never("GET", url("/echo"));
  never.stop = before.get_token();
  EXPECT_TRUE(cancelled(http::Client().exchange(std::move(never))));

  // Waiting for the head (the peer would answer only after a minute).
  std::stop_source head_stop;
  http::Request slow("GET", url("/late-head?delay=60"));
  slow.stop = head_stop.get_token();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    head_stop.request_stop();
  });
  EXPECT_TRUE(cancelled(http::Client().exchange(std::move(slow))));
  stopper.join();

  // Waiting for the rest of the body.
  std::stop_source body_stop;
  http::Request stall("GET", url("/stall?first=3"));
  stall.stop = body_stop.get_token();
  auto r = http::Client().exchange(std::move(stall));
  ASSERT_TRUE(r.has_value());
  std::jthread body_stopper([&] {
    std::this_thread::sleep_for(200ms);
    body_stop.request_stop();
  });
  auto body = r->read_all(http::kMaxAnswerBody);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error(), Error::http(std::string(http::kCancelled), Error::Kind::Cancelled));
  EXPECT_EQ(r->failure(), http::Failure::cancelled);
}

// With stop_only_while_sending a stop ends the exchange only while the body
// is still being handed over; once all of it went, the peer's answer counts.
TEST_F(HttpTransport, AStopAfterTheWholeBodyWentAwaitsTheAnswer) {
  struct Case {
    const char* name;
    bool only_while_sending;
    int stop_at_piece;  // the stop comes as this piece (of 4, one byte each) is handed over
    bool cancelled;
  };
  const Case cases[] = {
      {"stopped halfway through the body", true, 2, true},
      {"stopped as the last byte went", true, 4, false},
      {"any stop, the option off", false, 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    int pieces = 0;
    http::Request req("PUT", url("/late-head?delay=0.3"));
    req.body = http::StreamSource{[&](char* buf, std::size_t max) -> Result<std::size_t> {
                                    if (pieces == 4 || max == 0) return std::size_t{0};
                                    if (++pieces == c.stop_at_piece) stop.request_stop();
                                    buf[0] = 'x';
                                    return std::size_t{1};
                                  },
                                  4};
    req.stop = stop.get_token();
    req.stop_only_while_sending = c.only_while_sending;
    auto r = http::Client().exchange(std::move(req));
    if (c.cancelled) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().cause, http::Failure::cancelled);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().error.fmt();
      EXPECT_EQ(r->status(), 200);
      EXPECT_EQ(r->read_all(http::kMaxAnswerBody).value(), "late");
    }
  }
}

TEST_F(HttpTransport, NoProxyIgnoresTheEnvironmentsProxy) {
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(test::pick_free_port());
  test::ScopedEnv lower("http_proxy", dead_proxy);
  test::ScopedEnv upper("HTTP_PROXY", dead_proxy);
  test::ScopedEnv no_lower("no_proxy", std::nullopt);
  test::ScopedEnv no_upper("NO_PROXY", std::nullopt);
  EXPECT_FALSE(get("/bytes?hex=6869").has_value());  // through the proxy that is not there
  http::ClientOptions o;
  o.no_proxy = true;
  auto r = http::Client(o).send(http::Request("GET", url("/bytes?hex=6869")));
  ASSERT_TRUE(r.has_value()) << r.error().fmt();
  EXPECT_EQ(r->read_all(http::kMaxAnswerBody).value(), "hi");
}

TEST_F(HttpTransport, CappedReadStopsPastTheCap) {
  auto r = get("/big?n=300000");
  ASSERT_TRUE(r.has_value());
  auto c = r->read_capped(1000);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->over_cap);
  EXPECT_GT(c->seen, 1000u);

  auto small = get("/big?n=10");
  auto s = small->read_capped(10);
  EXPECT_FALSE(s->over_cap);
  EXPECT_EQ(s->bytes, std::string(10, 'x'));
}

TEST_F(HttpTransport, ManyRequestsInParallelShareTheCache) {
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        auto r = get("/big?n=" + std::to_string(1000 * (i + 1)));
        if (r && r->read_all(http::kMaxAnswerBody).value_or("").size() == std::size_t(1000 * (i + 1))) ++ok;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(ok.load(), 40);
}

// ---- bearer-token requests ----

struct FakeTokens : backend::TokenSource {
  std::vector<std::string> tokens;  // handed out in order, the last one repeats
  std::size_t next = 0;
  int asked = 0, refreshed = 0;
  std::optional<Error> refresh_error;

  Result<std::string> access_token() override {
    ++asked;
    return tokens[std::min(next, tokens.size() - 1)];
  }
  Result<void> force_refresh() override {
    ++refreshed;
    if (refresh_error) return std::unexpected(*refresh_error);
    ++next;
    return {};
  }
};

TEST_F(HttpTransport, AuthorizedRetriesOnceAfterRefresh) {
  struct Case {
    std::string name;
    std::vector<std::string> tokens;
    std::string path;
    std::optional<Error> refresh_error;
    std::uint16_t status;  // 0: an error is expected
    int asked, refreshed;
  };
  const std::vector<Case> cases{
      {"401 then 200", {"bad", "good"}, "/auth", {}, 200, 2, 1},
      {"401 twice", {"bad", "worse"}, "/auth", {}, 401, 2, 1},
      {"404 at once", {"good"}, "/status/404", {}, 404, 1, 0},
      {"403 retried", {"x"}, "/status/403", {}, 403, 2, 1},
      {"refresh fails", {"bad"}, "/auth", Error::other("refresh failed"), 0, 1, 1},
  };
  for (const auto& c : cases) {
    FakeTokens tokens;
    tokens.tokens = c.tokens;
    tokens.refresh_error = c.refresh_error;
    auto r = backend::send_authorized(tokens, "GET", url(c.path), {{"X-Extra", "1"}}, std::nullopt);
    if (c.status) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().fmt();
      EXPECT_EQ(r->status(), c.status) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), *c.refresh_error) << c.name;
    }
    EXPECT_EQ(tokens.asked, c.asked) << c.name;
    EXPECT_EQ(tokens.refreshed, c.refreshed) << c.name;
  }
}

TEST_F(HttpTransport, AuthorizedSendsTokenAgentHeadersAndFileBody) {
  test::TempDir dir;
  const std::string file = (dir / "body").string();
  test::write_file(file, "payload");
  FakeTokens tokens;
  tokens.tokens = {"tok"};
  auto src = backend::local_source(file).value();
  src.prefix = "[";
  src.suffix = "]";
  auto r = backend::send_authorized(tokens, "POST", url("/inspect"),
                                    {{"Dropbox-API-Arg", "{}"}, {"Content-Type", "x/y"}}, src);
  ASSERT_TRUE(r.has_value()) << r.error().fmt();
  auto j = nlohmann::json::parse(r->read_all(http::kMaxAnswerBody).value());
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : j["headers"]) headers.emplace_back(h[0], h[1]);
  auto has = [&](const std::string& n, const std::string& v) {
    return std::find(headers.begin(), headers.end(), std::pair{n, v}) != headers.end();
  };
  EXPECT_TRUE(has("Authorization", "Bearer tok"));
  EXPECT_TRUE(has("User-Agent", "Vellora/" VELLORA_VERSION));
  EXPECT_TRUE(has("Dropbox-API-Arg", "{}"));
  EXPECT_TRUE(has("Content-Length", "9"));
  EXPECT_EQ(j["length"], 9);

  // A missing body file fails before anything is sent.
  auto missing = backend::send_authorized(tokens, "POST", url("/inspect"), {},
                                          http::UploadSource{.path = (dir / "nope").string()});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().form, Error::Form::Other);
}

}  // namespace
}  // namespace vellora
