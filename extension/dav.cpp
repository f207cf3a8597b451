#include "extension/dav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "extension/launch.h"
#include "extension/multistatus.h"
#include "platform/memory.h"
#include "src/appgroup/drives.h"
#include "src/appgroup/folder.h"
#include "src/base/percent.h"
#include "src/base/temp_folder.h"
#include "src/base/unique_fd.h"
#include "src/base/upload_token.h"

namespace vellora::ext {

namespace fs = std::filesystem;

// ---- ServerCache ---------------------------------------------------------------

namespace {

struct Pending {
  bool done = false;
  std::optional<Result<std::string>> outcome;
};

}  // namespace

struct ServerCache::Core {
  mutable std::mutex mutex;
  std::condition_variable_any changed;
  std::optional<std::string> url;
  std::shared_ptr<Pending> pending;
  std::jthread worker;  // the latest resolution
};

ServerCache::ServerCache() : core_(std::make_shared<Core>()) {}

ServerCache::~ServerCache() {
  std::jthread worker;
  {
    std::lock_guard lock(core_->mutex);
    worker = std::move(core_->worker);
  }
  // jthread's destructor asks the resolution to stop and waits for it.
}

std::optional<std::string> ServerCache::cached() const {
  std::lock_guard lock(core_->mutex);
  return core_->url;
}

Result<std::string> ServerCache::get(const std::optional<std::string>& replacing,
                                     const Resolve& resolve, std::stop_token stop) {
  std::jthread finished;  // a previous resolution's thread, joined after the lock is released
  std::unique_lock lock(core_->mutex);
  if (core_->url && (!replacing || *core_->url != *replacing)) return *core_->url;
  core_->url.reset();
  std::shared_ptr<Pending> pending = core_->pending;
  if (!pending) {
    pending = std::make_shared<Pending>();
    core_->pending = pending;
    finished = std::move(core_->worker);
    core_->worker = std::jthread([core = core_, pending, resolve](std::stop_token own) {
      Result<std::string> outcome = resolve(own);
      {
        std::lock_guard done_lock(core->mutex);
        if (outcome) core->url = *outcome;
        pending->outcome = std::move(outcome);
        pending->done = true;
        if (core->pending == pending) core->pending.reset();
      }
      core->changed.notify_all();
    });
  }
  core_->changed.wait(lock, stop, [&] { return pending->done; });
  if (!pending->done) {
    lock.unlock();
    return std::unexpected(Error::cancelled());
  }
  Result<std::string> out = *pending->outcome;
  lock.unlock();
  return out;
}

// ---- URLs ------------------------------------------------------------------------

namespace {

// RFC 3986 path characters; the loopback URL's path holds nothing else
// (besides well-formed escapes).
constexpr percent::Keep kUrlPath = percent::kUnreserved.with("!$&'()*+,;=:@/");
// Kept as they are in a path piece: the URL path characters without "?",
// "#" and ";" (and without "/", which separates the pieces).
constexpr percent::Keep kPiece = percent::kUnreserved.with("!$&'()*+,=:@");

// The path of an absolute http URL ("/" when it has none).
std::string url_path(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return "/";
  auto rest = url.substr(scheme + 3);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return "/";
  auto path = rest.substr(slash);
  return std::string(path.substr(0, path.find_first_of("?#")));
}

// Waits unless stopped first; false when stopped.
bool sleep_for(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

struct TempFile {
  fs::path path;
  UniqueFd fd;
  bool keep = false;
  ~TempFile() {
    fd.reset();
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

// ---- the exchange with the loopback server -------------------------------------

// Multistatus answers are held whole while parsed; a listing far beyond any
// real folder is refused rather than allowed to exhaust memory.
constexpr std::uint64_t kMaxBodyInMemory = 256u * 1024 * 1024;

// Only the drive's loopback server over plain HTTP is ever spoken to: no
// other scheme, no proxy from the environment, no redirect to elsewhere.
http::Client loopback_client() {
  http::ClientOptions o;
  o.follow_redirects = false;
  o.plain_http_only = true;
  o.no_proxy = true;
  return http::Client(o);
}

Error transport_error(const http::Failed& f) {
  switch (f.cause) {
    case http::Failure::cancelled: return Error::cancelled();
    case http::Failure::local_file: return Error::local(f.error.text);
    case http::Failure::cannot_connect:
      return Error::transport_error(Transport::cannot_connect, f.error.text);
    case http::Failure::connection_lost:
      return Error::transport_error(Transport::connection_lost, f.error.text);
    case http::Failure::timed_out:
      return Error::transport_error(Transport::timed_out, f.error.text);
    case http::Failure::too_large:
      return Error::bad_response(f.error.text);
    case http::Failure::other: break;
  }
  return Error::transport_error(Transport::other, f.error.text);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t w = ::write(fd, bytes.data(), bytes.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

// An answer read whole: the body in memory, or written to an open file.
struct Answer {
  int status = 0;
  http::Headers headers;
  std::string body;  // empty when written to the file
};

// Sends the request with the idle time-out and stop token given; reads the
// answer whole.
Result<Answer> perform(const http::Client& client, http::Request req,
                       std::chrono::milliseconds idle, std::stop_token stop,
                       int download_fd = -1) {
  req.idle_timeout = idle;
  req.stop = std::move(stop);
  auto sent = client.exchange(std::move(req));
  if (!sent) return std::unexpected(transport_error(sent.error()));
  http::Response& res = *sent;
  auto body_error = [&](const vellora::Error& e) {
    return std::unexpected(transport_error({e, res.failure().value_or(http::Failure::other)}));
  };
  Answer answer{res.status(), res.headers(), {}};
  if (download_fd >= 0) {
    for (;;) {
      auto chunk = res.next_chunk();
      if (!chunk) return body_error(chunk.error());
      if (!*chunk) return answer;
      if (!write_all(download_fd, **chunk))
        return std::unexpected(Error::local(std::strerror(errno)));
    }
  }
  auto body = res.read_capped(kMaxBodyInMemory);
  if (!body) return body_error(body.error());
  if (body->over_cap) return std::unexpected(Error::bad_response("the answer is too large"));
  answer.body = std::move(body->bytes);
  return answer;
}

}  // namespace

std::optional<LoopbackUrl> parse_loopback_url(std::string_view text) {
  std::string_view rest = text;
  if (rest.size() < 7) return std::nullopt;
  std::string scheme(rest.substr(0, 7));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http://") return std::nullopt;
  rest.remove_prefix(7);
  auto end = rest.find('/');
  std::string_view authority = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  std::string_view host;
  std::string_view port;
  if (authority.starts_with("[::1]")) {
    host = authority.substr(0, 5);
    port = authority.substr(5);
  } else if (authority.starts_with("127.0.0.1")) {
    host = authority.substr(0, 9);
    port = authority.substr(9);
  } else {
    return std::nullopt;
  }
  if (!port.empty()) {
    if (port.front() != ':' || port.size() < 2 || port.size() > 6) return std::nullopt;
    unsigned value = 0;
    for (char c : port.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
  }
  // Also refuses "?", "#", spaces and non-ASCII bytes.
  if (!percent::is_encoded(path, kUrlPath)) return std::nullopt;
  return LoopbackUrl{std::string(text), path.empty() ? std::string("/") : std::string(path)};
}

Result<std::string> Dav::url(std::string_view path, std::string_view base) {
  // The base comes from drives.json through parse_loopback_url; anything
  // else is no URL to build on.
  if (!parse_loopback_url(base)) return std::unexpected(Error::status(400));
  std::string out(base);
  if (!out.ends_with('/')) out += '/';
  bool first = true;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view piece = path.substr(pos, next - pos);
    pos = next + 1;
    if (piece.empty()) continue;
    // "." and ".." would make the server address another item than the one
    // named (a DELETE of "/a/.." is a DELETE of the drive's root).
    if (piece == "." || piece == "..") return std::unexpected(Error::status(400));
    if (!first) out += '/';
    out += percent::encode(piece, kPiece);
    first = false;
  }
  return out;
}

Result<void> Dav::check(int status) {
  if (status >= 200 && status <= 299) return {};
  if (status == 401 || status == 511) return std::unexpected(Error::credentials());
  if (status == 403) return std::unexpected(Error::forbidden());
  if (status == 404) return std::unexpected(Error::not_found());
  return std::unexpected(Error::status(status));
}

Error Dav::mapped(Error e) {
  if (e.connection_lost()) return Error::unreachable();
  return e;
}

// ---- Dav -------------------------------------------------------------------------

struct Dav::Impl {
  std::string domain;
  DavTimings timings;
  Launcher launch;
  http::Client client = loopback_client();
  // Last: its destructor stops a running resolution, which uses the fields above.
  ServerCache server;
};

Dav::Dav(std::string domain, DavTimings timings, Launcher launch)
    : impl_(std::make_unique<Impl>()) {
  impl_->domain = std::move(domain);
  impl_->timings = timings;
  impl_->launch = launch ? std::move(launch) : Launcher([] { ext::launch_app(); });
}

Dav::~Dav() = default;

const std::string& Dav::domain() const { return impl_->domain; }

std::optional<std::string> Dav::cached_base() const { return impl_->server.cached(); }

// The extension's process has no other HTTP traffic: dropping every client's
// kept-alive connections drops this drive's.
void Dav::drop_caches() { http::drop_idle_connections(); }

void Dav::launch_app() { impl_->launch(); }

bool Dav::answers(const std::string& url, std::stop_token stop) {
  http::Request req("OPTIONS", url);
  auto res = perform(impl_->client, std::move(req), impl_->timings.probe_timeout, stop);
  return res && res->status >= 200 && res->status <= 299 &&
         http::find_header(res->headers, "dav").has_value();
}

std::optional<std::string> Dav::published(std::stop_token stop) {
  auto info = appgroup::drive_info(impl_->domain);
  if (!info) return std::nullopt;
  // Only the application's own loopback server is ever asked: a drive list
  // naming any other host would send the drive's files elsewhere.
  auto parsed = parse_loopback_url(info->url);
  if (!parsed) return std::nullopt;
  if (!answers(parsed->text, stop)) return std::nullopt;
  return parsed->text;
}

Result<std::string> Dav::resolve(std::stop_token stop) {
  if (auto url = published(stop)) return *url;
  if (stop.stop_requested()) return std::unexpected(Error::cancelled());
  if (appgroup::quit_by_user()) return std::unexpected(Error::unreachable());
  launch_app();
  for (int i = 0; i < impl_->timings.poll_count; ++i) {
    if (!sleep_for(impl_->timings.poll_interval, stop)) return std::unexpected(Error::cancelled());
    if (auto url = published(stop)) return *url;
  }
  return std::unexpected(Error::unreachable());
}

Result<std::string> Dav::base(const std::optional<std::string>& replacing, std::stop_token stop) {
  return impl_->server.get(
      replacing, [this](std::stop_token own) { return resolve(own); }, stop);
}

bool Dav::gone(const Error& e, const std::string& base, std::stop_token stop) {
  // A caller that gave up has not learnt anything about the server.
  if (stop.stop_requested()) return false;
  if (e.connection_lost()) return true;
  if ((e.kind == Error::Kind::status && e.code == 502) || e.kind == Error::Kind::not_found)
    return !answers(base, stop);
  return false;
}

Result<std::string> Dav::send(std::string_view method, std::string_view path,
                              const http::Headers& headers, std::optional<std::string> body,
                              std::stop_token stop) {
  return with_server(
      [&](const std::string& base) -> Result<std::string> {
        auto target = url(path, base);
        if (!target) return std::unexpected(target.error());
        http::Request req(std::string(method), *target);
        req.headers = headers;
        if (body) req.body = *body;
        auto res = perform(impl_->client, std::move(req), impl_->timings.request_timeout, stop);
        if (!res) return std::unexpected(res.error());
        if (auto ok = check(res->status); !ok) return std::unexpected(ok.error());
        return std::move(res->body);
      },
      stop);
}

Result<std::vector<DavEntry>> Dav::list(std::string_view path, int depth, std::stop_token stop) {
  return with_server(
      [&](const std::string& base) -> Result<std::vector<DavEntry>> {
        auto target = url(path, base);
        if (!target) return std::unexpected(target.error());
        http::Request req("PROPFIND", *target);
        req.headers = {{"Depth", std::to_string(depth)}, {"Content-Type", "text/xml"}};
        req.body = std::string(kPropfindBody);
        auto res = perform(impl_->client, std::move(req), impl_->timings.request_timeout, stop);
        if (!res) return std::unexpected(res.error());
        if (auto ok = check(res->status); !ok) return std::unexpected(ok.error());
        // Entries carry drive paths: hrefs are cut at the base URL's path, not
        // at the request's.
        auto entries = parse_multistatus(res->body, url_path(base), url_path(*target));
        if (entries && entries->size() >= platform::kLargeListing) platform::trim_after_large_work();
        return entries;
      },
      stop);
}

fs::path download_folder() { return tmpdir::system_dir() / "vellora-files-tmp"; }

Result<fs::path> Dav::download(std::string_view path, std::stop_token stop) {
  return with_server(
      [&](const std::string& base) -> Result<fs::path> {
        auto target = url(path, base);
        if (!target) return std::unexpected(target.error());
        const fs::path dir = download_folder();
        if (auto ok = tmpdir::prepare(dir); !ok) return std::unexpected(Error::local(ok.error().text));
        TempFile file;
        file.path = dir / new_uuid();
        file.fd.reset(::open(file.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!file.fd) {
          std::string text = file.path.string() + ": " + std::strerror(errno);
          file.path.clear();
          return std::unexpected(Error::local(text));
        }
        http::Request req("GET", *target);
        auto res = perform(impl_->client, std::move(req), impl_->timings.download_timeout, stop,
                           file.fd.get());
        if (!res) return std::unexpected(res.error());
        if (auto ok = check(res->status); !ok) return std::unexpected(ok.error());
        struct stat st {};
        const bool large = ::fstat(file.fd.get(), &st) == 0 &&
                           static_cast<std::uint64_t>(st.st_size) >= platform::kLargeTransfer;
        if (int err = file.fd.close(); err != 0)
          return std::unexpected(Error::local(file.path.string() + ": " + std::strerror(err)));
        file.keep = true;
        if (large) platform::trim_after_large_work();
        return file.path;
      },
      stop);
}

Result<void> Dav::upload(std::string_view path, const std::optional<fs::path>& from,
                         std::stop_token stop, bool only_new) {
  return with_server(
      [&](const std::string& base) -> Result<void> {
        auto target = url(path, base);
        if (!target) return std::unexpected(target.error());
        http::Request req("PUT", *target);
        if (only_new) req.header("If-None-Match", "*");
        bool large = false;
        if (from) {
          struct stat st {};
          if (::stat(from->c_str(), &st) != 0)
            return std::unexpected(Error::local(from->string() + ": " + std::strerror(errno)));
          req.body = http::UploadSource{.path = from->string(),
                                        .length = static_cast<std::uint64_t>(st.st_size)};
          // The server may refuse before the file is sent.
          if (st.st_size > 0) req.header("Expect", "100-continue");
          large = static_cast<std::uint64_t>(st.st_size) >= platform::kLargeTransfer;
        } else {
          req.body = std::string();
        }
        // A stop aborts the PUT only while the server cannot have it whole;
        // after that it may land, and only its answer says whether it did.
        // So the stop also asks the server, on another connection, to stop
        // the upload the PUT names: the PUT then answers at once, that
        // nothing was stored, or how its upload ended when it had.
        const std::string token = upload_token::make();
        req.header(std::string(upload_token::kHeader), token);
        req.stop_only_while_sending = true;
        std::jthread canceller;
        std::optional<Result<Answer>> res;
        {
          std::stop_callback on_stop(stop, [&] {
            try {
              canceller = std::jthread([this, url = *target, token] {
                http::Request cancel("POST", url);
                cancel.header(std::string(upload_token::kCancelHeader), token);
                // Whatever its answer, the PUT's is awaited.
                (void)perform(impl_->client, std::move(cancel), impl_->timings.probe_timeout, {});
              });
            } catch (const std::system_error&) {
              // No thread: the PUT's answer comes once its upload ended.
            }
          });
          res = perform(impl_->client, std::move(req), impl_->timings.request_timeout, stop);
        }
        if (large) platform::trim_after_large_work();
        if (!*res) return std::unexpected(res->error());
        if ((*res)->status == upload_token::kCancelledStatus) return std::unexpected(Error::cancelled());
        return check((*res)->status);
      },
      stop);
}

Result<void> Dav::move(std::string_view from, std::string_view to, std::stop_token stop,
                       bool replace) {
  return with_server(
      [&](const std::string& base) -> Result<void> {
        auto destination = url(to, base);
        if (!destination) return std::unexpected(destination.error());
        auto source = url(from, base);
        if (!source) return std::unexpected(source.error());
        http::Request req("MOVE", *source);
        req.headers = {{"Destination", *destination}, {"Overwrite", replace ? "T" : "F"}};
        auto res = perform(impl_->client, std::move(req), impl_->timings.request_timeout, stop);
        if (!res) return std::unexpected(res.error());
        return check(res->status);
      },
      stop);
}

}  // namespace vellora::ext
