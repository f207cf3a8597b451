/*
 * Runs a browser sign-in from the consent page to a stored token that has been tried out.
 * authorize binds a loopback listener, puts its port into the redirect address, opens the consent
 * URL and then blocks in wait_for_callback, a single-threaded poll loop that collects requests and
 * hands each finished one to serve. The random state string ties the redirect to this run, and the
 * verifier ties the code exchange to the consent URL's challenge. The code is then traded for a
 * token, which is saved before the connection is, and a first listing tests the result. The time
 * limits are process-wide, guarded by a mutex and copied out by their users.
 */
#include "src/storage/oauth/signin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <openssl/sha.h>

#include "src/base/base64.h"
#include "src/base/percent.h"
#include "src/base/text.h"
#include "src/base/util.h"
#include "src/config/config.h"
#include "src/config/secrets.h"
#include "src/storage/backend.h"
#include "src/storage/http_helpers.h"
#include "src/storage/oauth/refresh.h"

namespace vellora::oauth {
namespace {

// Must hold exactly 64 characters, because random_string indexes it with b & 63.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Tested after each append of up to 1024 bytes, so a request can grow from 8191 to as many as 9215
// bytes before it is served.
constexpr std::size_t kMaxRequest = 8192;

constexpr std::string_view kDone = "Authorization complete. You can close this window and return to Vellora.";
constexpr std::string_view kNoCode =
    "The provider sent no authorization code. You can close this window and try again in Vellora.";
constexpr std::string_view kStray = "This page isn't part of the current Vellora sign-in.";

// The mutex and the value it guards are function-local statics, built at first use, so they work
// even when called from another file's static initializer.
std::mutex& timings_mutex() {
  static std::mutex m;
  return m;
}
SignInTimings& timings_value() {
  static SignInTimings t;
  return t;
}

std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

void answer(int fd, std::string_view status, std::string_view message) {
  const std::string text = html_response(status, message);
  (void)util::write_all(fd, text);  // a browser that went away needs no page
}

// Connections served at once; past this the oldest is dropped for a new one.
constexpr std::size_t kMaxClients = 32;

// One accepted connection: what it sent so far and when its time is up.
struct Client {
  UniqueFd fd;
  std::string data;
  std::chrono::steady_clock::time_point until;
};

// Takes what the peer sent; true once the head is complete (blank line, the
// peer's close, a receive failure or 8 KiB).
bool receive(Client& c) {
  char buf[1024];
  for (;;) {
    ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means that nothing more has arrived yet, so false keeps the client waiting. Any other
    // failure counts as the end of the request, and serve then judges whatever came before it.
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    if (n == 0) return true;
    c.data.append(buf, static_cast<std::size_t>(n));
    if (c.data.find("\r\n\r\n") != std::string::npos || c.data.size() >= kMaxRequest) return true;
  }
}

Error other(std::string text) { return Error::other(std::move(text)); }

}  // namespace

SignInTimings signin_timings() {
  std::lock_guard lock(timings_mutex());
  return timings_value();
}
void set_signin_timings(const SignInTimings& t) {
  std::lock_guard lock(timings_mutex());
  timings_value() = t;
}

std::string random_string() {
  // One character per byte, each worth 6 bits, makes 258 random bits. 43 is also the shortest
  // verifier that PKCE accepts, so a smaller array would break the exchange.
  std::uint8_t bytes[43];
  util::fill_random(bytes, sizeof bytes);
  std::string out;
  for (auto b : bytes) out += kAlphabet[b & 63];  // 256 is a multiple of 64: uniform
  return out;
}

std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64::encode_url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string consent_url(const OAuthProvider& p, std::string_view client_id, std::string_view redirect_uri,
                        std::string_view state, std::string_view challenge) {
  // extra_params is appended as it stands, so it has to be encoded already and begin with "&" when
  // it isn't empty. The "?" is added here, which means auth_url must not carry a query of its own.
  return p.auth_url() + "?client_id=" + percent::encode(client_id) +
         "&redirect_uri=" + percent::encode(redirect_uri) + "&response_type=code&scope=" +
         percent::encode(p.scope) + "&state=" + percent::encode(state) +
         "&code_challenge=" + percent::encode(challenge) + "&code_challenge_method=S256" +
         std::string(p.extra_params);
}

QueryPairs parse_callback_request(std::string_view query) {
  QueryPairs pairs;
  std::size_t from = 0;
  // For "code=a%2Fb&state=x" the first "&" is at 10, so the next piece starts at 11. That piece
  // has no "&", and from becomes 19, one past the size of 18, which ends the loop. An empty query
  // passes once with an empty piece and gives no pairs.
  while (from <= query.size()) {
    auto amp = query.find('&', from);
    std::string_view piece = query.substr(from, amp == std::string_view::npos ? query.npos : amp - from);
    from = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view raw = piece.substr(eq + 1);
    std::string value;
    // "%2F" becomes 2 * 16 + 15 = 47, a slash. A "%" with fewer than two characters after it stays
    // as it is, so "100%" survives. The UTF-8 conversion waits until the whole value is decoded,
    // since one character may be spread over several escapes, as in "%C3%A9".
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '+') {
        value += ' ';
      } else if (raw[i] == '%' && i + 2 < raw.size()) {
        value += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
        i += 2;
      } else {
        value += raw[i];
      }
    }
    pairs.emplace_back(std::string(piece.substr(0, eq)), backend::utf8_lossy(value));
  }
  return pairs;
}

// When a name occurs more than once, the first pair wins.
std::optional<std::string> query_param(const QueryPairs& pairs, std::string_view name) {
  for (const auto& [k, v] : pairs)
    if (k == name) return v;
  return std::nullopt;
}

std::string html_page(std::string_view message) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Vellora</title></head><body "
         "style=\"font-family:system-ui,sans-serif;display:grid;place-items:center;height:100vh;margin:0\">"
         "<div style=\"text-align:center;max-width:32em\"><h2>Vellora</h2><p>" +
         html_escape(message) + "</p></div></body></html>";
}

std::string html_response(std::string_view status, std::string_view message) {
  const std::string page = html_page(message);
  // Content-Length counts the bytes of the finished page, after escaping, so the page has to be
  // built before the head.
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page.size()) +
         "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + page;
}

Result<Listener> bind_loopback() {
  auto fail = [](int err) {
    return std::unexpected(other("could not bind a loopback port for the OAuth callback: " + util::os_error(err)));
  };
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(errno);
  int on = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below. Since listen has
  // already run by then, a redirect that arrives before wait_for_callback starts is queued rather
  // than refused.
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(errno);
  if (::listen(fd.get(), 128) != 0) return fail(errno);
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::unexpected(other(util::last_os_error()));
  return Listener{std::move(fd), ntohs(addr.sin_port)};
}

namespace {

// What one finished request means for the flow: nothing (answered or
// dropped; serve on), the code, or the end of the flow with an error.
std::optional<Result<std::string>> serve(int fd, const std::string& data, std::string_view state) {
  // Only the request line matters. "GET /callback?code=abc&state=xyz HTTP/1.1" splits into three
  // words, and the second is cut at "?" into path and query. The views point into head, which must
  // outlive them.
  const std::string head = backend::utf8_lossy(data);
  std::string_view first(head);
  first = first.substr(0, first.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < first.size();) {
    while (i < first.size() && (first[i] == ' ' || first[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < first.size() && first[j] != ' ' && first[j] != '\t') ++j;
    if (j > i) words.push_back(first.substr(i, j - i));
    i = j;
  }
  if (words.size() < 2) return std::nullopt;  // no request line: closed without an answer
  std::string_view target = words[1];
  auto q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  const QueryPairs pairs = parse_callback_request(query);
  const auto got_state = query_param(pairs, "state");
  // The state is compared before error or code is looked at, so a request without the right one
  // can neither end the flow nor supply a code. A browser's own request for an icon lands here too
  // and leaves the flow waiting.
  if (path != "/callback" || pairs.empty() || !got_state || *got_state != state) {
    answer(fd, "404 Not Found", kStray);
    return std::nullopt;
  }
  if (auto error = query_param(pairs, "error")) {
    auto description = query_param(pairs, "error_description");
    // A blank description falls back to the bare error code, so the message always uses the more
    // telling text of the two.
    const std::string why = description && !text::trim(*description).empty() ? *description : *error;
    answer(fd, "200 OK", "Authorization failed: " + why + ". You can close this window and try again in Vellora.");
    return std::unexpected(other("the provider refused the authorization: " + why));
  }
  if (auto code = query_param(pairs, "code"); code && !text::trim(*code).empty()) {
    answer(fd, "200 OK", kDone);
    return *code;
  }
  answer(fd, "200 OK", kNoCode);
  return std::unexpected(other("the provider redirected back without an authorization code \u2014 did you cancel?"));
}

}  // namespace

Result<std::string> wait_for_callback(Listener listener, std::string_view state,
                                      std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  // One copy serves the whole wait, so a change of the timings meanwhile has no effect on it. The
  // deadline passed in must have been measured on the same clock as t.now.
  const SignInTimings t = signin_timings();
  const int lfd = listener.fd.get();
  // The listener must not block: the accept loop below empties the queue and relies on EAGAIN to
  // stop. With a blocking socket it would hang there and miss both the deadline and the other
  // clients.
  int flags = ::fcntl(lfd, F_GETFL);
  if (flags < 0 || ::fcntl(lfd, F_SETFL, flags | O_NONBLOCK) != 0)
    return std::unexpected(other("OAuth callback: " + util::last_os_error()));
  // Every connection is served side by side, each within its own whole-request
  // limit, so a client that trickles its request holds up no other one.
  std::vector<Client> clients;
  std::vector<pollfd> fds;
  for (;;) {
    const auto now = t.now();
    if (now >= deadline)
      return std::unexpected(other("timed out waiting for the provider to redirect back \u2014 try again"));

    // A request finished or out of time is served with what came of it.
    for (std::size_t i = 0; i < clients.size();) {
      Client& c = clients[i];
      const bool complete = c.data.find("\r\n\r\n") != std::string::npos || c.data.size() >= kMaxRequest;
      if (!complete && now < c.until) {
        ++i;
        continue;
      }
      // The outcome is taken before the erase because c refers into the vector and its descriptor
      // is still needed for the answer.
      auto outcome = serve(c.fd.get(), c.data, state);
      clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
      if (outcome) return std::move(*outcome);
    }

    auto wake = deadline;
    for (const auto& c : clients) wake = std::min(wake, c.until);
    // Rounded up, so that 0.4 ms left becomes a wait of 1 ms instead of a run of zero-length
    // polls. With the default timings, a client with 5000 ms left still waits only 100 ms, the
    // poll interval.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
    // Slot 0 is the listener and slot i belongs to clients[i - 1]. This pairing holds only until
    // the accept loop adds or drops clients, so the received data has to be taken before it.
    fds.assign(1, pollfd{lfd, POLLIN, 0});
    for (const auto& c : clients) fds.push_back(pollfd{c.fd.get(), POLLIN, 0});
    // The listener is also looked at every poll interval, as before.
    const int ms = static_cast<int>(std::clamp<long long>(wait.count(), 0, t.poll.count()));
    const int ready = ::poll(fds.data(), fds.size(), ms);
    if (ready < 0 && errno != EINTR) return std::unexpected(other("OAuth callback: " + util::last_os_error()));

    // The earliest possible time marks the request as ended, also when the peer closed before a
    // blank line came. The next pass then serves it at once.
    for (std::size_t i = 1; i < fds.size(); ++i)
      if (fds[i].revents != 0 && receive(clients[i - 1])) clients[i - 1].until = Clock::time_point::min();

    for (;;) {
      UniqueFd conn(::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return std::unexpected(other("OAuth callback: " + util::last_os_error()));
      }
      // Sends block at most this long; receives never block.
      timeval tv{static_cast<time_t>(t.client_io.count() / 1000),
                 static_cast<suseconds_t>((t.client_io.count() % 1000) * 1000)};
      (void)::setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      // New clients go to the back, so the front one is the oldest. It is closed without an
      // answer.
      if (clients.size() >= kMaxClients) clients.erase(clients.begin());
      clients.push_back(Client{std::move(conn), {}, t.now() + t.client_io});
    }
  }
}

std::expected<std::string, std::string> authorize(Connection conn, const OpenUrl& open_url) {
  auto failed = [](const Error& e) { return std::unexpected(e.fmt()); };
  // Comes before any field is read, because client_secret below is taken from the connection
  // returned here.
  conn = config::hydrate_client_secret(std::move(conn));
  const std::string client_id = conn.field("client_id");
  if (text::trim(client_id).empty()) return std::unexpected(std::string("a Client ID is required before authorizing"));
  const OAuthProvider* provider = nullptr;
  switch (conn.type) {
    case ConnType::Dropbox: provider = &kDropbox; break;
    case ConnType::Onedrive: provider = &kOnedrive; break;
    case ConnType::GoogleDrive: provider = &kGoogleDrive; break;
    case ConnType::Box: provider = &kBox; break;
    default: return std::unexpected(std::string("that provider does not use OAuth"));
  }
  const std::string client_secret = conn.field("client_secret");
  // Only the challenge derived from the verifier goes through the browser. The verifier itself is
  // first sent with the code, which lets the provider check that both come from the same sign-in.
  const std::string verifier = random_string();
  const std::string state = random_string();

  // Bound before the URL is built, because the redirect address needs the port, and before the
  // browser opens, so that the redirect finds a listener.
  auto listener = bind_loopback();
  if (!listener) return failed(listener.error());
  const std::string redirect = "http://127.0.0.1:" + std::to_string(listener->port) + "/callback";
  const std::string url = consent_url(*provider, client_id, redirect, state, pkce_challenge(verifier));
  if (auto opened = open_url(url); !opened)
    return std::unexpected("could not open the browser to the consent page (" + url + "): " + opened.error());
  const SignInTimings timings = signin_timings();
  // The clock starts once open_url has returned, so a slow browser start doesn't shorten the
  // user's time.
  const auto deadline = timings.now() + timings.deadline;
  // The command already runs on the blocking pool, so the listener loop runs
  // right here rather than on a second pool thread.
  auto code = wait_for_callback(std::move(*listener), state, deadline);
  if (!code) return failed(code.error());

  // redirect_uri must be the same string as in the consent URL, since the provider compares them.
  Form form{{"grant_type", "authorization_code"}, {"code", *code}, {"redirect_uri", redirect},
            {"client_id", client_id}, {"code_verifier", verifier}};
  if (!text::trim(client_secret).empty()) form.emplace_back("client_secret", client_secret);
  auto token = token_request(*provider, form);
  if (!token) return failed(token.error());
  if (auto saved = save_token(conn.id, *token); !saved) return failed(saved.error());
  if (auto saved = config::save_connection(conn); !saved) return std::unexpected(saved.error());
  // Sent only after both token and connection are stored, so whoever reacts to it finds them
  // there. Without an installed seam the step is skipped.
  if (auto seam = sync_seam(); seam.connections_changed) seam.connections_changed();

  // The secret is read back from the store instead of being taken from the token at hand, so the
  // listing tests what later connections will use.
  auto secret = config::secret_get(conn.id);
  if (!secret) return std::unexpected(secret.error());
  Backend built = backend::build_backend(conn, secret->value_or(""));
  auto count = backend::probe_root(built);
  // A failed listing is returned as a success value, not as an error: the sign-in itself worked
  // and the token stays saved.
  if (!count) return conn.name + " token saved, but the first listing failed: " + count.error().fmt();
  return conn.name + " is connected (" + std::to_string(*count) + " top-level items)";
}

}  // namespace vellora::oauth
