/*
 * Performs HTTP requests through libcurl's easy interface, one blocking transfer per call. perform
 * borrows a handle from the pool, sets it up from the request and runs it, while the Transfer
 * callbacks collect the answer, feed the upload and watch for a stop or a stall. A callback that
 * aborts leaves its reason in Transfer, and transport_error puts that reason ahead of curl's own
 * code. Handles return to the pool with their connections open for later requests. Calls share the
 * pool under its mutex, but each has a Transfer of its own.
 */
#include "extension/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace vellora::ext::http {

namespace {

using Clock = std::chrono::steady_clock;

// Multistatus answers are held whole while parsed; a listing far beyond any
// real folder is refused rather than allowed to exhaust memory.
constexpr std::size_t kMaxBodyInMemory = 256u * 1024 * 1024;
constexpr std::size_t kMaxIdleHandles = 8;

// libcurl's process-wide set-up has to come before any handle is made, so the Client constructor
// calls this; concurrent constructors wait for the first.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Changes ASCII letters only, whatever the locale, so header names compare the same everywhere.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Everything one transfer's callbacks share.
struct Transfer {
  Response response;
  int download_fd = -1;
  int upload_fd = -1;
  std::stop_token stop;
  std::chrono::milliseconds timeout{};
  Clock::time_point last_progress = Clock::now();
  curl_off_t last_bytes = -1;
  bool cancelled = false;
  bool timed_out = false;
  bool too_large = false;
  std::optional<std::string> local_error;

  // curl passes one whole header line per call, with its line end and no terminating zero.
  // Returning a count other than size * n would fail the transfer.
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      // A new response head (after an interim 100 Continue, say) starts afresh.
      t->response.headers.clear();
      return size * n;
    }
    auto colon = line.find(':');
    // Only the first colon splits, so a value may contain more of them. The blank line that ends
    // the head has none and is skipped.
    if (colon != std::string_view::npos)
      t->response.headers.emplace_back(lower(trim(line.substr(0, colon))),
                                       std::string(trim(line.substr(colon + 1))));
    return size * n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::size_t len = size * n;
    if (t->download_fd >= 0) {
      std::size_t done = 0;
      // write may take less than it was given: if 10000 of 16384 bytes go out, the next round
      // writes the other 6384.
      while (done < len) {
        ssize_t w = ::write(t->download_fd, data + done, len - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          t->local_error = std::strerror(errno);
          // A count short of len makes curl give up with a plain write error; local_error keeps
          // the real cause.
          return 0;
        }
        done += static_cast<std::size_t>(w);
      }
      return len;
    }
    // Tested before appending, so a body of exactly 256 MiB is kept and one byte more ends the
    // transfer.
    if (t->response.body.size() + len > kMaxBodyInMemory) {
      t->too_large = true;
      return 0;
    }
    t->response.body.append(data, len);
    return len;
  }

  static std::size_t on_read(char* buf, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    if (t->upload_fd < 0) return 0;
    for (;;) {
      ssize_t r = ::read(t->upload_fd, buf, size * n);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        t->local_error = std::strerror(errno);
        return CURL_READFUNC_ABORT;
      }
      // A short read is fine, and the zero that read gives at the end of the file tells curl the
      // body is complete.
      return static_cast<std::size_t>(r);
    }
  }

  // curl calls this again and again, also while no data moves, and a non-zero result aborts the
  // transfer. The time-out limits silence, not total time: at 60000 ms an hour-long download
  // passes if bytes keep moving within each minute. last_bytes starts at -1, so the first call
  // counts as movement and restarts the clock.
  static int on_progress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(self);
    if (t->stop.stop_requested()) {
      t->cancelled = true;
      return 1;
    }
    auto now = Clock::now();
    curl_off_t bytes = dlnow + ulnow;
    if (bytes != t->last_bytes) {
      t->last_bytes = bytes;
      t->last_progress = now;
    } else if (now - t->last_progress > t->timeout) {
      t->timed_out = true;
      return 1;
    }
    return 0;
  }
};

// The flags come before the code because curl reports a callback's abort only in general terms: a
// requested stop arrives as "aborted by callback" and would otherwise end as Transport::other.
Error transport_error(CURLcode code, const Transfer& t, const char* detail) {
  // curl may leave the error buffer empty on a failure; its general text for the code is used
  // then.
  std::string text = detail && *detail ? detail : curl_easy_strerror(code);
  if (t.cancelled) return Error::cancelled();
  if (t.timed_out) return Error::transport_error(Transport::timed_out, "no progress within the time-out");
  if (t.too_large) return Error::bad_response("the answer is too large");
  if (t.local_error) return Error::local(*t.local_error);
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return Error::transport_error(Transport::cannot_connect, text);
    case CURLE_OPERATION_TIMEDOUT:
      return Error::transport_error(Transport::timed_out, text);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return Error::transport_error(Transport::connection_lost, text);
    default:
      return Error::transport_error(Transport::other, text);
  }
}

}  // namespace

std::optional<std::string> Response::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return value;
  return std::nullopt;
}

// A handle serves one request at a time, since acquire takes it out of idle. The cap limits the
// handles kept, not those in use: when ten concurrent requests end, up to eight handles stay and
// the others are freed.
struct Client::Pool {
  std::mutex mutex;
  std::vector<CURL*> idle;

  CURL* acquire() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void release(CURL* h) {
    // The reset also drops the options that point to the finished call's locals, such as its
    // Transfer and error buffer.
    curl_easy_reset(h);  // keeps the handle's live connections for the next request
    std::lock_guard lock(mutex);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }
  void clear() {
    std::vector<CURL*> handles;
    {
      std::lock_guard lock(mutex);
      // Swapped out so that closing connections happens without the lock. Handles in use are not
      // in idle and come back through release later.
      handles.swap(idle);
    }
    for (CURL* h : handles) curl_easy_cleanup(h);
  }
};

Client::Client() : pool_(std::make_unique<Pool>()) { global_init(); }

Client::~Client() { pool_->clear(); }

void Client::drop_idle_connections() { pool_->clear(); }

Result<Response> Client::perform(const Request& request, std::stop_token stop) {
  if (stop.stop_requested()) return std::unexpected(Error::cancelled());
  CURL* h = pool_->acquire();
  if (!h) return std::unexpected(Error::transport_error(Transport::other, "cannot make a handle"));
  // Declared ahead of the other locals, so it is destroyed after them: on each way out the handle
  // returns to the pool once the header list is freed and the upload file closed.
  struct Release {
    Pool& pool;
    CURL* h;
    ~Release() { pool.release(h); }
  } release{*pool_, h};

  Transfer t;
  t.stop = stop;
  t.timeout = request.timeout;
  // Only borrowed: perform never closes this descriptor, unlike the upload file it opens below.
  t.download_fd = request.download_fd;

  FdCloser upload;
  if (request.body_file) {
    upload.fd = ::open(request.body_file->c_str(), O_RDONLY | O_CLOEXEC);
    if (upload.fd < 0) return std::unexpected(Error::local(request.body_file->string() + ": " +
                                                           std::strerror(errno)));
    t.upload_fd = upload.fd;
  }

  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Only the loopback server over plain HTTP is ever spoken to: no other
  // protocol, no proxy from the environment, no redirect to elsewhere.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for time-outs, which are unsuitable when several threads run
  // requests.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Covers only the connection phase; later stalls are left to on_progress.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // The progress callback runs only with this option off.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  if (request.body_file) {
    struct stat st {};
    // Measures the open descriptor, not the path, so the announced length belongs to the file
    // being read even if the path is replaced meanwhile.
    if (::fstat(upload.fd, &st) != 0)
      return std::unexpected(Error::local(request.body_file->string() + ": " + std::strerror(errno)));
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &Transfer::on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
  } else if (request.body) {
    // The explicit size lets the body contain zero bytes. curl does not copy the data, so the
    // request must stay alive until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
  }
  // HEAD needs NOBODY, or curl would wait for a body that never comes. A PUT from a file needs no
  // method name, since UPLOAD already makes it a PUT.
  if (request.method == "HEAD")
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  else if (request.method != "GET" && !(request.method == "PUT" && request.body_file))
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers)
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  if (request.body) {
    // curl would otherwise announce a form body.
    bool has_type = false;
    for (const auto& [name, value] : request.headers)
      if (lower(name) == "content-type") has_type = true;
    // A name with a colon and no value tells curl to leave that header out.
    if (!has_type) headers = curl_slist_append(headers, "Content-Type:");
  }
  // curl keeps only a pointer to the list, so it is freed at the end of the scope, after the
  // transfer.
  struct SlistFree {
    curl_slist* l;
    ~SlistFree() { curl_slist_free_all(l); }
  } free_headers{headers};
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  CURLcode code = curl_easy_perform(h);
  // CURLE_OK means that an answer arrived, not that it is a good one: a 404 or 500 is returned as
  // a Response, and the caller must look at its status.
  if (code != CURLE_OK) return std::unexpected(transport_error(code, t, error_text));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<int>(status);
  return std::move(t.response);
}

}  // namespace vellora::ext::http
