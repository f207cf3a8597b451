#include "src/http/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include "src/base/unique_fd.h"

namespace vellora::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadPiece = 256 * 1024;    // local file reads of a request body
constexpr std::size_t kReceivePiece = 256 * 1024;  // curl's receive buffer
constexpr std::size_t kPauseAt = 1024 * 1024;     // body bytes buffered before curl is paused
constexpr std::size_t kMaxIdleHandles = 32;       // idle connection holders kept
constexpr long kMaxRedirects = 10;

// ---- process-wide timings ---------------------------------------------------

std::mutex& timeouts_mutex() {
  static std::mutex m;
  return m;
}
Timeouts& timeouts_value() {
  static Timeouts t;
  return t;
}

// ---- the test-only CA file ---------------------------------------------------

std::mutex& ca_mutex() {
  static std::mutex m;
  return m;
}
std::string& ca_value() {
  static std::string path;
  return path;
}
std::string trusted_ca_file() {
  std::lock_guard lock(ca_mutex());
  return ca_value();
}

// ---- curl globals: init, the share handle (DNS and TLS sessions) -------------

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class Share {
 public:
  // Never destroyed: transfers on other threads may outlive static
  // destruction at exit.
  static Share& get() {
    static Share* s = new Share;
    return *s;
  }
  CURLSH* handle() const { return share_; }

 private:
  Share() {
    global_init();
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->mutexes_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->mutexes_[index(data)].unlock();
  }
  static std::size_t index(curl_lock_data d) {
    auto i = static_cast<std::size_t>(d);
    return i < kLocks ? i : kLocks - 1;
  }
  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST + 1;
  std::array<std::mutex, kLocks> mutexes_;
  CURLSH* share_ = nullptr;
};

// ---- the connection cache ---------------------------------------------------
//
// libcurl keeps open connections in the multi handle a transfer ran on. Its
// share-handle connection cache is not safe across threads, so the process's
// one connection cache is a pool of idle (multi, easy) pairs, each holding the
// connections of its last transfers, handed out by origin. A pair is used by
// one transfer at a time.
//
// A kept connection must be quiet between answers. One with bytes waiting
// (an origin that sent more than the length it announced) or closed by its
// peer has answered wrongly: the next answer read on it would start with
// those bytes. Its pair is closed instead of kept, or instead of being used
// again when the bytes came while it waited.

struct Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string origin;
  // The connection the last transfer left open, if any.
  curl_socket_t socket = CURL_SOCKET_BAD;
};

// True when nothing is waiting to be read on the kept connection: no bytes,
// no end of the stream, no error.
bool quiet(const Handles& h) {
  if (h.socket == CURL_SOCKET_BAD) return true;
  pollfd p{h.socket, POLLIN, 0};
  int n = 0;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

class Pool {
 public:
  static Pool& get() {
    static Pool* p = new Pool;  // never destroyed, like Share
    return *p;
  }

  Handles acquire(const std::string& origin) {
    for (;;) {
      std::optional<Handles> found;
      {
        std::lock_guard lock(mu_);
        for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
          if (it->origin == origin) {
            found = *it;
            idle_.erase(std::next(it).base());
            break;
          }
        }
      }
      if (!found) break;
      if (quiet(*found)) {
        found->socket = CURL_SOCKET_BAD;
        return *found;
      }
      destroy(*found);
    }
    global_init();
    Handles h;
    h.multi = curl_multi_init();
    h.easy = curl_easy_init();
    h.origin = origin;
    return h;
  }

  void release(Handles h) {
    if (!h.multi || !h.easy || !quiet(h)) {
      destroy(h);
      return;
    }
    curl_easy_reset(h.easy);
    std::optional<Handles> evicted;
    {
      std::lock_guard lock(mu_);
      idle_.push_back(std::move(h));
      if (idle_.size() > kMaxIdleHandles) {
        evicted = std::move(idle_.front());
        idle_.pop_front();
      }
    }
    if (evicted) destroy(*evicted);
  }

  void clear() {
    std::deque<Handles> idle;
    {
      std::lock_guard lock(mu_);
      idle.swap(idle_);
    }
    for (auto& h : idle) destroy(h);
  }

  static void destroy(Handles& h) {
    if (h.easy) curl_easy_cleanup(h.easy);
    if (h.multi) curl_multi_cleanup(h.multi);
    h.easy = nullptr;
    h.multi = nullptr;
  }

 private:
  std::mutex mu_;
  std::deque<Handles> idle_;
};

std::string origin_of(const std::string& url) {
  std::string out;
  CURLU* u = curl_url();
  if (!u) return out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    for (auto part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
      char* p = nullptr;
      if (curl_url_get(u, part, &p, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) ==
              CURLUE_OK &&
          p) {
        out += p;
        curl_free(p);
      }
      out += '|';
    }
  }
  curl_url_cleanup(u);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool is_tchar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// ---- request bodies ---------------------------------------------------------

// Prefix, then a byte range of a local file, then suffix; read by curl.
class BodyReader {
 public:
  BodyReader() = default;
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  void set_bytes(std::string bytes) { prefix_ = std::move(bytes); }
  void set_stream(StreamSource src) { stream_ = std::move(src); }

  // The length to state, none for a streamed body of unknown length.
  std::optional<std::uint64_t> declared_total() const {
    if (stream_) return stream_->length;
    return total();
  }

  Result<void> open(const UploadSource& src) {
    prefix_ = src.prefix;
    suffix_ = src.suffix;
    path_ = src.path;
    offset_ = src.offset;
    length_ = src.length;
    fd_.reset(::open(src.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_) return std::unexpected(Error::os(src.path, errno));
    return {};
  }

  std::uint64_t total() const { return prefix_.size() + length_ + suffix_.size(); }

  // Bytes into buf (at most max); 0 at the end; -1 on a read error.
  long read(char* buf, std::size_t max) {
    if (stream_) {
      auto n = stream_->read(buf, max);
      if (!n) {
        error_ = std::move(n.error());
        return -1;
      }
      return static_cast<long>(std::min(*n, max));
    }
    if (seg_ == 0) {
      if (pos_ < prefix_.size()) return copy(prefix_, buf, max);
      seg_ = 1;
      pos_ = 0;
    }
    if (seg_ == 1) {
      if (fd_ && pos_ < length_) {
        std::size_t want = std::min<std::uint64_t>({max, kReadPiece, length_ - pos_});
        for (;;) {
          ssize_t n = ::pread(fd_.get(), buf, want, static_cast<off_t>(offset_ + pos_));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            error_ = Error::os(path_, errno);
            return -1;
          }
          if (n > 0) {
            pos_ += static_cast<std::uint64_t>(n);
            return n;
          }
          short_ = true;  // the file ended early: go on with the suffix
          break;
        }
      }
      seg_ = 2;
      pos_ = 0;
    }
    if (pos_ < suffix_.size()) return copy(suffix_, buf, max);
    if (short_) {
      // Fewer bytes than the stated Content-Length: end the exchange rather
      // than leave the peer waiting for the rest.
      error_ = Error::other(path_ + ": the file ended before the stated length");
      return -1;
    }
    return 0;
  }

  bool seek(std::uint64_t to) {
    if (stream_) return false;  // what was handed over cannot be read again
    short_ = false;
    if (to <= prefix_.size()) {
      seg_ = 0;
      pos_ = to;
      return true;
    }
    to -= prefix_.size();
    if (to <= length_) {
      seg_ = 1;
      pos_ = to;
      return true;
    }
    to -= length_;
    if (to <= suffix_.size()) {
      seg_ = 2;
      pos_ = to;
      return true;
    }
    return false;
  }

  // The local failure that ended the body, if any.
  const std::optional<Error>& error() const { return error_; }

 private:
  long copy(const std::string& s, char* buf, std::size_t max) {
    std::size_t n = std::min<std::size_t>(max, s.size() - pos_);
    std::memcpy(buf, s.data() + pos_, n);
    pos_ += n;
    return static_cast<long>(n);
  }

  std::string prefix_, suffix_, path_;
  std::optional<Error> error_;
  std::optional<StreamSource> stream_;
  std::uint64_t offset_ = 0, length_ = 0;
  UniqueFd fd_;
  int seg_ = 0;
  std::uint64_t pos_ = 0;
  bool short_ = false;
};

// What a failed transfer's code says about the peer.
Failure cause_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return Failure::cannot_connect;
    case CURLE_OPERATION_TIMEDOUT:
      return Failure::timed_out;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return Failure::connection_lost;
    default:
      return Failure::other;
  }
}

// A Content-Length value as a number, if well formed.
std::optional<std::uint64_t> length_of(const Headers& headers) {
  auto v = find_header(headers, "content-length");
  if (!v || v->empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || p != v->data() + v->size()) return std::nullopt;
  return n;
}

Failed too_large(std::uint64_t max) {
  return {Error::http(std::string(kAnswerTooLarge) + " " + std::to_string(max) + " bytes"),
          Failure::too_large};
}

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// ---- one exchange -------------------------------------------------------------

namespace detail {

struct Transfer {
  Handles h;
  bool added = false;
  curl_slist* header_list = nullptr;
  std::string url;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  bool follow = true;
  int redirects = 0;

  // The header block being read, and the final head once complete.
  std::uint16_t block_status = 0;
  std::string block_reason;
  Headers block_headers;
  bool block_open = false;
  bool discard_body = false;  // body of a redirect that curl follows
  bool head_done = false;
  std::uint16_t status = 0;
  std::string reason;
  Headers headers;

  std::string pending;
  // While stream_body runs: where received pieces go instead of `pending`,
  // how many bytes went there, and why it stopped (an error or, when empty,
  // the sink's own stop).
  const Response::Sink* sink = nullptr;
  std::uint64_t sunk = 0;
  std::optional<std::optional<Error>> sink_stop;
  bool body_asked = false;
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::optional<Failed> failure;  // sticky failure of the body

  BodyReader body;

  // Idle time-out and cancellation, checked in curl's progress callback.
  std::optional<Millis> idle;
  std::stop_token stop;
  struct Wake {
    CURLM* multi;
    void operator()() const { curl_multi_wakeup(multi); }
  };
  std::optional<std::stop_callback<Wake>> on_stop;  // ends a wait at once
  // Request::stop_only_while_sending, and how much of the body curl took.
  bool stop_while_sending = false;
  std::optional<std::uint64_t> body_total;
  std::uint64_t handed = 0;
  bool body_handed = false;
  curl_off_t last_bytes = -1;
  Clock::time_point last_progress = Clock::now();
  bool cancelled = false;
  bool idle_expired = false;

  // The bound of the answer's body and what of it came so far.
  bool head_only = false;  // HEAD: a Content-Length that no body follows
  std::optional<std::uint64_t> max_body;
  std::uint64_t received = 0;
  bool over_bound = false;

  // The stated length is already past the bound.
  bool declared_too_large() const {
    if (!max_body || head_only || status == 204 || status == 304) return false;
    auto n = length_of(headers);
    return n && *n > *max_body;
  }

  ~Transfer() {
    // Before the handles go back to the pool: a stop requested now must not
    // wake a multi handle that another transfer owns.
    on_stop.reset();
    if (added) {
      // A finished exchange leaves its connection open for the next one:
      // noted, to be looked at before it is used again.
      curl_socket_t kept = CURL_SOCKET_BAD;
      if (done && result == CURLE_OK &&
          curl_easy_getinfo(h.easy, CURLINFO_ACTIVESOCKET, &kept) == CURLE_OK)
        h.socket = kept;
      curl_multi_remove_handle(h.multi, h.easy);
    }
    if (header_list) curl_slist_free_all(header_list);
    // The pool resets the easy handle, which clears the callbacks that point
    // at this object.
    if (h.multi || h.easy) Pool::get().release(std::move(h));
  }

  // A failure to read the local body keeps its own kind; anything else is
  // the network's or the peer's.
  Failed transport_error() const {
    if (cancelled) return {Error::http(std::string(kCancelled), Error::Kind::Cancelled),
                           Failure::cancelled};
    if (idle_expired) return {Error::http(std::string(kNoProgress)), Failure::timed_out};
    if (over_bound) return too_large(*max_body);
    std::string text;
    Error::Kind kind = Error::Kind::Transport;
    Failure cause = cause_of(result);
    if (const auto& local = body.error()) {
      text = local->text;
      kind = local->kind;
      cause = Failure::local_file;
    } else if (errbuf[0] != '\0') {
      text = errbuf.data();
    } else {
      text = curl_easy_strerror(result);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return {Error::http(redact_url(std::move(text), url), kind), cause};
  }

  // Runs curl until pred() holds, the transfer ends, or the deadline passes
  // (false only in the last case).
  template <class Pred>
  bool drive(Pred pred, std::optional<Clock::time_point> deadline) {
    // The idle time counts while the peer is waited on, not while the
    // caller held the body.
    last_progress = Clock::now();
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(h.multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(h.multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h.easy) {
          done = true;
          result = msg->data.result;
        }
      }
      if (pred() || done) return true;
      if (mc != CURLM_OK) {
        done = true;
        result = CURLE_RECV_ERROR;
        std::snprintf(errbuf.data(), errbuf.size(), "%s", curl_multi_strerror(mc));
        return true;
      }
      int wait_ms = 1000;
      // The idle time-out is checked when curl runs; wake often enough.
      if (idle) wait_ms = static_cast<int>(std::clamp<long long>(idle->count(), 1, wait_ms));
      if (deadline) {
        auto now = Clock::now();
        if (now >= *deadline) return false;
        auto left_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count() + 1;
        wait_ms = static_cast<int>(std::min<long long>(wait_ms, left_ms));
      }
      curl_multi_poll(h.multi, nullptr, 0, wait_ms, nullptr);
    }
  }

  // Hands a piece (empty: a pause in arrival) to the sink; false when the
  // sink stopped, with why in sink_stop.
  bool offer(std::string_view piece) {
    auto go_on = (*sink)(piece);
    if (go_on && *go_on) return true;
    sink_stop = go_on ? std::optional<Error>() : std::optional<Error>(std::move(go_on.error()));
    return false;
  }

  void unpause() {
    if (paused) {
      paused = false;
      curl_easy_pause(h.easy, CURLPAUSE_CONT);
    }
  }

  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      t->block_open = true;
      t->block_headers.clear();
      t->block_status = 0;
      t->block_reason.clear();
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        auto rest = line.substr(sp + 1);
        unsigned code = 0;
        std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(3, rest.size()), code);
        t->block_status = static_cast<std::uint16_t>(code);
        if (rest.size() > 3) t->block_reason = std::string(trim_ows(rest.substr(3)));
      }
      return size * n;
    }
    auto content = trim_ows(line);
    if (content.empty()) {
      if (t->block_open && t->block_status >= 200 && !t->head_done) {
        bool followed = t->follow && is_redirect(t->block_status) &&
                        find_header(t->block_headers, "location").has_value() &&
                        t->redirects < kMaxRedirects;
        if (followed) {
          ++t->redirects;
          t->discard_body = true;
        } else {
          t->discard_body = false;
          t->head_done = true;
          t->status = t->block_status;
          t->reason = t->block_reason;
          t->headers = t->block_headers;
        }
      }
      t->block_open = false;
      return size * n;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->block_headers.empty()) {
      t->block_headers.back().value += " ";
      t->block_headers.back().value += content;
      return size * n;
    }
    auto colon = content.find(':');
    if (colon == std::string_view::npos) return size * n;
    t->block_headers.push_back({std::string(trim_ows(content.substr(0, colon))),
                                std::string(trim_ows(content.substr(colon + 1)))});
    return size * n;
  }

  static size_t on_write(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::size_t len = size * n;
    if (!t->head_done) {
      if (t->discard_body) return len;
      // A head curl did not announce through a blank line: take the last block.
      t->head_done = true;
      t->status = t->block_status;
      t->headers = t->block_headers;
    }
    if (t->sink) {
      if (t->sink_stop) return CURL_WRITEFUNC_ERROR;
      if (!t->count(len)) return CURL_WRITEFUNC_ERROR;
      const bool go_on = t->offer(std::string_view(data, len));
      t->sunk += len;
      return go_on ? len : CURL_WRITEFUNC_ERROR;
    }
    // Until the body is asked for, one piece is kept: the head is answered
    // at once, not after a megabyte has been gathered.
    if (t->pending.size() >= (t->body_asked ? kPauseAt : 1)) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (!t->count(len)) return CURL_WRITEFUNC_ERROR;
    t->pending.append(data, len);
    return len;
  }

  // Counts body bytes taken in; false (the transfer then ends) once they
  // pass the bound.
  bool count(std::size_t len) {
    received += len;
    if (max_body && received > *max_body) over_bound = true;
    return !over_bound;
  }

  static size_t on_read(char* buf, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    long got = t->body.read(buf, size * n);
    if (got < 0) return CURL_READFUNC_ABORT;
    t->handed += static_cast<std::uint64_t>(got);
    if (got == 0 || (t->body_total && t->handed >= *t->body_total)) t->body_handed = true;
    return static_cast<size_t>(got);
  }

  static int on_progress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(self);
    if (t->stop.stop_requested() && !(t->stop_while_sending && t->body_handed)) {
      t->cancelled = true;
      return 1;
    }
    if (!t->idle) return 0;
    auto now = Clock::now();
    if (dlnow + ulnow != t->last_bytes) {
      t->last_bytes = dlnow + ulnow;
      t->last_progress = now;
    } else if (now - t->last_progress > *t->idle) {
      t->idle_expired = true;
      return 1;
    }
    return 0;
  }

  static int on_seek(void* self, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(self);
    if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
    if (!t->body.seek(static_cast<std::uint64_t>(offset))) return CURL_SEEKFUNC_FAIL;
    // Sent again from here: not all of it is handed any more.
    t->handed = static_cast<std::uint64_t>(offset);
    t->body_handed = t->body_total && t->handed >= *t->body_total;
    return CURL_SEEKFUNC_OK;
  }
};

}  // namespace detail

// ---- timings ---------------------------------------------------------------------

Timeouts timeouts() {
  std::lock_guard lock(timeouts_mutex());
  return timeouts_value();
}

void set_timeouts(const Timeouts& t) {
  std::lock_guard lock(timeouts_mutex());
  timeouts_value() = t;
}

Millis body_timeout(std::uint64_t total) {
  auto t = timeouts();
  std::uint64_t steps = t.body_step_bytes ? total / t.body_step_bytes : 0;
  return t.body_base + t.body_step * static_cast<long long>(steps);
}

// ---- small helpers ---------------------------------------------------------------

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

bool valid_method(std::string_view method) {
  if (method.empty()) return false;
  return std::all_of(method.begin(), method.end(),
                     [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

std::string redact_url(std::string text, std::string_view url) {
  if (url.empty()) return text;
  std::vector<std::string> parts{std::string(url)};
  auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  auto slash = rest.find_first_of("/?#");
  std::string_view authority = slash == std::string_view::npos ? rest : rest.substr(0, slash);
  if (auto at = authority.rfind('@'); at != std::string_view::npos)
    parts.emplace_back(authority.substr(0, at));
  if (slash != std::string_view::npos) {
    std::string_view tail = rest.substr(slash);  // path, query and fragment
    parts.emplace_back(tail);
    if (auto q = tail.find('?'); q != std::string_view::npos) {
      parts.emplace_back(tail.substr(0, q));
      parts.emplace_back(tail.substr(q + 1));
    }
  }
  // Longest first, so a part never leaves a piece of a longer one behind; a
  // bare "/" is no secret and would eat every slash of the message.
  std::sort(parts.begin(), parts.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& p : parts) {
    if (p.size() < 2) continue;
    for (auto at = text.find(p); at != std::string::npos; at = text.find(p, at))
      text.erase(at, p.size());
  }
  return text;
}

// ---- Response ----------------------------------------------------------------------

Response::Response() = default;
Response::Response(std::unique_ptr<detail::Transfer> t) : t_(std::move(t)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

Response Response::canned(std::uint16_t status, Headers headers, std::string body) {
  auto t = std::make_unique<detail::Transfer>();
  t->head_done = true;
  t->done = true;
  t->status = status;
  t->headers = std::move(headers);
  t->pending = std::move(body);
  return Response(std::move(t));
}

std::uint16_t Response::status() const { return t_ ? t_->status : 0; }

std::string_view Response::reason() const { return t_ ? std::string_view(t_->reason) : std::string_view(); }

const Headers& Response::headers() const {
  static const Headers empty;
  return t_ ? t_->headers : empty;
}

std::optional<std::uint64_t> Response::content_length() const { return length_of(headers()); }

Result<std::optional<std::string>> Response::next_chunk() {
  if (!t_) return std::optional<std::string>{};
  auto& t = *t_;
  t.body_asked = true;
  auto take = [&]() -> std::optional<std::string> {
    std::string out = std::move(t.pending);
    t.pending.clear();
    t.unpause();
    return out;
  };
  auto fail = [&](Failed f) -> Result<std::optional<std::string>> {
    t.failure = std::move(f);
    return std::unexpected(t.failure->error);
  };
  if (!t.pending.empty()) return take();
  if (t.failure) return std::unexpected(t.failure->error);
  if (t.done) {
    if (t.result != CURLE_OK) return fail(t.transport_error());
    return std::optional<std::string>{};
  }
  t.unpause();
  // An idle time-out of the request replaces the chunk gap (and is enforced
  // by curl's progress callback).
  std::optional<Clock::time_point> deadline;
  if (!t.idle) deadline = Clock::now() + timeouts().chunk_gap;
  bool in_time = t.drive([&] { return !t.pending.empty(); }, deadline);
  if (!t.pending.empty()) return take();
  if (!in_time) return fail({Error::http(std::string(kDownloadStalled)), Failure::timed_out});
  if (t.result != CURLE_OK) return fail(t.transport_error());
  return std::optional<std::string>{};
}

Result<void> Response::stream_body(const Sink& sink) {
  if (!t_) return {};
  auto& t = *t_;
  t.body_asked = true;
  auto fail = [&](Failed f) -> Result<void> {
    t.failure = std::move(f);
    return std::unexpected(t.failure->error);
  };
  // The sink stopped: by an error, or by its own choice.
  auto stopped = [&]() -> Result<void> {
    std::optional<Error> why = std::move(*t.sink_stop);
    t.sink_stop.reset();
    if (why) return fail({std::move(*why), Failure::local_file});
    t.failure = Failed{Error::other("the body was left unread"), Failure::other};
    return {};
  };
  t.sink = &sink;
  struct Detach {
    detail::Transfer& t;
    ~Detach() { t.sink = nullptr; }
  } detach{t};
  // What came with the head, or before a switch from next_chunk.
  if (!t.pending.empty()) {
    std::string first = std::move(t.pending);
    t.pending.clear();
    if (t.offer(first)) t.offer(std::string_view());
    if (t.sink_stop) return stopped();
  }
  if (t.failure) return std::unexpected(t.failure->error);
  t.unpause();  // may hand over what curl held back at once
  for (;;) {
    // The transfer was broken off by the write callback: nothing more can
    // come of it.
    if (t.sink_stop) return stopped();
    if (t.done) {
      if (t.result != CURLE_OK) return fail(t.transport_error());
      return {};
    }
    // The chunk gap counts from the last piece received.
    std::optional<Clock::time_point> deadline;
    if (!t.idle) deadline = Clock::now() + timeouts().chunk_gap;
    const std::uint64_t before = t.sunk;
    bool in_time = t.drive([&] { return t.sunk != before || t.sink_stop.has_value(); }, deadline);
    if (!in_time) return fail({Error::http(std::string(kDownloadStalled)), Failure::timed_out});
    if (t.sunk != before && !t.sink_stop) {
      // curl has read all that was there: a pause in arrival.
      t.offer(std::string_view());
    }
  }
}

std::optional<Failure> Response::failure() const {
  if (!t_ || !t_->failure) return std::nullopt;
  return t_->failure->cause;
}

Result<std::string> Response::read_all(std::uint64_t max_body) {
  std::string out;
  if (!t_) return out;
  auto& t = *t_;
  if (!t.max_body || max_body < *t.max_body) t.max_body = max_body;
  if (!t.failure && (t.declared_too_large() || t.received > *t.max_body)) {
    t.failure = too_large(*t.max_body);
    t.pending.clear();
  }
  for (;;) {
    auto chunk = next_chunk();
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) return out;
    if (out.empty())
      out = std::move(**chunk);
    else
      out += **chunk;
  }
}

Result<Response::Capped> Response::read_capped(std::uint64_t cap) {
  Capped c;
  for (;;) {
    auto chunk = next_chunk();
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) return c;
    c.seen += (*chunk)->size();
    c.bytes += **chunk;
    if (c.seen > cap) {
      c.over_cap = true;
      t_.reset();  // abandon the rest of the transfer
      return c;
    }
  }
}

// ---- Client ------------------------------------------------------------------------

Client::Client(ClientOptions options)
    : options_(std::make_shared<const ClientOptions>(std::move(options))) {}

Client client_with_timeout(Millis total) {
  ClientOptions o;
  o.total_timeout = total;
  return Client(o);
}

namespace {
thread_local std::stop_token upload_stop;
}  // namespace

UploadStop::UploadStop(std::stop_token stop) : outer_(std::exchange(upload_stop, std::move(stop))) {}

UploadStop::~UploadStop() { upload_stop = std::move(outer_); }

Result<Response> Client::send(Request req) const {
  auto r = exchange(std::move(req));
  if (!r) return std::unexpected(std::move(r.error().error));
  return std::move(*r);
}

std::expected<Response, Failed> Client::exchange(Request req) const {
  auto refuse = [](Error e, Failure cause = Failure::other) {
    return std::unexpected(Failed{std::move(e), cause});
  };
  // Refused before anything is sent: the caller's request is at fault.
  if (!valid_method(req.method))
    return refuse(Error::http(std::string(kInvalidMethod), Error::Kind::Other));
  for (const auto& h : req.headers) {
    if (!valid_header_name(h.name) || !valid_header_value(h.value))
      return refuse(Error::http("invalid HTTP header", Error::Kind::Other));
  }
  if (!req.stop.stop_possible() && upload_stop.stop_possible() && !std::holds_alternative<NoBody>(req.body)) {
    req.stop = upload_stop;
    req.stop_only_while_sending = true;
  }
  if (req.stop.stop_requested())
    return refuse(Error::http(std::string(kCancelled), Error::Kind::Cancelled), Failure::cancelled);

  auto tp = std::make_unique<detail::Transfer>();
  auto& t = *tp;
  t.url = req.url;
  t.follow = options_->follow_redirects;
  t.idle = req.idle_timeout;
  t.stop = req.stop;
  t.max_body = req.max_body;
  t.head_only = req.method == "HEAD";

  // The body, opened before anything is sent.
  bool upload = false;
  if (auto* bytes = std::get_if<std::string>(&req.body)) {
    t.body.set_bytes(std::move(*bytes));
    upload = true;
  } else if (auto* src = std::get_if<UploadSource>(&req.body)) {
    if (auto st = t.body.open(*src); !st) return refuse(st.error(), Failure::local_file);
    upload = true;
  } else if (auto* stream = std::get_if<StreamSource>(&req.body)) {
    t.body.set_stream(std::move(*stream));
    upload = true;
  } else if (req.method == "PUT" || req.method == "POST" || req.method == "PATCH") {
    upload = true;  // an empty body that still states Content-Length: 0
  }

  t.h = Pool::get().acquire(origin_of(req.url));
  if (!t.h.multi || !t.h.easy) return refuse(Error::http("cannot start a transfer"));
  CURL* e = t.h.easy;
  const Timeouts timing = timeouts();
  const char* protocols = options_->plain_http_only ? "http" : "http,https";
  const Millis connect = t.idle ? *t.idle : timing.connect;

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf.data());
  curl_easy_setopt(e, CURLOPT_SHARE, Share::get().handle());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  if (options_->no_proxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  }
  if (const std::string ca = trusted_ca_file(); !ca.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());  // copied by curl
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  if (auto total = req.timeout ? req.timeout : options_->total_timeout)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, total->count())));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, t.follow ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &detail::Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &detail::Transfer::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // Bodies arrive in pieces of up to this size instead of curl's 16 KiB: a
  // large download costs a sixteenth of the wake-ups, copies and writes.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kReceivePiece));
  if (t.idle || t.stop.stop_possible()) {
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &detail::Transfer::on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  }

  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (upload) {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    const auto total = t.body.declared_total();
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, total ? static_cast<curl_off_t>(*total) : curl_off_t{-1});
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &detail::Transfer::on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &detail::Transfer::on_seek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kReadPiece));
    if (req.method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.stop_only_while_sending) {
    t.stop_while_sending = true;
    t.body_total = upload ? t.body.declared_total() : std::optional<std::uint64_t>(0);
    // No body to hand: the request is whole once its head goes.
    t.body_handed = t.body_total == std::optional<std::uint64_t>(0);
  }

  // Headers exactly as given; "Name;" is curl's way to send an empty value and
  // "Name:" suppresses one of its own.
  bool has_expect = false, has_accept = false;
  for (const auto& h : req.headers) {
    has_expect = has_expect || iequals(h.name, "expect");
    has_accept = has_accept || iequals(h.name, "accept");
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t.header_list = curl_slist_append(t.header_list, line.c_str());
  }
  if (!has_expect) t.header_list = curl_slist_append(t.header_list, "Expect:");
  if (!has_accept) t.header_list = curl_slist_append(t.header_list, "Accept:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);

  if (curl_multi_add_handle(t.h.multi, e) != CURLM_OK)
    return refuse(Error::http("cannot start a transfer"));
  t.added = true;
  if (t.stop.stop_possible()) t.on_stop.emplace(t.stop, detail::Transfer::Wake{t.h.multi});

  std::optional<Clock::time_point> deadline;
  if (req.head_timeout) deadline = Clock::now() + *req.head_timeout;
  bool in_time = t.drive([&] { return t.head_done; }, deadline);
  if (!in_time) return refuse(Error::http(std::string(kNoAnswerInTime)), Failure::timed_out);
  if (t.done && t.result != CURLE_OK) return std::unexpected(t.transport_error());
  if (!t.head_done) {
    // Ended without a body and without a final blank line seen: use what
    // curl recorded.
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    t.head_done = true;
    t.status = static_cast<std::uint16_t>(code ? code : t.block_status);
    t.headers = t.block_headers;
  }
  if (t.declared_too_large()) return std::unexpected(too_large(*t.max_body));
  return Response(std::move(tp));
}

void set_trusted_ca_file(std::string path) {
  std::lock_guard lock(ca_mutex());
  ca_value() = std::move(path);
}

void drop_idle_connections() { Pool::get().clear(); }

}  // namespace vellora::http
