// The MEGA provider (sessions, the cached tree, folders, deletion, transfers
// and listing) against the fake MEGA service, through the storage layer.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "mega/utils.h"
#include "src/base/util.h"
#include "src/http/http.h"
#include "src/storage/backend.h"
#include "src/storage/mega/operations.h"
#include "src/storage/mega/tree.h"
#include "support/big_file.h"
#include "support/fake_body_checks.h"
#include "support/full_disk.h"
#include "support/mega_peer.h"
#include "support/pattern.h"
#include "support/sanitizer.h"
#include "support/stop_at_read.h"
#include "support/temp_env.h"

namespace vellora {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Drives the MEGA provider through the storage layer against one fake server shared by the suite.
// A test sets up an account and its nodes on the fake, builds a backend, runs storage operations,
// and then judges them by their results, by the commands in the fake's log and by the nodes the
// fake holds. The provider's clock is the steady clock plus this offset, so a test can age a
// cached tree without sleeping. The offset is carried from test to test, and it is atomic because
// listings on other threads read it. Several tests hold a request at the fake and must release it
// before they join the waiting thread.
std::atomic<std::int64_t> g_clock_offset_ms{0};

// How a test makes the next tree() refresh: a poll (the tree checked more
// than 5 s ago) or a full fetch (fetched more than 300 s ago).
struct Refresh {
  std::string name;
  std::string path;  // the request that refresh sends
  std::chrono::seconds age;
};
// 6 s is past the poll limit but well short of 300 s, so it brings a poll; 301 s passes the fetch
// limit and brings a fetch.
const std::vector<Refresh> kRefreshes = {{"poll", "/sc", 6s}, {"fetch", "/cs", 301s}};

// A listing on its own thread whose refresh the fake holds: made once the
// fake holds it, joined after the test released it.
struct HeldRefresh {
  // Set by the listing's thread and read by the test while that thread still runs, hence atomic.
  std::atomic<bool> done{false};
  std::thread thread;
  // Destroying a joinable thread would end the process, so it is joined here. The join waits for
  // the listing, which means the test must post /test/release before this object leaves its scope.
  ~HeldRefresh() {
    if (thread.joinable()) thread.join();
  }
};

class MegaProvider : public ::testing::Test {
 protected:
  // The settings are global to the process, so they are changed once, before any backend of this
  // suite is used. The shortened delays and pauses keep the retry and settling tests quick.
  static void SetUpTestSuite() {
    peer_ = new test::MegaPeer;
    auto ok = peer_->start();
    ASSERT_TRUE(ok) << ok.error();
    auto& s = mega::settings();
    s.origin = peer_->url("/");
    s.min_retry_delay = 1ms;
    s.max_retry_delay = 16ms;
    s.settle_pauses = {1ms, 2ms, 3ms};
    // Reads the offset at each call, so advance() also takes effect in sessions that already
    // exist.
    s.now = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(g_clock_offset_ms.load()); };
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    peer_->post("/test/reset", "null");
    // The session map lives as long as the process: every test its own account.
    static int n = 0;
    // A used address would find the earlier test's session with its login and cached tree, and the
    // request counts would be wrong.
    email_ = "user" + std::to_string(++n) + "@example.com";
    // Table tests call SetUp once per case: the previous case's folder goes.
    if (!dir_.empty()) fs::remove_all(dir_);
    // The process id keeps test programs that run side by side out of each other's folders.
    dir_ = fs::temp_directory_path() / ("mega-test-" + std::to_string(::getpid()) + "-" + std::to_string(n));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Moves the provider's clock for each session at once; real time and the HTTP deadlines are not
  // touched.
  static void advance(std::chrono::seconds s) { g_clock_offset_ms += std::chrono::milliseconds(s).count(); }

  // Fills in the test's own email and password unless the description brings its own, as the test
  // with two accounts does.
  json account(json desc = json::object()) {
    desc["email"] = desc.value("email", email_);
    desc["password"] = desc.value("password", std::string(kPassword));
    return json::parse(peer_->post("/test/account", desc.dump()));
  }
  // Adds a node straight on the fake, behind the provider's back, and returns its handle. Unless
  // extra sets "event", a tree that is already cached doesn't learn of it from a poll. The fake
  // accepts a second node with a name that is taken, which some tests rely on.
  std::string put(const std::string& path, const std::string& name, const std::string& kind,
                  const std::string& data = "", json extra = json::object()) {
    extra["email"] = email_;
    extra["path"] = path;
    extra["name"] = name;
    extra["kind"] = kind;
    if (kind == "file") extra["data"] = mega::b64_encode(data);
    return json::parse(peer_->post("/test/put", extra.dump()))["h"];
  }
  // What the server holds, as opposed to the provider's cached picture of it.
  json tree() { return json::parse(peer_->post("/test/tree", json({{"email", email_}}).dump())); }
  // The bucket is the folder the connection opens at. Backends built for the same account share
  // one session, so two of them can stand for two tasks of one user.
  Backend backend(const std::string& bucket = "", const std::string& mfa = "",
                  const std::string& password = kPassword, const std::string& email = "") {
    Connection c;
    c.id = "m";
    c.type = ConnType::MEGA;
    c.access_key = email.empty() ? email_ : email;
    c.bucket = bucket;
    if (!mfa.empty()) c.fields["mfa"] = mfa;
    return backend::build_backend(c, password);
  }
  static const mega::MegaClient& rec(const Backend& b) { return std::get<mega::MegaClient>(b); }

  // Starts a listing on `b` once refresh `r` is due and the fake holds its
  // request (answering from the tree as it stood, when `answer`); returns
  // once that request is held.
  static void hold_refresh(HeldRefresh& held, const Backend& b, const Refresh& r, bool answer) {
    // A count of 1 holds a single request; later ones on the same path pass, so other tasks can
    // still reach the server.
    json stall{{"path", r.path}, {"count", 1}};
    if (answer) stall["answer"] = true;
    // The stall has to be in place before the clock moves and the listing starts, or the refresh
    // could slip through unheld.
    peer_->post("/test/stall", stall.dump());
    advance(r.age);
    // The thread keeps references to both arguments, so they must outlive it; the join in the
    // destructor of `held` sees to that as long as the backend was declared first.
    held.thread = std::thread([&held, &b] {
      EXPECT_TRUE(backend::list(b, "/"));
      held.done = true;
    });
    while (json::parse(peer_->get("/test/stalled")) != 1) std::this_thread::sleep_for(5ms);
  }

  json log() { return json::parse(peer_->get("/test/log")); }
  // Moves a mark and leaves the fake's log alone. SetUp doesn't move the mark back, so a table
  // test that calls SetUp again must call this again before it counts.
  void clear_log() { log_mark_ = log().size(); }
  // Requests since the last clear_log: commands by name, "/sc" for polls.
  int count(const std::string& what) {
    auto all = log();
    int n = 0;
    for (std::size_t i = log_mark_; i < all.size(); ++i) {
      const auto& e = all[i];
      if (what == "/sc") {
        n += e["path"] == "/sc";
      } else if (e["path"] == "/cs") {
        // Parses without exceptions: a body that isn't JSON comes back as a discarded value, which
        // is no array and so counts for nothing.
        auto body = json::parse(e["body"].get<std::string>(), nullptr, false);
        // Counts commands, not requests: a batch with two "p" commands adds 2, and a resent batch
        // is counted again.
        if (body.is_array())
          for (auto& c : body) n += c.value("a", "") == what;
      }
    }
    return n;
  }
  // Counts whole requests for batches and polls; uploads and downloads are left out.
  int requests() {
    auto all = log();
    int n = 0;
    for (std::size_t i = log_mark_; i < all.size(); ++i)
      n += all[i]["path"] == "/cs" || all[i]["path"] == "/sc";
    return n;
  }
  json violations() { return json::parse(peer_->get("/test/violations")); }

  // A failed listing is recorded as a test failure and gives an empty list, so an expected empty
  // folder can't be confused with an error unnoticed.
  std::vector<std::string> names(const Backend& b, const std::string& path) {
    std::vector<std::string> out;
    auto entries = backend::list(b, path);
    EXPECT_TRUE(entries) << entries.error().fmt();
    if (entries)
      for (auto& e : *entries) out.push_back(e.name);
    return out;
  }
  std::string local(const std::string& name) { return (dir_ / name).string(); }
  std::string stored(const std::string& h) {
    for (auto& n : tree())
      if (n["h"] == h) return mega::b64_decode(n.value("data", "")).value_or("?");
    return "<none>";
  }

  static constexpr const char* kPassword = "correct horse";
  static test::MegaPeer* peer_;
  std::string email_;
  fs::path dir_;
  std::size_t log_mark_ = 0;
};
test::MegaPeer* MegaProvider::peer_ = nullptr;

// ---- login ----

TEST_F(MegaProvider, LogsInWithEitherKeyVersionAndTwoFactorCodes) {
  struct Case {
    const char* what;
    json desc;
    std::string mfa_field;
  } cases[] = {
      {"version 1", {{"version", 1}}, ""},
      {"version 2", {{"version", 2}}, ""},
      {"two-factor code", {{"mfa", "123456"}}, " 123456 "},
      {"code with inner blanks", {{"mfa", "12 34"}}, "  12 34\t"},
  };
  for (auto& c : cases) {
    // Gives each case a new account; with the old one the session would still be signed in and the
    // case would test no login.
    SetUp();
    account(c.desc);
    put("/", "Docs", "folder");
    // The code is stripped of blanks at both ends but keeps those inside: "  12 34\t" has to match
    // the account's "12 34".
    auto b = backend("", c.mfa_field);
    EXPECT_EQ(names(b, "/"), std::vector<std::string>{"Docs"}) << c.what;
  }
}

// The texts are compared whole because they tell the user what to do next. Refused sign-ins carry
// status 401, throttling 429, and answers the client can't use 502.
TEST_F(MegaProvider, LoginRefusalsHaveTheirOwnTexts) {
  const std::string two_factor =
      "MEGA API error (status 401): this account uses two-factor authentication: enter a current code from "
      "your authenticator app in the connection's Two-factor code field, then connect again";
  struct Case {
    const char* what;
    // Goes to the fake with the account and bends its answers, for example by changing fields of a
    // login answer.
    json desc;
    std::string mfa, password, text;
  } cases[] = {
      {"code needed", {{"mfa", "111111"}}, "", kPassword, two_factor},
      {"code refused", {{"mfa", "111111"}}, "222222", kPassword,
       "MEGA API error (status 401): the two-factor code was not accepted. Codes change every 30 seconds: "
       "enter a current one in the connection's Two-factor code field, then connect again"},
      {"unconfirmed", {{"confirmed", false}}, "", kPassword,
       "MEGA API error (status 401): this account isn't confirmed yet: finish signing up from MEGA's "
       "confirmation email"},
      {"wrong password", json::object(), "", "wrong", "MEGA API error (status 401): wrong email or password"},
      {"throttled", {{"throttled", true}}, "", kPassword,
       "MEGA API error (status 429): too many sign-in attempts; wait a while and try again"},
      {"version 3", {{"patch_pre", {{"v", 3}}}}, "", kPassword,
       "MEGA API error (status 502): unknown user login version: `3`"},
      {"v2 without salt", {{"patch_pre", {{"s", nullptr}}}}, "", kPassword,
       "MEGA API error (status 502): missing response field: `s`"},
      {"k of 32 bytes", {{"patch_login", {{"k", mega::b64_encode(std::string(32, 'k'))}}}}, "", kPassword,
       "MEGA API error (status 502): invalid response format"},
      {"short session value", {{"short_csid", true}}, "", kPassword,
       "MEGA API error (status 502): invalid response format"},
  };
  for (auto& c : cases) {
    SetUp();
    account(c.desc);
    auto b = backend("", c.mfa, c.password);
    auto r = backend::list(b, "/");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().fmt(), c.text) << c.what;
    // Nothing of a failed login is kept: the next operation logs in again.
    clear_log();
    (void)backend::list(b, "/");
    EXPECT_EQ(count("us0"), 1) << c.what;
  }
}

// Both threads meet a session with no login and no tree. One of them has to do the work while the
// other waits and uses the result, so each of the three commands appears once.
TEST_F(MegaProvider, TwoTasksOnAFreshSessionShareOneLogin) {
  account({{"version", 1}});
  auto a = backend(), b = backend();
  clear_log();
  std::thread t1([&] { EXPECT_TRUE(backend::list(a, "/")); });
  std::thread t2([&] { EXPECT_TRUE(backend::list(b, "/")); });
  t1.join();
  t2.join();
  EXPECT_EQ(count("us0"), 1);
  EXPECT_EQ(count("us"), 1);
  EXPECT_EQ(count("f"), 1);
}

// ---- the tree ----

TEST_F(MegaProvider, TreeIsPolledAfterFiveSecondsAndFetchedAfterThreeHundred) {
  account();
  auto b = backend();
  ASSERT_TRUE(backend::list(b, "/"));
  clear_log();
  advance(1s);
  ASSERT_TRUE(backend::list(b, "/"));
  EXPECT_EQ(requests(), 0);
  advance(6s);  // no events yet: the poll answers "w" and stamps the check
  ASSERT_TRUE(backend::list(b, "/"));
  EXPECT_EQ(count("/sc"), 1);
  EXPECT_EQ(count("f"), 0);
  clear_log();
  advance(1s);
  ASSERT_TRUE(backend::list(b, "/"));
  EXPECT_EQ(requests(), 0);
  advance(301s);
  ASSERT_TRUE(backend::list(b, "/"));
  EXPECT_EQ(count("f"), 1);
  EXPECT_EQ(count("/sc"), 0);
}

TEST_F(MegaProvider, EventsAddRenameAndRemoveNodes) {
  account();
  std::string docs = put("/", "Docs", "folder");
  auto b = backend();
  ASSERT_EQ(names(b, "/"), std::vector<std::string>{"Docs"});
  // With "event" set the change is also queued for the next poll, which is how the cached tree
  // learns of it.
  std::string added = put("/Docs", "new.txt", "file", "hello", {{"event", true}});
  put("/Docs", "inner", "folder", "", {{"event", true}});
  put("/Docs/inner", "deep.txt", "file", "x", {{"event", true}});
  clear_log();
  advance(6s);
  // The three events build on each other: deep.txt can be placed because inner was added just
  // before it.
  EXPECT_EQ(names(b, "/Docs"), (std::vector<std::string>{"inner", "new.txt"}));
  EXPECT_EQ(count("f"), 0);
  peer_->post("/test/rename", json({{"email", email_}, {"h", added}, {"name", "renamed.txt"}}).dump());
  // An event for a handle the tree doesn't know must be passed over without spoiling the rename
  // before it.
  peer_->post("/test/rename", json({{"email", email_}, {"h", "unknownh"}, {"name", "x"}}).dump());
  advance(6s);
  EXPECT_EQ(names(b, "/Docs"), (std::vector<std::string>{"inner", "renamed.txt"}));
  // One event removes the folder, and what lay below it has to go as well: /Docs/inner is looked
  // up next.
  peer_->post("/test/remove", json({{"email", email_}, {"h", docs}}).dump());
  advance(6s);
  EXPECT_TRUE(names(b, "/").empty());
  EXPECT_EQ(backend::list(b, "/Docs/inner").error().fmt(), "MEGA API error (status 404): /Docs/inner not found");
  // Nothing has been fetched since the mark, so each of these changes came in through polls.
  EXPECT_EQ(count("f"), 0);
}

TEST_F(MegaProvider, BusyPollsGiveUpIntoAFullFetch) {
  account();
  auto b = backend();
  ASSERT_TRUE(backend::list(b, "/"));
  peer_->post("/test/sc_faults", json::array({{{"bare", "-3"}}, {{"bare", "-3"}}, {{"bare", "-3"}},
                                              {{"bare", "-3"}}, {{"bare", "-3"}}, {{"bare", "-3"}}})
                                      .dump());
  clear_log();
  advance(6s);
  ASSERT_TRUE(backend::list(b, "/"));
  // Six busy answers use up the attempts of the poll. The listing still succeeds, because a poll
  // that fails falls back to one full fetch.
  EXPECT_EQ(count("/sc"), 6);
  EXPECT_EQ(count("f"), 1);
}

TEST_F(MegaProvider, ExpiredSessionOnAPollLogsInOnceMore) {
  account();
  auto b = backend();
  ASSERT_TRUE(backend::list(b, "/"));
  // Ends the session on the server while the client still believes in it; the 6 s then make the
  // poll the first request to find out.
  peer_->post("/test/expire", json({{"email", email_}}).dump());
  clear_log();
  advance(6s);
  ASSERT_TRUE(backend::list(b, "/"));
  EXPECT_EQ(count("us"), 1);
}

TEST_F(MegaProvider, ReadyEventsWhileAnotherTaskHoldsTheTreeLeadToAFetch) {
  account();
  auto b = backend();
  ASSERT_TRUE(backend::list(b, "/"));
  auto client = mega::login(rec(b));
  ASSERT_TRUE(client);
  // Keeps a reference to the tree, as a long operation would, while the listing below wants to
  // refresh it.
  auto held = mega::tree(rec(b), **client);
  ASSERT_TRUE(held);
  const auto before = (*held)->nodes.size();
  put("/", "late", "folder", "", {{"event", true}});
  clear_log();
  advance(6s);
  EXPECT_EQ(names(b, "/"), std::vector<std::string>{"late"});
  // The poll brings an event, but a tree in use elsewhere can't be changed in place, so a new one
  // is fetched. The holder goes on with the tree it had, which the node count below confirms.
  EXPECT_EQ(count("/sc"), 1);
  EXPECT_EQ(count("f"), 1);
  EXPECT_EQ((*held)->nodes.size(), before);
}

// A server that takes a request in and never answers: every MEGA request
// gives up once the answer deadline passes, while the fake still holds it.
TEST_F(MegaProvider, StalledRequestsGiveUpAtTheAnswerDeadline) {
  http::Timeouts shorter = http::timeouts();
  // Cuts the wait for an answer to 2 s, so that the stalled cases end quickly.
  shorter.head = 2s;
  http::ScopedTimeouts scoped(shorter);
  struct Case {
    std::string path;  // the requests held
    std::function<void(const Backend&)> call;
  };
  const std::vector<Case> cases = {
      // A poll that fails leaves the tree stale: a full fetch serves the listing.
      {"/sc",
       [&](const Backend& b) {
         advance(6s);
         EXPECT_EQ(names(b, "/"), (std::vector<std::string>{"x.bin"}));
       }},
      {"/dl/",
       [&](const Backend& b) {
         // A download has no second way to its data, so here the deadline reaches the caller as an
         // error.
         auto r = backend::download(b, "/x.bin", local("x"));
         ASSERT_FALSE(r);
         EXPECT_NE(r.error().fmt().find("did not answer in time"), std::string::npos) << r.error().fmt();
       }},
      {"/ul/",
       [&](const Backend& b) {
         test::write_file(local("up"), "new bytes");
         auto r = backend::upload(b, "/up.bin", local("up"));
         ASSERT_FALSE(r);
         EXPECT_NE(r.error().fmt().find("no progress"), std::string::npos) << r.error().fmt();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    SetUp();
    account();
    put("/", "x.bin", "file", test::pattern(1000));
    auto b = backend();
    // Signs in and fills the tree before the stall is set, so that the request held is the one the
    // case names.
    ASSERT_TRUE(backend::list(b, "/"));
    peer_->post("/test/stall", json({{"path", c.path}, {"count", 1}}).dump());
    c.call(b);
    // Still held: the call ended at its own deadline, not at the server's.
    EXPECT_EQ(json::parse(peer_->get("/test/stalled")), 1);
    peer_->post("/test/release", "null");
  }
}

// A poll or fetch the server holds keeps only its own task waiting: the
// other tasks of the account go on with the tree as it stands.
TEST_F(MegaProvider, AStalledRefreshHoldsUpNoOtherTask) {
  struct Case {
    std::string name;
    std::function<void(const Backend&)> call;
  };
  const std::vector<Case> cases = {
      {"list", [&](const Backend& b) { EXPECT_EQ(names(b, "/"), (std::vector<std::string>{"Docs"})); }},
      {"mkdir", [&](const Backend& b) { EXPECT_TRUE(backend::mkdir(b, "/Docs/new")); }},
      {"read", [&](const Backend& b) { EXPECT_EQ(backend::read_bytes(b, "/Docs/a.txt").value_or(""), "a"); }},
  };
  // Each kind of refresh is held against each operation, six combinations in all.
  for (const auto& r : kRefreshes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(r.name + " held, " + c.name);
      SetUp();
      account();
      put("/", "Docs", "folder");
      put("/Docs", "a.txt", "file", "a");
      // Two backends on one account, and so on one session and one cached tree.
      auto refreshing = backend(), other = backend();
      ASSERT_TRUE(backend::list(refreshing, "/"));
      HeldRefresh held;
      hold_refresh(held, refreshing, r, false);
      c.call(other);
      // Still false here means that the other task's call returned while the refresh was held. The
      // release must follow before `held` is destroyed, because its destructor joins.
      EXPECT_FALSE(held.done) << "the other task waited for the held " << r.name;
      peer_->post("/test/release", "null");
    }
  }
}

// The server answers a poll or fetch from the tree as it stood before a
// folder was made, and that answer arrives only after the folder was made
// and settled: the older picture must not replace the tree that shows it.
TEST_F(MegaProvider, AnOlderAnswerNeverReplacesATreeThatShowsALaterChange) {
  for (const auto& r : kRefreshes) {
    SCOPED_TRACE(r.name);
    SetUp();
    account();
    put("/", "Docs", "folder");
    auto refreshing = backend(), maker = backend();
    ASSERT_TRUE(backend::list(refreshing, "/"));
    // Something for the held poll to bring: an older batch, not a wait.
    put("/", "Other", "folder", "", {{"event", true}});
    {
      HeldRefresh held;
      // With `answer` set the fake composes its reply now, before /New exists, and delivers it at
      // the release.
      hold_refresh(held, refreshing, r, true);
      EXPECT_TRUE(backend::mkdir(maker, "/New"));
      EXPECT_FALSE(held.done) << "the folder was made only after the held " << r.name << " was answered";
      peer_->post("/test/release", "null");
    }
    {
      // Looks at the cached tree itself, under its lock. A listing might refresh first and so hide
      // that the old answer had been stored. The block above has already joined the listing, so
      // the late answer has been dealt with by now.
      mega::Session& s = *rec(maker).session;
      std::lock_guard lock(s.tree_lock);
      ASSERT_TRUE(s.tree.tree);
      EXPECT_TRUE(mega::walk(*s.tree.tree, {"New"})) << "the older " << r.name << " replaced the tree";
    }
    // Refusing the old answer must not lose its news either: Other still turns up.
    EXPECT_EQ(names(maker, "/"), (std::vector<std::string>{"Docs", "New", "Other"}));
  }
}

TEST_F(MegaProvider, MemoryGuardDropsIdleTreesAndSkipsBusyOnes) {
  account();
  auto idle = backend();
  ASSERT_TRUE(backend::list(idle, "/"));
  const std::string other = "other-" + email_;
  account({{"email", other}});
  auto busy = backend("", "", kPassword, other);
  ASSERT_TRUE(backend::list(busy, "/"));
  {
    // Holding the lock makes this session look busy. The guard has to skip it rather than wait,
    // since the lock is held by the very thread that calls it.
    std::lock_guard hold(rec(busy).session->tree_lock);
    // At least one, not exactly one: sessions of earlier tests live on in the process and may have
    // trees to drop too.
    EXPECT_GE(mega::drop_idle_trees(), 1u);
    EXPECT_TRUE(rec(busy).session->tree.tree);
  }
  EXPECT_FALSE(rec(idle).session->tree.tree);
  clear_log();
  ASSERT_TRUE(backend::list(idle, "/"));
  // Dropping a tree leaves the login in place, so the next listing costs one fetch and no sign-in.
  EXPECT_EQ(count("f"), 1);
  EXPECT_EQ(count("us"), 0);
}

// ---- folders and deletion ----

TEST_F(MegaProvider, MkdirCreatesEachMissingFolderOnce) {
  account();
  put("/", "a", "folder");
  put("/", "file", "file", "data");
  auto b = backend();
  clear_log();
  ASSERT_TRUE(backend::mkdir(b, "/a/b/c"));
  // /a exists already, so the two creations are b and c.
  EXPECT_EQ(count("p"), 2);
  EXPECT_GE(count("/sc"), 2);  // each creation settled from its events
  EXPECT_EQ(names(b, "/a/b"), std::vector<std::string>{"c"});
  clear_log();
  // A path without its leading slash means the same folder, and a folder that exists is a success
  // that creates nothing.
  ASSERT_TRUE(backend::mkdir(b, "a/b"));
  EXPECT_EQ(count("p"), 0);
  EXPECT_EQ(backend::mkdir(b, "/file/x").error().fmt(), "MEGA API error (status 409): /file/x: a file is in the way");
  clear_log();
  // Names that could be read as a step in the path, and a backslash, are refused before any
  // request goes out, as the count after the loop shows.
  for (const char* bad : {"/a/../x", "/a/./x", "/a/b\\c"}) {
    auto r = backend::mkdir(b, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().status, 400) << bad;
  }
  EXPECT_EQ(requests(), 0);
  EXPECT_TRUE(violations().empty()) << violations();
}

// Two tasks making the same folder at once (as a WebDAV client's parallel
// MKCOLs do) make one folder, not two of the same name.
TEST_F(MegaProvider, ConcurrentMkdirsOfOneFolderMakeItOnce) {
  account();
  auto a = backend(), b = backend();
  ASSERT_TRUE(backend::list(a, "/"));
  clear_log();
  // The tree is already loaded, so the next /cs request, the one held here, is the first task's
  // creation of the folder.
  peer_->post("/test/stall", json({{"path", "/cs"}, {"count", 1}}).dump());
  std::thread first([&] { EXPECT_TRUE(backend::mkdir(a, "/dst")); });
  while (json::parse(peer_->get("/test/stalled")) != 1) std::this_thread::sleep_for(5ms);
  advance(6s);  // the second task polls first, so the log shows it has begun
  // If this task merely checked the tree and went ahead, it would find no dst and send a second
  // "p".
  std::thread second([&] { EXPECT_TRUE(backend::mkdir(b, "/dst")); });
  while (count("/sc") < 1) std::this_thread::sleep_for(5ms);
  peer_->post("/test/release", "null");
  first.join();
  second.join();
  EXPECT_EQ(count("p"), 1);
  // The server would keep two folders of one name, so its own nodes are counted as well as the
  // commands.
  int made = 0;
  for (auto& n : tree()) made += n.value("name", "") == "dst";
  EXPECT_EQ(made, 1);
}

TEST_F(MegaProvider, MkdirFailsWhenTheNewFolderNeverAppears) {
  account();
  auto b = backend();
  ASSERT_TRUE(backend::list(b, "/"));
  // The server accepts the "p" but keeps nothing.
  peer_->post("/test/faults", json::array({{{"pretend", json::array({{{"f", json::array()}}})}}}).dump());
  clear_log();
  auto r = backend::mkdir(b, "/z");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "MEGA API error (status 502): /z: the new folder z did not appear");
  // The creation isn't sent again when the folder fails to show up: if the server had kept the
  // first one after all, a second "p" would leave two.
  EXPECT_EQ(count("p"), 1);
}

TEST_F(MegaProvider, MkdirMakesAMissingStartFolder) {
  account();
  auto b = backend("/Work/2024");
  // Neither Work nor 2024 exists yet, so this one call makes three folders.
  ASSERT_TRUE(backend::mkdir(b, "/x"));
  auto top = backend();
  EXPECT_EQ(names(top, "/Work/2024"), std::vector<std::string>{"x"});
}

TEST_F(MegaProvider, DeleteMovesIntoTheRubbishBin) {
  account();
  put("/", "Docs", "folder");
  std::string old = put("/Docs", "old.txt", "file", "bye");
  auto b = backend();
  ASSERT_EQ(names(b, "/Docs"), std::vector<std::string>{"old.txt"});
  clear_log();
  ASSERT_TRUE(backend::remove(b, "/Docs/old.txt", false));
  // Deleting is a single move command, so the file can still be recovered from the bin.
  EXPECT_EQ(count("m"), 1);
  EXPECT_TRUE(names(b, "/Docs").empty());
  bool in_trash = false;
  auto ids = json::parse(peer_->post("/test/tree", json({{"email", email_}}).dump()));
  std::string trash;
  // Type 4 is the bin's own node; the deleted file must now have that node's handle as its parent.
  for (auto& n : ids)
    if (n["t"] == 4) trash = n["h"];
  for (auto& n : ids) in_trash |= n["h"] == old && n["p"] == trash;
  EXPECT_TRUE(in_trash);
  // An empty path and doubled slashes both come down to the start folder, which can't be deleted.
  // /Docs/old shows that a name has to match whole, not just its beginning.
  struct Case {
    const char* path;
    std::string text;
  } cases[] = {
      {"/", "MEGA API error (status 400): won't delete the folder the connection opens at"},
      {"//", "MEGA API error (status 400): won't delete the folder the connection opens at"},
      {"/Docs/old", "MEGA API error (status 404): /Docs/old not found"},
  };
  for (auto& c : cases) EXPECT_EQ(backend::remove(b, c.path, true).error().fmt(), c.text) << c.path;
  EXPECT_EQ(mega::not_found("").fmt(), "MEGA API error (status 404): / not found");
}

TEST_F(MegaProvider, BucketsAreTheTopFoldersWhateverTheStartFolder) {
  account();
  put("/", "Work", "folder");
  put("/", "Photos", "folder");
  put("/", "notes.txt", "file", "n");
  put("/Work", "inner", "folder");
  auto b = backend("/Work");
  // Reads the account's top level even though this backend opens at /Work. Files are left out and
  // the names are sorted: Photos comes first although Work was made first.
  auto buckets = mega::list_buckets(rec(b));
  ASSERT_TRUE(buckets);
  EXPECT_EQ(*buckets, (std::vector<std::string>{"Photos", "Work"}));
  EXPECT_EQ(names(b, "/"), std::vector<std::string>{"inner"});
}

// ---- listing ----

TEST_F(MegaProvider, ListingFollowsTheStartFolderAndTheNameRules) {
  account();
  put("/", "Work", "folder", "", {{"ts", 1700000000}});
  put("/Work", "2024", "folder");
  put("/Work/2024", "docs", "folder", "", {{"ts", 1714558830}});
  put("/Work/2024/docs", "a.txt", "file", "aaa", {{"mtime", 1700000000}});
  put("/Work/2024/docs", "report.pdf", "file", "old", {{"mtime", 1600000000}});
  put("/Work/2024/docs", "report.pdf", "file", "newer", {{"mtime", 1650000000}});
  put("/Work/2024/docs", "..", "folder");
  put("/Work/2024/docs", "back\\slash", "file", "b");
  put("/Work/2024", "both", "file", "f", {{"mtime", 1800000000}});
  put("/Work/2024", "both", "folder", "", {{"mtime", 1000}});
  auto b = backend("Work/2024");
  for (const char* path : {"docs", "/docs", "docs/"}) {
    // Three spellings of one folder. Of the five nodes put there, ".." and the name with a
    // backslash are left out and the two report.pdf become one, which leaves two entries.
    auto entries = backend::list(b, path);
    ASSERT_TRUE(entries) << entries.error().fmt();
    ASSERT_EQ(entries->size(), 2u) << path;
    // Paths are counted from the start folder, so /Work/2024 doesn't appear in them.
    EXPECT_EQ((*entries)[0].path, "/docs/a.txt");
    EXPECT_EQ((*entries)[1].path, "/docs/report.pdf");
    // The newer report.pdf wins: "newer" has 5 bytes, and 1650000000 is the time on the next line.
    EXPECT_EQ((*entries)[1].size, 5u);
    EXPECT_EQ((*entries)[1].modified, "2022-04-15T05:20:00+00:00");
  }
  auto top = backend::list(b, "/");
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 2u);
  EXPECT_EQ((*top)[0].name, "docs");
  EXPECT_TRUE((*top)[0].is_dir);
  EXPECT_EQ((*top)[0].size, 0u);
  EXPECT_EQ((*top)[0].modified, "2024-05-01T10:20:30+00:00");
  EXPECT_EQ((*top)[1].name, "both");  // the newer of a file and a folder: the file
  EXPECT_FALSE((*top)[1].is_dir);
  // Since the file called both hides the folder of that name, /both/x is not found. "/docs/.."
  // neither climbs to the parent nor opens the folder that bears this name.
  struct Case {
    const char* path;
    std::string text;
  } cases[] = {
      {"/docs/a.txt", "MEGA API error (status 400): /docs/a.txt is not a folder"},
      {"/both", "MEGA API error (status 400): /both is not a folder"},
      {"/both/x", "MEGA API error (status 404): /both/x not found"},
      {"/missing", "MEGA API error (status 404): /missing not found"},
      {"/docs/..", "MEGA API error (status 404): /docs/.. not found"},
  };
  for (auto& c : cases) EXPECT_EQ(backend::list(b, c.path).error().fmt(), c.text) << c.path;
  auto root = backend();
  EXPECT_EQ(names(root, "/"), std::vector<std::string>{"Work"});  // no Inbox, no Trash
  // The newer of two same-named files is the one a path opens.
  ASSERT_TRUE(backend::download(b, "/docs/report.pdf", local("r")));
  EXPECT_EQ(test::read_file(local("r")), "newer");
}

TEST_F(MegaProvider, SameTimesPreferTheGreaterHandle) {
  account();
  std::string h1 = put("/", "x", "file", "one", {{"mtime", 5000}});
  std::string h2 = put("/", "x", "file", "two", {{"mtime", 5000}});
  auto b = backend();
  ASSERT_TRUE(backend::download(b, "/x", local("x")));
  // The fake picks the handles, so either file may have the greater one; the expectation follows
  // the comparison. The rule gives the same file each time, whatever order the nodes arrive in.
  EXPECT_EQ(test::read_file(local("x")), h1 > h2 ? "one" : "two");
}

// ---- transfers ----

TEST_F(MegaProvider, RoundTripsOfEverySizeOfChunkPlan) {
  account();
  put("/", "up", "folder");
  auto b = backend();
  // An empty file, one shorter than a cipher block, one just past 8 KiB, one of exactly 128 KiB,
  // one a byte longer, and 3 MiB, which spans many chunks.
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{8193}, std::size_t{131072},
                           std::size_t{131073}, std::size_t{3} << 20}) {
    const std::string data = test::pattern(size, static_cast<std::uint32_t>(size));
    const std::string name = "f" + std::to_string(size);
    test::write_file(local(name), data);
    auto up = backend::upload(b, "/up/" + name, local(name));
    ASSERT_TRUE(up) << size << ": " << up.error().fmt();
    // Takes the contents as the fake decrypted them. A round trip alone would also pass if upload
    // and download made the same mistake.
    std::string stored_data = "<none>";
    for (auto& n : tree())
      if (n["name"] == name) stored_data = mega::b64_decode(n.value("data", "")).value_or("?");
    EXPECT_EQ(stored_data, data) << size;
    ASSERT_TRUE(backend::download(b, "/up/" + name, local(name + ".back"))) << size;
    EXPECT_EQ(test::read_file(local(name + ".back")), data) << size;
    auto bytes = backend::read_bytes(b, "/up/" + name);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, data);
  }
  EXPECT_TRUE(violations().empty()) << violations();
}

TEST_F(MegaProvider, UploadOverAFileReplacesItOnce) {
  account();
  put("/", "a", "folder");
  put("/a", "b.txt", "file", "old");
  put("/a", "dir", "folder");
  auto b = backend();
  ASSERT_TRUE(backend::list(b, "/a"));
  clear_log();
  ASSERT_TRUE(backend::write_bytes(b, "/a/b.txt", "new content"));
  // The old node is removed with one "d", not moved into the bin as backend::remove does.
  EXPECT_EQ(count("d"), 1);
  auto entries = backend::list(b, "/a");
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 2u);
  EXPECT_EQ(*backend::read_bytes(b, "/a/b.txt"), "new content");
  // Counts over the whole account, bin included, so an old version left anywhere would show.
  int named = 0;
  for (auto& n : tree()) named += n["name"] == "b.txt";
  EXPECT_EQ(named, 1);
  test::write_file(local("f"), "x");
  clear_log();
  // The three refusals come before an upload address is asked for, so no contents are sent in
  // vain. An upload doesn't make missing folders either.
  EXPECT_EQ(backend::upload(b, "/a/dir", local("f")).error().fmt(), "MEGA API error (status 409): /a/dir is a folder");
  EXPECT_EQ(backend::upload(b, "/nope/f", local("f")).error().fmt(), "MEGA API error (status 404): /nope not found");
  EXPECT_EQ(backend::upload(b, "/a/..", local("f")).error().fmt(), "MEGA API error (status 400): invalid file name: ..");
  EXPECT_EQ(count("u"), 0);
}

// A stop while an upload's contents are on their way ends it before any
// node is made: the file there keeps its contents.
TEST_F(MegaProvider, AStoppedUploadLeavesTheFileWhole) {
  account();
  put("/", "a", "folder");
  put("/a", "b.txt", "file", "old");
  auto b = backend();
  // 64 MiB gives the stop time to arrive during the transfer, and a sparse file takes hardly any
  // disk space for it.
  ASSERT_TRUE(test::make_sparse_file(local("big"), 64u << 20));
  // A busy machine may let a whole upload through before the stop: it then
  // landed whole, and the next try stops it.
  bool stopped = false;
  for (int attempt = 0; attempt < 3 && !stopped; ++attempt) {
    clear_log();
    Result<void> up;
    {
      // Asks for the stop once the upload begins to read the local file, so the upload address has
      // been obtained and the contents are under way.
      test::StopAtFirstRead watch(local("big"));
      up = backend::upload(b, "/a/b.txt", local("big"), watch.token());
    }
    if (up) {
      // The upload finished and replaced the file, so the old contents are put back before the
      // next try checks for them.
      ASSERT_TRUE(backend::write_bytes(b, "/a/b.txt", "old"));
      continue;
    }
    EXPECT_EQ(up.error().kind, Error::Kind::Cancelled) << up.error().fmt();
    // The new node is made by "p" after the contents have arrived, and the old one removed by "d"
    // after that. Neither may appear after a stop, or the file could be lost or doubled.
    EXPECT_EQ(count("p"), 0);
    EXPECT_EQ(count("d"), 0);
    EXPECT_EQ(backend::read_bytes(b, "/a/b.txt").value_or("?"), "old");
    stopped = true;
  }
  EXPECT_TRUE(stopped);
  int named = 0;
  for (auto& n : tree()) named += n["name"] == "b.txt";
  EXPECT_EQ(named, 1);
}

// Node keys can reach the account wrapped in a share's key or with RSA instead of the account's
// own key. Names are encrypted as well, so the listing already depends on unwrapping them
// correctly.
TEST_F(MegaProvider, SharedAndRsaWrappedKeysDecrypt) {
  account();
  put("/", "shared", "folder", "", {{"key", "share"}});
  put("/shared", "s.txt", "file", "from a share", {{"key", "share"}});
  put("/", "r.txt", "file", "rsa wrapped", {{"key", "rsa"}});
  auto b = backend();
  // Folders come before files, which puts shared ahead of r.txt.
  EXPECT_EQ(names(b, "/"), (std::vector<std::string>{"shared", "r.txt"}));
  EXPECT_EQ(*backend::read_bytes(b, "/shared/s.txt"), "from a share");
  EXPECT_EQ(*backend::read_bytes(b, "/r.txt"), "rsa wrapped");
}

TEST_F(MegaProvider, DownloadFailures) {
  account();
  std::string h = put("/", "x.bin", "file", test::pattern(300000));
  put("/", "y.bin", "file", test::pattern(300000));
  put("/", "dir", "folder");
  auto b = backend();
  peer_->post("/test/corrupt", json({{"email", email_}, {"h", h}}).dump());
  auto r = backend::download(b, "/x.bin", local("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "MEGA: the downloaded file failed its integrity check");
  EXPECT_FALSE(fs::exists(local("x")));
  // Neither the target nor a temporary file may be left behind after the failed check.
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_EQ(backend::download(b, "/dir", local("d")).error().fmt(), "MEGA API error (status 400): /dir is a folder");
  EXPECT_EQ(backend::download(b, "/none", local("d")).error().fmt(), "MEGA API error (status 404): /none not found");
  EXPECT_TRUE(fs::is_empty(dir_));
  // A local file that takes no bytes: MEGA's own words before the system's.
  auto full = backend::fetch(b, "/y.bin", test::full_disk_file(dir_).string(), {});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().fmt(), "MEGA: " + util::os_error(ENOSPC));
}

// Whole reads and ranges hand bytes on as they are decrypted; a range is
// asked from the block it starts in; a body cut short fails.
TEST_F(MegaProvider, DownloadsStreamTakeRangesAndFailShort) {
  account();
  // 3 MiB and 5 bytes, so the file ends in the middle of a 16-byte cipher block.
  const std::string content = test::pattern((3u << 20) + 5, 9);
  put("/", "s.bin", "file", content);
  auto b = backend();
  test::check_fake_downloads(
      b, "/s.bin", content, dir_,
      [&](const std::string& q) {
        json arg = json::object();
        // Turns a query such as "key=value" into the JSON object the fake expects; text without
        // "=" sends an empty object.
        if (auto eq = q.find('='); eq != std::string::npos) arg[q.substr(0, eq)] = q.substr(eq + 1);
        return json::parse(peer_->post("/test/bodies", arg.dump()));
      },
      15);
  EXPECT_TRUE(violations().empty()) << violations();
}

// The MAC covers the whole file: a streamed read keeps its last chunk back
// until the MAC is verified, so a corrupted file never reaches its end,
// wherever the damage is.
TEST_F(MegaProvider, CorruptedFileFailsShortOfItsEnd) {
  account();
  const std::string content = test::pattern(3u << 20, 4);
  struct Case {
    const char* name;
    // -1 means the last byte.
    std::int64_t at;  // the ciphertext byte flipped
  };
  const Case cases[] = {{"middle", static_cast<std::int64_t>(content.size() / 2)}, {"last byte", -1}};
  for (const Case& c : cases) {
    const std::string h = put("/", c.name, "file", content);
    peer_->post("/test/corrupt", json({{"email", email_}, {"h", h}, {"at", c.at}}).dump());
  }
  auto b = backend();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Handed got;
    auto fetched = backend::fetch(b, std::string("/") + c.name, "", test::gather_into(got));
    ASSERT_FALSE(fetched) << "a corrupted file was handed on whole";
    EXPECT_EQ(fetched.error().fmt(), "MEGA: the downloaded file failed its integrity check");
    // Some data must have been handed on before the failure, or the test would pass for a client
    // that reads the whole file before it delivers.
    EXPECT_GT(got.calls, 0);
    EXPECT_LT(got.bytes.size(), content.size());
    if (c.at < 0) {
      // With the damage in the last byte, the bad chunk is the one kept back, so what was handed
      // on must be a true beginning of the file. In the other case the flipped byte may already
      // have gone out, so nothing is claimed. Comparing inside EXPECT_TRUE keeps megabytes of data
      // out of a failure message.
      EXPECT_TRUE(got.bytes == content.substr(0, got.bytes.size()));
    }
  }
}

TEST_F(MegaProvider, ExpiredSessionOnADownloadLogsInOnceMore) {
  account();
  put("/", "x", "file", "payload");
  auto b = backend();
  ASSERT_TRUE(backend::list(b, "/"));
  peer_->post("/test/expire", json({{"email", email_}}).dump());
  clear_log();
  auto got = backend::read_bytes(b, "/x");
  ASSERT_TRUE(got) << got.error().fmt();
  EXPECT_EQ(*got, "payload");
  EXPECT_EQ(count("us"), 1);
  // The clock hasn't moved, so no poll comes first and the expired session shows at the download's
  // own "g": one refused, and one repeated after the new login.
  EXPECT_EQ(count("g"), 2);
}

TEST_F(MegaProvider, GigabyteDownloadStreams) {
  // Sanitizers add memory of their own, which would make the bound meaningless.
  VELLORA_SKIP_MEMORY_BOUND_UNDER_SANITIZER();
  account();
  constexpr std::uint64_t kSize = 1ull << 30;
  auto made = json::parse(peer_->post(
      "/test/put", json({{"email", email_}, {"path", "/"}, {"name", "big"}, {"kind", "file"}, {"generate", kSize}}).dump()));
  auto b = backend();
  // Signs in and loads the tree first, so that their memory is part of the starting figure.
  ASSERT_TRUE(backend::list(b, "/"));
  const long before = test::peak_rss_kib();
  ASSERT_TRUE(backend::download(b, "/big", local("big")));
  const long after = test::peak_rss_kib();
  // The peak can't fall, so the difference is what the download added to it. 64 MiB for a file of
  // 1 GiB leaves no room for holding the file in memory.
  EXPECT_LT(after - before, 64 * 1024) << "peak grew from " << before << " KiB to " << after << " KiB";
  EXPECT_EQ(fs::file_size(local("big")), kSize);
  std::string hex;
  // Hashed by an outside program, which spares this process from reading the file. The digest is
  // the first 64 characters of its output; if the program can't run, hex stays empty and the
  // comparison fails.
  if (FILE* p = ::popen(("sha256sum '" + local("big") + "'").c_str(), "r")) {
    char line[200] = {};
    if (std::fgets(line, sizeof line, p)) hex = std::string(line).substr(0, 64);
    ::pclose(p);
  }
  EXPECT_EQ(hex, made["sha256"].get<std::string>());
}

}  // namespace
}  // namespace vellora
