// The sign-in flow against the fake authorization server, with a workspace
// that plays the browser: it asks the fake for the consent page and follows
// the redirect to the flow's listener.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "peer/gdrive/google_fixture.h"
#include "platform/workspace.h"
#include "src/commands/oauth_commands.h"
#include "src/storage/oauth/signin.h"

namespace vellora {
namespace {

class FakeBrowser : public platform::Workspace {
 public:
  std::function<std::string(std::string)> tamper = [](std::string u) { return u; };
  std::vector<std::string> stray_paths;  // asked of the listener first
  bool silent_client = false;            // a connection that says nothing, held open
  bool absent = false;                   // nobody follows the link
  // A connection that sends its request a byte at a time and never ends it;
  // the redirect follows once it has begun, or once the listener has cut it
  // off. In the second case each byte moves the listener's clock on by
  // step_clock, so only a limit on the whole request can end it.
  enum class Trickle { none, redirect_meanwhile, redirect_after_cut };
  Trickle trickle = Trickle::none;
  std::function<void()> step_clock = [] {};
  // Bytes at most: a bound for a listener that never cuts it off, not a
  // measure of anything (the request never ends within it).
  static constexpr std::size_t kTrickleBound = 1000;
  bool trickler_cut = false;  // the listener closed it
  std::string silent_got;     // what the silent client received

  ~FakeBrowser() override {
    if (thread_.joinable()) thread_.join();
  }
  std::expected<void, std::string> open_uri(std::string_view uri) override {
    opened = std::string(uri);
    if (!absent) thread_ = std::thread([this, u = tamper(opened)] { browse(u); });
    return {};
  }
  std::expected<void, std::string> reveal(std::string_view) override { return std::unexpected("no"); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  std::string opened;
  std::vector<std::pair<int, std::string>> pages;  // status and body of each listener answer

 private:
  void get(const http::Client& c, const std::string& url) {
    auto r = c.send(http::Request{"GET", url});
    if (!r) {
      pages.emplace_back(0, r.error().fmt());
      return;
    }
    pages.emplace_back(r->status(), r->read_all(http::kMaxAnswerBody).value_or(""));
  }
  void browse(const std::string& consent) {
    http::ClientOptions o;
    o.follow_redirects = false;
    http::Client c(o);
    auto r = c.send(http::Request{"GET", consent});
    if (!r || r->status() != 302) return;
    const std::string location(r->header("Location").value_or(""));
    const std::string base = location.substr(0, location.find("/callback"));
    for (const auto& p : stray_paths) get(c, base + p);
    const auto port = static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
    int silent = -1;
    if (silent_client) silent = connect_to(port);
    std::thread trickler;
    std::mutex trickle_mu;
    std::condition_variable trickle_cv;
    std::size_t sent = 0;
    bool over = false;
    if (trickle != Trickle::none) {
      trickler = std::thread([&, port] {
        const int fd = connect_to(port);
        const std::string request = "GET /slow?" + std::string(kTrickleBound, 'x');
        bool cut = false;
        for (std::size_t i = 0; i < kTrickleBound && !cut; ++i) {
          if (::send(fd, &request[i], 1, MSG_NOSIGNAL) != 1) break;
          {
            std::lock_guard lock(trickle_mu);
            ++sent;
          }
          trickle_cv.notify_all();
          if (trickle == Trickle::redirect_after_cut) step_clock();
          // The listener's close (or a page) ends it.
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 20) > 0) {
            char buf[4096];
            while (::recv(fd, buf, sizeof buf, 0) > 0) {
            }
            cut = true;
          }
        }
        trickler_cut = cut;
        ::close(fd);
        {
          std::lock_guard lock(trickle_mu);
          over = true;
        }
        trickle_cv.notify_all();
      });
      // The trickler has begun before the redirect comes; bounded by its own
      // end, which comes after at most kTrickleBound bytes.
      std::unique_lock lock(trickle_mu);
      trickle_cv.wait(lock, [&] { return sent >= 3 || over; });
      if (trickle == Trickle::redirect_after_cut) trickle_cv.wait(lock, [&] { return over; });
    }
    get(c, location);
    if (trickler.joinable()) trickler.join();
    if (silent >= 0) {
      char buf[256];
      for (ssize_t n; (n = ::recv(silent, buf, sizeof buf, 0)) > 0;) silent_got.append(buf, static_cast<std::size_t>(n));
      ::close(silent);
    }
  }
  static int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }
  std::thread thread_;
};

class SignInFake : public test::GoogleFake {
 protected:
  void SetUp() override {
    GoogleFake::SetUp();
    platform::set_workspace(&browser_);
    oauth::SyncSeam seam;
    seam.connections_changed = [this] { ++told_; };
    oauth::set_sync_seam(seam);
  }
  void TearDown() override {
    browser_.join();
    platform::set_workspace(nullptr);
    GoogleFake::TearDown();
  }
  std::expected<std::string, std::string> sign_in(Connection c) {
    auto r = oauth::authorize(std::move(c), commands::open_url);
    browser_.join();
    return r;
  }
  FakeBrowser browser_;
  int told_ = 0;
  oauth::ScopedSignInTimings timings_{{std::chrono::milliseconds(3000), std::chrono::milliseconds(700),
                                       std::chrono::milliseconds(20)}};
};

TEST_F(SignInFake, SuccessStoresTheTokenSavesTheConnectionAndLists) {
  control("plant?name=one");
  control("plant?name=two&folder=1");
  browser_.stray_paths = {"/", "/favicon.ico", "/callback"};
  auto r = sign_in(connection());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "My Drive is connected (2 top-level items)");
  auto stored = config::secret_get("conn-1").value();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(oauth::refresh_token_of(oauth::parse_token(*stored)));
  auto saved = config::load_connections().value();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].id, "conn-1");
  EXPECT_EQ(told_, 1);
  ASSERT_EQ(browser_.pages.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(browser_.pages[i].first, 404);
    EXPECT_NE(browser_.pages[i].second.find("This page isn&#39;t part of the current Vellora sign-in."),
              std::string::npos);
  }
  EXPECT_EQ(browser_.pages[3].first, 200);
  EXPECT_NE(browser_.pages[3].second.find("Authorization complete."), std::string::npos);
  EXPECT_EQ(stats()["authorization_code"], 1);
}

TEST_F(SignInFake, RefusalsAndMissingCodesEndTheFlow) {
  struct Case {
    std::string knobs;
    std::string reply;
    std::string page;  // a piece of the browser's page
  };
  const std::vector<Case> cases{
      {"consent=error&error=access_denied&error_description=",
       "the provider refused the authorization: access_denied", "Authorization failed: access_denied."},
      {"consent=error&error=access_denied&error_description=You+said+%3Cno%3E+%26+left",
       "the provider refused the authorization: You said <no> & left",
       "Authorization failed: You said &lt;no&gt; &amp; left."},
      {"consent=empty_code", "the provider redirected back without an authorization code \u2014 did you cancel?",
       "The provider sent no authorization code."},
      {"consent=wrong_state", "timed out waiting for the provider to redirect back \u2014 try again",
       "This page isn&#39;t part of the current Vellora sign-in."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.knobs);
    control("set?" + c.knobs);
    browser_.pages.clear();
    auto r = sign_in(connection());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.reply);
    ASSERT_EQ(browser_.pages.size(), 1u);
    EXPECT_NE(browser_.pages[0].second.find(c.page), std::string::npos) << browser_.pages[0].second;
    EXPECT_FALSE(config::secret_get("conn-1").value()) << "nothing stored";
  }
}

TEST_F(SignInFake, ASilentClientIsDroppedAndTheFlowGoesOn) {
  browser_.silent_client = true;
  auto r = sign_in(connection());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(browser_.silent_got, "") << "closed without an answer";
}

// A client that sends a byte at a time holds neither the listener nor the
// browser's redirect: the redirect is served beside it, and the client is
// cut off once its whole-request time is up on the listener's clock, though
// each of its bytes came well within that time of the one before.
TEST_F(SignInFake, ASlowClientHoldsUpNeitherTheRedirectNorTheListener) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  std::atomic<Clock::rep> ahead{0};
  // Real time never ends anything here: only the steps below do.
  oauth::ScopedSignInTimings timings(
      {1'000'000s, 600s, 20ms, [&] { return Clock::now() + Clock::duration(ahead.load()); }});
  browser_.step_clock = [&] { ahead += std::chrono::duration_cast<Clock::duration>(60s).count(); };
  using Trickle = FakeBrowser::Trickle;
  for (const Trickle mode : {Trickle::redirect_meanwhile, Trickle::redirect_after_cut}) {
    SCOPED_TRACE(static_cast<int>(mode));
    browser_.trickle = mode;
    browser_.pages.clear();
    auto r = sign_in(connection());
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(browser_.pages.size(), 1u);
    EXPECT_EQ(browser_.pages[0].first, 200);
    if (mode == Trickle::redirect_after_cut) {
      EXPECT_TRUE(browser_.trickler_cut);
    }
  }
}

TEST_F(SignInFake, NoRedirectEndsAtTheDeadline) {
  browser_.absent = true;
  auto r = sign_in(connection());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "timed out waiting for the provider to redirect back \u2014 try again");
}

TEST_F(SignInFake, AnotherChallengeMakesTheVerifierFail) {
  browser_.tamper = [](std::string u) {
    auto at = u.find("code_challenge=") + 15;
    u[at] = u[at] == 'A' ? 'B' : 'A';
    return u;
  };
  auto r = sign_in(connection());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Google Drive API error (status 400): ")) << r.error();
  EXPECT_FALSE(config::secret_get("conn-1").value());
}

TEST_F(SignInFake, ConnectionsThatCannotSignIn) {
  Connection s3 = connection();
  s3.type = ConnType::S3;
  Connection no_id = connection();
  no_id.fields.erase("client_id");
  Connection blank_id = connection();
  blank_id.fields["client_id"] = "  ";
  EXPECT_EQ(sign_in(s3).error(), "that provider does not use OAuth");
  EXPECT_EQ(sign_in(no_id).error(), "a Client ID is required before authorizing");
  EXPECT_EQ(sign_in(blank_id).error(), "a Client ID is required before authorizing");
  EXPECT_TRUE(browser_.opened.empty());
}

TEST_F(SignInFake, TheCommandAnswersTheFlowsSentence) {
  commands::Args args("connect_oauth", "{\"conn\":" + connection().serialize() + "}");
  auto answer = commands::connect_oauth(args, platform::InvokeCall{});
  browser_.join();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "\"My Drive is connected (0 top-level items)\"");
  commands::Args bad("connect_oauth", "{\"conn\":5}");
  auto refused = commands::connect_oauth(bad, platform::InvokeCall{});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("\"invalid args `conn` for command `connect_oauth`")) << refused.error();
}

}  // namespace
}  // namespace vellora
