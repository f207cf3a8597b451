// The extension's WebDAV client for one drive: finding the drive's loopback
// server through drives.json (starting the application when none answers),
// keeping its address in a single-flight cache, repeating a request once when
// the server has gone away, and the requests the extension sends.
//
// Every call blocks and is safe from many threads at once; each takes a stop
// token, and a stopped call fails with Error::cancelled at its next wait.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "extension/entry.h"
#include "extension/errors.h"
#include "src/http/http.h"

namespace vellora::ext {

// The extension host's own temporary folder, where downloads land until
// their caller takes them: tmpdir::system_dir() / "vellora-files-tmp".
// vellora-files clears it at its start.
std::filesystem::path download_folder();

// All waits of the client, in one place so tests can shorten them.
struct DavTimings {
  std::chrono::milliseconds probe_timeout{5000};       // OPTIONS
  std::chrono::milliseconds request_timeout{60000};    // PROPFIND, PUT, MOVE, MKCOL, DELETE
  std::chrono::milliseconds download_timeout{120000};  // GET
  std::chrono::milliseconds poll_interval{500};        // after starting the application
  int poll_count = 30;
};

// The base URL found last, and at most one resolution running at a time.
// A resolution runs on a thread of its own, not tied to the caller that
// started it; every caller that arrives meanwhile waits for the same outcome.
class ServerCache {
 public:
  using Resolve = std::function<Result<std::string>(std::stop_token)>;

  ServerCache();
  // Stops a running resolution and waits for it.
  ~ServerCache();
  ServerCache(const ServerCache&) = delete;
  ServerCache& operator=(const ServerCache&) = delete;

  // The cached URL unless it equals `replacing` (the caller found it dead);
  // otherwise the outcome of the running resolution or of a new one.
  Result<std::string> get(const std::optional<std::string>& replacing, const Resolve& resolve,
                          std::stop_token stop = {});
  std::optional<std::string> cached() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

// A drive URL as the application publishes it: http on 127.0.0.1 or [::1],
// an optional port, a path; nothing else (no user, query or fragment).
struct LoopbackUrl {
  std::string text;  // as given
  std::string path;  // percent-encoded, "/" at least
};
std::optional<LoopbackUrl> parse_loopback_url(std::string_view text);

class Dav {
 public:
  using Launcher = std::function<void()>;

  // `launch` starts the application; by default the installed one.
  explicit Dav(std::string domain, DavTimings timings = {}, Launcher launch = {});
  ~Dav();
  Dav(const Dav&) = delete;
  Dav& operator=(const Dav&) = delete;

  const std::string& domain() const;

  // ---- finding the server ----

  // The base URL: the cached one unless it equals `replacing`, else resolved.
  Result<std::string> base(const std::optional<std::string>& replacing, std::stop_token stop = {});
  // The published address if it answers; else starts the application (unless
  // the user quit it) and polls for the address; Error::unreachable when none
  // comes.
  Result<std::string> resolve(std::stop_token stop = {});
  // The drive's URL from drives.json when it is a loopback URL and answers.
  std::optional<std::string> published(std::stop_token stop = {});
  // True when an OPTIONS of `url` gets a 2xx answer with a "DAV" header.
  bool answers(const std::string& url, std::stop_token stop = {});
  void launch_app();

  // Runs `request` on the base URL; when it fails because the server has gone
  // away, finds the server again and runs it once more.
  template <class F>
  std::invoke_result_t<F&, const std::string&> with_server(F request, std::stop_token stop = {}) {
    auto first = base(std::nullopt, stop);
    if (!first) return std::unexpected(first.error());
    auto outcome = request(*first);
    if (outcome) return outcome;
    if (!gone(outcome.error(), *first, stop)) return std::unexpected(mapped(outcome.error()));
    auto fresh = base(*first, stop);
    if (!fresh) return std::unexpected(mapped(fresh.error()));
    auto again = request(*fresh);
    if (again) return again;
    return std::unexpected(mapped(again.error()));
  }
  // True when `e`, met while talking to `base`, means that the server there
  // is gone: a lost connection, or a 404 or 502 when `base` no longer answers.
  bool gone(const Error& e, const std::string& base, std::stop_token stop = {});
  // A lost connection becomes Error::unreachable; everything else stays.
  static Error mapped(Error e);

  // ---- requests ----

  // The request URL of a drive path: each piece percent-encoded, no trailing
  // "/" (the root gives the base itself). Error::status 400 when none can be
  // made.
  static Result<std::string> url(std::string_view path, std::string_view base);
  // 2xx passes; 511/401 credentials; 403 forbidden; 404 not found; any
  // other status kept.
  static Result<void> check(int status);

  // A request without a body of its own kind (MKCOL, DELETE); the answer's body.
  Result<std::string> send(std::string_view method, std::string_view path,
                           const http::Headers& headers = {},
                           std::optional<std::string> body = std::nullopt,
                           std::stop_token stop = {});
  // PROPFIND of the path at depth 0 or 1; the entries in document order.
  Result<std::vector<DavEntry>> list(std::string_view path, int depth, std::stop_token stop = {});
  // GET into a new file in download_folder(), owned by the caller.
  Result<std::filesystem::path> download(std::string_view path, std::stop_token stop = {});
  // PUT of a local file, or of an empty body. A stop ends it early until
  // the whole body went out; after that the server is asked to stop the
  // upload the PUT names and its answer is awaited. Error::cancelled means
  // that the origin's file is as it was: the server never had the whole
  // body, or stopped its upload before it stored anything.
  // `only_new` sends "If-None-Match: *": a file already there answers 412
  // and stays as it is.
  Result<void> upload(std::string_view path, const std::optional<std::filesystem::path>& from,
                      std::stop_token stop = {}, bool only_new = false);
  // MOVE with "Overwrite: F" (an existing target is never replaced), or with
  // "Overwrite: T" when `replace` (a file there is replaced).
  Result<void> move(std::string_view from, std::string_view to, std::stop_token stop = {},
                    bool replace = false);

  // The memory guard's relief: drops kept-alive connections and their buffers.
  void drop_caches();
  std::optional<std::string> cached_base() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The property request of every PROPFIND.
inline constexpr std::string_view kPropfindBody =
    "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop><D:resourcetype/>"
    "<D:getcontentlength/><D:getlastmodified/><D:getetag/></D:prop></D:propfind>";

}  // namespace vellora::ext
