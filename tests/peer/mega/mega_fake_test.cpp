// The MEGA library's transport and transfers against the fake MEGA service.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <future>
#include <stop_token>
#include <thread>

#include "mega/client.h"
#include "support/mega_peer.h"

namespace vellora::mega {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Checks request batches and plain HTTP transfers against a fake server that each test starts for
// itself. A test queues faults or a challenge through the fake's /test endpoints, calls the
// client, then reads the fake's log to see which requests arrived, when, and with what id, sid and
// body. Faults are used up one per request in the order given, so they must be queued before the
// call they are meant for. The transfer test at the end uses the default HTTP client directly and
// feeds its uploads from an in-memory reader.
class MegaFake : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ok = peer_.start();
    ASSERT_TRUE(ok) << ok.error();
  }

  // A client of the fake with the delays shortened.
  std::unique_ptr<Client> client(Millis min_delay = 20ms, Millis max_delay = 1000ms) {
    auto c = std::make_unique<Client>();
    // The path given here must not end up in the requests: batches() keeps just those logged at
    // exactly /cs.
    c->origin = peer_.url("/some/path");
    c->min_retry_delay = min_delay;
    c->max_retry_delay = max_delay;
    c->timeout = 5000ms;
    return c;
  }
  void faults(const json& list) { peer_.post("/test/faults", list.dump()); }
  json batches() {
    json out = json::array();
    for (auto& e : json::parse(peer_.get("/test/log")))
      if (e["path"] == "/cs") out.push_back(e);
    return out;
  }
  json violations() { return json::parse(peer_.get("/test/violations")); }
  static std::string query_value(const json& entry, const std::string& key) {
    for (auto& kv : entry["query"])
      if (kv[0] == key) return kv[1];
    return "<none>";
  }

  test::MegaPeer peer_;
};

// Delays between the requests the fake saw, in milliseconds.
std::vector<double> gaps(const json& log) {
  std::vector<double> out;
  // Starting at 1 makes n entries give n - 1 gaps, and an empty log none. The fake logs seconds,
  // so 0.25 between two entries becomes 250.
  for (std::size_t i = 1; i < log.size(); ++i)
    out.push_back((log[i]["t"].get<double>() - log[i - 1]["t"].get<double>()) * 1000);
  return out;
}

TEST_F(MegaFake, BareMinus3IsRetriedWithDoublingDelays) {
  faults(json::array({{{"bare", "-3"}}, {{"bare", "-3"}}, {{"bare", "-3"}}, {{"bare", "-3"}},
                      {{"bare", "-3"}}, {{"bare", "-3"}}}));
  auto c = client(20ms, 100ms);
  c->max_retries = 7;  // the sixth wait is capped at 100 ms, not 640
  auto r = c->send_requests({cmd::Logout{}});
  ASSERT_TRUE(r) << r.error().text();  // the seventh attempt ran the batch
  auto log = batches();
  ASSERT_EQ(log.size(), 7u);
  // Doubling from 20 would make the fourth wait 160, so the cap of 100 holds from there on.
  const double want[] = {20, 40, 80, 100, 100, 100};
  auto g = gaps(log);
  // Lower bounds with 2 ms of slack: a loaded machine may stretch a wait, but the client must not
  // cut one short.
  for (std::size_t i = 0; i < g.size(); ++i) EXPECT_GE(g[i], want[i] - 2) << i;
  for (auto& e : log) EXPECT_EQ(query_value(e, "id"), "0");
}

TEST_F(MegaFake, SixAttemptsAtTheDefaultDelays) {
  json six = json::array();
  for (int i = 0; i < 6; ++i) six.push_back({{"bare", "-3"}});
  faults(six);
  // Nothing but the origin is set, so the defaults are what is measured; the waits take close to 8
  // seconds of real time.
  Client c;
  c.origin = peer_.url("/");
  auto r = c.send_requests({cmd::Logout{}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant, Error::Variant::MaxRetriesReached);
  auto g = gaps(batches());
  ASSERT_EQ(g.size(), 5u);
  const double want[] = {250, 500, 1000, 2000, 4000};
  double total = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_GE(g[i], want[i] - 2) << i;
    total += g[i];
  }
  // 250 + 500 + 1000 + 2000 + 4000 = 7750. Six attempts have five waits between them, and the
  // slack is 2 ms for each.
  EXPECT_GE(total, 7750 - 10);
}

// A bare number answers the batch as a whole and becomes an ApiError, even when it is 0. Blanks
// around it are allowed, and numbers such as -25 or 5 come out as Unknown. A body that isn't
// accepted as a number, such as -3.0, is a JsonError whose code stays Ok, so the variant has to be
// looked at before the code.
TEST_F(MegaFake, BareAnswers) {
  struct Case {
    std::string body;
    Error::Variant variant;
    ErrorCode code;
  } cases[] = {
      {" -9\n", Error::Variant::ApiError, ErrorCode::NotFound},
      {"0", Error::Variant::ApiError, ErrorCode::Ok},
      {"-25", Error::Variant::ApiError, ErrorCode::Unknown},
      {"5", Error::Variant::ApiError, ErrorCode::Unknown},
      {"-200", Error::Variant::JsonError, ErrorCode::Ok},
      {"-3.0", Error::Variant::JsonError, ErrorCode::Ok},
      {"{}", Error::Variant::JsonError, ErrorCode::Ok},
  };
  auto c = client();
  for (const auto& k : cases) {
    faults(json::array({{{"bare", k.body}}}));
    auto r = c->send_requests({cmd::Logout{}});
    ASSERT_FALSE(r) << k.body;
    EXPECT_EQ(r.error().variant, k.variant) << k.body;
    EXPECT_EQ(r.error().code, k.code) << k.body;
  }
  EXPECT_EQ(batches().size(), std::size(cases));  // each ended after one request

  // Inside an array the same -9 belongs to one command: the call succeeds and the error sits in
  // that command's result.
  faults(json::array({{{"bare", "[-9]"}}}));
  auto one = c->send_requests({cmd::Logout{}});
  ASSERT_TRUE(one);
  EXPECT_EQ(std::get<ErrorCode>(one->at(0)), ErrorCode::NotFound);

  // The answer need not match the batch in length. Two commands answered with [0] give one result,
  // and one command answered with [0,-9] loses the surplus, so a caller can't index by command
  // without checking the size.
  faults(json::array({{{"bare", "[0]"}}, {{"bare", "[0,-9]"}}}));
  EXPECT_EQ(c->send_requests({cmd::Logout{}, cmd::Logout{}})->size(), 1u);
  EXPECT_EQ(c->send_requests({cmd::Logout{}})->size(), 1u);
}

TEST_F(MegaFake, ErrorStatusesAreRetried) {
  faults(json::array({{{"status", 500}}, {{"status", 503}}, {{"402", true}}}));
  auto r = client()->send_requests({cmd::Delete{"n", "i"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(std::get<ErrorCode>(r->at(0)), ErrorCode::Ok);
  // Three failed attempts and the one that got through.
  EXPECT_EQ(batches().size(), 4u);
}

TEST_F(MegaFake, MalformedChallengesEndTheCall) {
  const std::string token47(63, 'A');  // 63 characters decode to 47 bytes
  const std::string token48(64, 'A');
  // Each header breaks one rule: a field missing, a field too many, another version, a second
  // field outside 0 to 255 (256 and -1), a token that decodes to 47 bytes instead of 48, and a
  // token of the right length that ends in padding.
  for (const std::string& header : std::vector<std::string>{"1:0:x", "1:0:x:" + token48 + ":y", "2:0:x:" + token48, "1:256:x:" + token48,
                                   "1:0:x:" + token47, "1:-1:x:" + token48, "1:0:x:" + token48.substr(0, 62) + "=="}) {
    // Empties the log too, so the count of one below is for this header alone.
    peer_.post("/test/reset", "null");
    faults(json::array({{{"402", header}}}));
    auto r = client()->send_requests({cmd::Logout{}});
    ASSERT_FALSE(r) << header;
    EXPECT_EQ(r.error().variant, Error::Variant::InvalidResponseFormat) << header;
    EXPECT_EQ(batches().size(), 1u) << header;
  }
}

TEST_F(MegaFake, ChallengeAnsweredAndAccepted) {
  peer_.post("/test/challenge", R"({"easiness": 255})");
  // With retry delays of a day, the call can only end if the answered
  // attempt went out without one.
  auto c = client(24h, 24h);
  std::stop_source stop;
  // The call runs on its own thread so that the test can put a bound on it and stop it.
  auto call = std::async(std::launch::async,
                         [&] { return c->send_requests({cmd::Logout{}}, {}, stop.get_token()); });
  // A bound, not a measure: a client that waits a retry delay fails here
  // instead of hanging.
  const bool ended = call.wait_for(120s) == std::future_status::ready;
  // Has to come before get(), which would otherwise block for as long as the client waits, here up
  // to a day.
  if (!ended) stop.request_stop();
  auto r = call.get();
  ASSERT_TRUE(ended) << "the answered attempt waited for a retry delay";
  ASSERT_TRUE(r) << r.error().text();
  auto log = batches();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0]["hashcash"].is_null());
  EXPECT_TRUE(log[1]["hashcash"].is_string());
  EXPECT_TRUE(violations().empty());
}

TEST_F(MegaFake, ChallengeOnTheLastAttempt) {
  peer_.post("/test/challenge", R"({"easiness": 255})");
  auto c = client();
  // The challenge uses up the single attempt, so no request is left to carry the answer.
  c->max_retries = 1;
  auto r = c->send_requests({cmd::Logout{}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant, Error::Variant::MaxRetriesReached);
}

TEST_F(MegaFake, HardChallengeStopsAtTheCap) {
  peer_.post("/test/challenge", R"({"easiness": 0})");
  auto c = client();
  // Easiness 0 is hard enough that the search runs into this limit; 255 in the tests above is
  // solved at once.
  c->hashcash_limit = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = c->send_requests({cmd::Logout{}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant, Error::Variant::InvalidResponseFormat);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(MegaFake, AbandonedCallStopsItsSearch) {
  peer_.post("/test/challenge", R"({"easiness": 0})");
  auto c = client();  // the cap stays at 60 s
  std::stop_source stop;
  const auto start = std::chrono::steady_clock::now();
  // The half second lets the challenge arrive and the search begin before the stop. Declared after
  // the stop source, the thread is joined before that source is destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(500ms);
    stop.request_stop();
  });
  auto r = c->send_requests({cmd::Logout{}}, {}, stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // the thread came back long before the cap
}

TEST_F(MegaFake, LostAnswerIsResentAndRunsOnce) {
  // The fake runs the batch and then drops the connection, so the client can't know that the move
  // took place.
  faults(json::array({{{"drop", "after"}}}));
  auto c = client();
  auto r = c->send_requests({cmd::Move{"n", "t", "i"}});
  ASSERT_TRUE(r) << r.error().text();
  auto log = batches();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(query_value(log[0], "id"), "0");
  EXPECT_EQ(query_value(log[1], "id"), "0");
  EXPECT_EQ(log[0]["body"], log[1]["body"]);
  // The same id and body arrived twice, yet the batch ran once: the unchanged id is what lets the
  // server recognise the resend.
  EXPECT_EQ(json::parse(peer_.get("/test/runs")), json({{"/0", 1}}));
  EXPECT_TRUE(violations().empty());
}

TEST_F(MegaFake, SequenceNumbersAndSession) {
  faults(json::array({{{"bare", "-3"}}, {{"status", 500}}}));
  auto c = client();
  ASSERT_TRUE(c->send_requests({cmd::Logout{}}));
  ASSERT_TRUE(c->send_requests({cmd::Logout{}}));
  auto session = std::make_unique<UserSession>();
  session->sid = json::parse(peer_.post("/test/session", "null"))["sid"];
  c->session = std::move(session);
  ASSERT_TRUE(c->send_requests({cmd::Logout{}}, {{"extra", "a b"}}));
  auto log = batches();
  ASSERT_EQ(log.size(), 5u);
  // The first call needs three attempts and keeps id 0 through them. Ids go up per batch, not per
  // attempt, and carry on when a session is set.
  const char* ids[] = {"0", "0", "0", "1", "2"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(query_value(log[i], "id"), ids[i]);
  EXPECT_EQ(query_value(log[3], "sid"), "<none>");
  EXPECT_EQ(query_value(log[4], "sid"), c->session->sid);
  EXPECT_EQ(query_value(log[4], "extra"), "a b");
  EXPECT_EQ(log[4]["content_type"], "application/json");
  EXPECT_EQ(log[4]["body"], R"([{"a":"sml"}])");
  EXPECT_EQ(log[0]["path"], "/cs");

  c->session->sid = "dead";
  auto r = c->send_requests({cmd::Logout{}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::BadSession);

  c->max_retries = 0;
  // With no attempts allowed the call fails before it sends anything: the log stays at 6, the five
  // from above and the one with the dead sid.
  EXPECT_EQ(c->send_requests({cmd::Logout{}}).error().variant, Error::Variant::MaxRetriesReached);
  EXPECT_EQ(batches().size(), 6u);
  EXPECT_TRUE(violations().empty());
}

// ---- transfers ----

class StringReader : public ByteReader {
 public:
  // fail_at counts reads from 1; the default of 0 matches no read, so such a reader doesn't fail.
  explicit StringReader(std::string s, int fail_at = 0) : s_(std::move(s)), fail_at_(fail_at) {}
  Result<std::size_t> read(char* buf, std::size_t max) override {
    if (++reads_ == fail_at_) return std::unexpected(Error::of(Error::Variant::IoError, "disk gone"));
    // Hands out at most 1000 bytes a time, so an upload must cope with short reads. At the end of
    // the string n is 0, which marks the end of the body.
    const std::size_t n = std::min({max, s_.size() - at_, std::size_t{1000}});
    std::memcpy(buf, s_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string s_;
  std::size_t at_ = 0;
  int fail_at_, reads_ = 0;
};

// An error ends the loop just as the end of the body does, so callers have to compare what came
// back with what they expect.
std::string read_all(ByteReader& r) {
  std::string out;
  char buf[777];
  for (;;) {
    auto n = r.read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST_F(MegaFake, GetAndPost) {
  auto http = default_http_client();
  std::string data(100000, '\0');
  // 7 shares no factor with 256, so the pattern runs through every byte value, zero included,
  // before it repeats.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  peer_.post("/test/file", json({{"name", "f"}, {"data", b64_encode(data)}}).dump());
  peer_.post("/test/file", json({{"name", "empty"}, {"data", ""}}).dump());

  auto got = http->get(peer_.url("/dl/f"), {});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(read_all(**got), data);
  auto empty = http->get(peer_.url("/dl/empty"), {});
  ASSERT_TRUE(empty);
  char b[4];
  EXPECT_EQ(*(*empty)->read(b, 4), 0u);

  // The error text must name the server but leave out the query, where a session id would
  // otherwise reach messages and logs.
  for (const char* path : {"/dl/missing?sid=secret", "/status/402?sid=secret"}) {
    auto r = http->get(peer_.url(path), {});
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().variant, Error::Variant::HttpError);
    EXPECT_EQ(r.error().text().find("secret"), std::string::npos) << r.error().text();
    EXPECT_NE(r.error().text().find(peer_.url("/")), std::string::npos) << r.error().text();
  }
  // Those two paths carried a sid on purpose; the record starts afresh so that the check for
  // violations at the end covers the uploads.
  peer_.post("/test/reset", "null");

  auto up = http->post(peer_.url("/ul/a"), std::make_unique<StringReader>(data), data.size(), {});
  ASSERT_TRUE(up) << up.error().text();
  EXPECT_FALSE(read_all(**up).empty());
  auto zero = http->post(peer_.url("/ul/z"), std::make_unique<StringReader>(""), 0, {});
  ASSERT_TRUE(zero);
  // Without a length no Content-Length header is sent, which the fake reports as null; a known
  // length of zero is sent as "0".
  auto chunked = http->post(peer_.url("/ul/c"), std::make_unique<StringReader>("hello"), std::nullopt, {});
  ASSERT_TRUE(chunked) << chunked.error().text();
  auto uploads = json::parse(peer_.get("/test/uploads"));
  EXPECT_EQ(uploads["a"]["data"], b64_encode(data));
  EXPECT_EQ(uploads["a"]["content_length"], "100000");
  EXPECT_EQ(uploads["z"]["content_length"], "0");
  EXPECT_EQ(uploads["z"]["data"], "");
  EXPECT_TRUE(uploads["c"]["content_length"].is_null());
  EXPECT_EQ(uploads["c"]["data"], b64_encode("hello"));

  // The third read fails, after at most 2000 of the announced 100000 bytes. The reader's IoError
  // reaches the caller as an HttpError.
  auto failing = http->post(peer_.url("/ul/f"), std::make_unique<StringReader>(data, 3), data.size(), {});
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().variant, Error::Variant::HttpError);
  EXPECT_TRUE(violations().empty()) << violations().dump();  // no sid, no User-Agent
}

}  // namespace
}  // namespace vellora::mega
