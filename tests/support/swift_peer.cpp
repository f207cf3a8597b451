#include "support/swift_peer.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "src/http/http.h"
#include "support/http_fake_server.h"
#include "support/ports.h"
#include "support/server_user.h"

namespace vellora::test {
namespace fs = std::filesystem;

namespace {

// Holds for each server's wait by itself, not for the whole start.
constexpr std::chrono::seconds kStartLimit{60};
constexpr const char* kPython = "/usr/bin/python3";
// tempauth names a user as "account:user". The colon is required: proxy_conf() looks for it to
// build the option name.
constexpr const char* kSwiftUser = "vellora:tester";
constexpr const char* kShortSwiftUser = "vellora:short";
constexpr const char* kSwiftKey = "testing";

bool write_text(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string server_conf(const std::string& kind, std::uint16_t port, const fs::path& state,
                        const std::string& user) {
  // kind fills both the pipeline and the section names: "object" gives "pipeline = object-server",
  // "[app:object-server]" and "use = egg:swift#object". With workers = 0 the server handles
  // requests in its own process and forks no workers. mount_check = false lets a plain folder
  // stand in for a mounted disk.
  return "[DEFAULT]\nbind_ip = 127.0.0.1\nbind_port = " + std::to_string(port) +
         "\nworkers = 0\nswift_dir = " + (state / "etc").string() +
         "\ndevices = " + (state / "devices").string() + "\nmount_check = false\nuser = " + user +
         "\nlog_address = /dev/null\n"
         // A busy test machine must not look like a failing node: generous
         // timeouts between the servers, and no reserve of free disk (a near
         // full disk would answer 507, which the proxy turns into 503).
         "conn_timeout = 10\nnode_timeout = 60\nfallocate_reserve = 0\n"
         "\n[pipeline:main]\npipeline = " + kind + "-server\n\n[app:" +
         kind + "-server]\nuse = egg:swift#" + kind + "\n";
}

// A proxy whose tempauth knows one user of the account "vellora".
std::string proxy_conf(std::uint16_t port, std::uint16_t memcached_port, const fs::path& state,
                       const std::string& user, const std::string& swift_user, int token_life) {
  std::string c;
  c += "[DEFAULT]\nbind_ip = 127.0.0.1\nbind_port = " + std::to_string(port) +
       "\nworkers = 0\nswift_dir = " + (state / "etc").string() + "\nuser = " + user +
       "\nlog_address = /dev/null\n\n";
  // A request passes the filters from left to right. cache must come before tempauth, which keeps
  // its tokens in memcached, and tempauth before the filters that act on a signed-in request. Each
  // name here needs a section of its own below, or the proxy does not load.
  c += "[pipeline:main]\npipeline = catch_errors gatekeeper healthcheck proxy-logging cache "
       "listing_formats bulk tempauth copy container-quotas slo dlo proxy-logging proxy-server\n\n";
  // The storage nodes are local but may fsync a large object for a while.
  c += "[app:proxy-server]\nuse = egg:swift#proxy\naccount_autocreate = true\nnode_timeout = 120\n"
       "recoverable_node_timeout = 120\nclient_timeout = 120\nconn_timeout = 10\n"
       // One node per ring: never set it aside after errors, or every later
       // request answers 503 for a minute.
       "error_suppression_limit = 1000000\n\n";
  // An option name cannot hold the colon, so "vellora:tester" becomes "user_vellora_tester =
  // testing .admin". The .admin group lets the user make and delete containers in the account.
  std::string tempauth_user = swift_user;
  tempauth_user.replace(tempauth_user.find(':'), 1, "_");
  c += "[filter:tempauth]\nuse = egg:swift#tempauth\nuser_" + tempauth_user + " = " +
       std::string(kSwiftKey) + " .admin\ntoken_life = " + std::to_string(token_life) + "\n\n";
  c += "[filter:cache]\nuse = egg:swift#memcache\nmemcache_servers = 127.0.0.1:" +
       std::to_string(memcached_port) + "\n\n";
  // Small bulk batches, so that deleting a folder of a few hundred objects
  // takes several.
  c += "[filter:bulk]\nuse = egg:swift#bulk\nmax_deletes_per_request = " +
       std::to_string(SwiftPeer::kBulkDeleteLimit) + "\n\n";
  // Few segments per manifest, so that a refused manifest is cheap to make.
  c += "[filter:slo]\nuse = egg:swift#slo\nmax_manifest_segments = " +
       std::to_string(SwiftPeer::kMaxManifestSegments) + "\n\n";
  // These filters are named exactly like their entry points in the swift package. The two written
  // out below differ: a hyphen in the section name, an underscore after "swift#".
  for (const char* f : {"catch_errors", "gatekeeper", "healthcheck", "listing_formats", "copy",
                        "dlo"})
    c += std::string("[filter:") + f + "]\nuse = egg:swift#" + f + "\n\n";
  c += "[filter:proxy-logging]\nuse = egg:swift#proxy_logging\n\n";
  c += "[filter:container-quotas]\nuse = egg:swift#container_quotas\n";
  return c;
}

}  // namespace

SwiftPeer::SwiftPeer() = default;

SwiftPeer::~SwiftPeer() {
  // The servers write their logs and data below state_, so they have to end before the folder is
  // removed.
  stop();
  if (!state_.empty()) {
    std::error_code ec;
    fs::remove_all(state_, ec);
  }
}

std::string SwiftPeer::keystone_url() const {
  return "http://127.0.0.1:" + std::to_string(keystone_port_);
}

std::string SwiftPeer::proxy_url() const { return "http://127.0.0.1:" + std::to_string(proxy_port_); }

void SwiftPeer::stop() {
  // The proxy first, the stand-in and memcached last.
  for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) (*it)->stop();
  // start() pairs processes_[i] with servers[i], so nothing may be left over from an earlier run.
  processes_.clear();
}

// Takes the tail of each process's log and leaves out those that wrote nothing. Call it before
// stop(), which empties processes_ and with it the way to the logs.
std::string SwiftPeer::logs() const {
  std::string out;
  for (const auto& p : processes_) {
    std::string t = p->log_tail(2000);
    if (!t.empty()) out += "--- " + p->log().filename().string() + "\n" + t + "\n";
  }
  return out;
}

// A start that fails part way leaves the servers it had spawned in processes_, so that logs() can
// still be asked; the next stop(), start() or the destructor ends them.
std::expected<void, std::string> SwiftPeer::start(const Options& options) {
  stop();
  if (state_.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "vellora-swift-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected("cannot make the cluster's folder");
    state_ = tmpl;
  }
  std::error_code ec;
  // Errors are not looked at here: without the etc folder the first write_text() below fails and
  // start() reports that.
  fs::create_directories(state_ / "etc", ec);
  fs::create_directories(state_ / "devices" / "d1", ec);

  // As root the servers run as nobody; otherwise as the test's own user.
  auto user = ServerUser::pick({"nobody"});
  if (!user) return std::unexpected(user.error());
  // getpwuid() answers in storage that its next call may overwrite, so the name is copied into
  // run_user below.
  const passwd* pw = ::getpwuid(user->switched() ? static_cast<uid_t>(user->uid()) : ::geteuid());
  if (pw == nullptr) return std::unexpected("no name for the user to run Swift as");
  // Swift's servers switch to the configured user themselves: the one they
  // already run as.
  const std::string run_user = pw->pw_name;
  std::vector<std::string> as_user;
  if (user->switched())
    as_user = {"setpriv", "--reuid=" + std::to_string(user->uid()),
               "--regid=" + std::to_string(user->gid()), "--clear-groups", "--pdeathsig", "keep"};
  // Puts the setpriv prefix before a command; as_user stays empty when no switch is needed, and
  // the command then runs as given.
  auto command = [&](std::vector<std::string> argv) {
    std::vector<std::string> out = as_user;
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  };

  const std::uint16_t account_port = pick_free_port(), container_port = pick_free_port(),
                      object_port = pick_free_port(), memcached_port = pick_free_port();
  proxy_port_ = pick_free_port();
  const std::uint16_t short_proxy_port = pick_free_port();
  keystone_port_ = pick_free_port();
  const fs::path etc = state_ / "etc";

  // The chain ends at the first file that cannot be written. swift.conf is shared by all the Swift
  // servers, which refuse to start without a hash prefix or suffix. Both proxies get the same
  // memcached port, so their tokens live in one cache.
  bool written =
      write_text(etc / "swift.conf",
                 "[swift-hash]\nswift_hash_path_suffix = vellora-test\n"
                 "swift_hash_path_prefix = vellora-test\n\n"
                 "[storage-policy:0]\nname = Policy-0\ndefault = yes\n") &&
      write_text(etc / "account-server.conf", server_conf("account", account_port, state_, run_user)) &&
      write_text(etc / "container-server.conf",
                 server_conf("container", container_port, state_, run_user)) &&
      write_text(etc / "object-server.conf", server_conf("object", object_port, state_, run_user)) &&
      write_text(etc / "proxy-server.conf",
                 proxy_conf(proxy_port_, memcached_port, state_, run_user, kSwiftUser,
                            options.token_life)) &&
      write_text(etc / "short-proxy-server.conf",
                 proxy_conf(short_proxy_port, memcached_port, state_, run_user, kShortSwiftUser,
                            options.short_token_life));
  if (!written) return std::unexpected("cannot write the Swift configuration");
  // The rings tell the proxies which address and device hold what, so they must be in etc before
  // any server loads its configuration.
  if (run_program({kPython, scripts_dir() + "/swift_rings.py", etc.string(),
                   std::to_string(account_port), std::to_string(container_port),
                   std::to_string(object_port)},
                  ChildOptions{.log = state_ / "rings.log"}) != 0)
    return std::unexpected("building the rings failed");
  user->open_way_to(state_ / "etc");
  // Comes after the last file is written and before the first server is spawned, so that the
  // configuration and rings belong to the account that reads them, and the device folder to the
  // one that fills it.
  user->hand_over(state_);

  std::vector<std::string> env{"PYTHONDONTWRITEBYTECODE=1", "HOME=" + state_.string(),
                               "PYTHONPATH", "PYTHONHOME"};
  // The storage servers fsync every object and database change; a
  // throw-away cluster needs none of that (eatmydata, when installed).
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib64",
                          "/usr/lib"}) {
    // The folder depends on the distribution and the processor. The first library found is
    // preloaded; with none the cluster still works, only with real fsyncs.
    const fs::path lib = fs::path(dir) / "libeatmydata.so.1";
    if (fs::exists(lib, ec)) {
      env.push_back("LD_PRELOAD=" + lib.string());
      break;
    }
  }
  struct Server {
    std::string name;
    std::vector<std::string> argv;
    std::uint16_t port;
  };
  const std::vector<Server> servers{
      {"memcached",
       command({"memcached", "-l", "127.0.0.1", "-p", std::to_string(memcached_port), "-U", "0",
                "-m", "16"}),
       memcached_port},
      {"account", command({kPython, "/usr/bin/swift-account-server", (etc / "account-server.conf").string()}),
       account_port},
      {"container",
       command({kPython, "/usr/bin/swift-container-server", (etc / "container-server.conf").string()}),
       container_port},
      {"object", command({kPython, "/usr/bin/swift-object-server", (etc / "object-server.conf").string()}),
       object_port},
      {"proxy", command({kPython, "/usr/bin/swift-proxy-server", (etc / "proxy-server.conf").string()}),
       proxy_port_},
      {"short-proxy",
       command({kPython, "/usr/bin/swift-proxy-server", (etc / "short-proxy-server.conf").string()}),
       short_proxy_port},
      {"keystone",
       {kPython, scripts_dir() + "/keystone_fake.py", std::to_string(keystone_port_), proxy_url(),
        "http://127.0.0.1:" + std::to_string(short_proxy_port), kUser, kPassword, kDomain, kProject,
        kSwiftUser, kShortSwiftUser, kSwiftKey},
       keystone_port_},
  };
  // All start at once (each Python server takes a second to load); then each
  // must listen.
  for (const auto& s : servers) {
    // Stored before it is spawned, so that the index stays in step with servers and stop() reaches
    // it whatever happens next.
    processes_.push_back(std::make_unique<ChildProcess>());
    auto spawned = processes_.back()->spawn(s.argv, {.env = env, .log = state_ / (s.name + ".log")});
    if (!spawned) return std::unexpected(s.name + ": " + spawned.error());
  }
  for (std::size_t i = 0; i < servers.size(); ++i) {
    auto up = processes_[i]->wait_for_port(servers[i].port, kStartLimit);
    if (!up) return std::unexpected(servers[i].name + ": " + up.error());
  }
  // The proxy listens before it can reach its nodes, and a sign-in is
  // answered by the proxy alone: only a container made and removed proves
  // the account, container and object servers answer too. Until then a
  // first container PUT may answer 503.
  std::string token, storage_url;
  // Attempts 0 to 599 are each followed by a pause of 100 ms, so the loop gives up after about 60
  // s plus the time the requests take. The two loops below keep the same limit.
  for (int attempt = 0;; ++attempt) {
    http::Request probe("GET", proxy_url() + "/auth/v1.0");
    probe.header("X-Auth-User", kSwiftUser);
    probe.header("X-Auth-Key", kSwiftKey);
    auto r = http::Client().send(std::move(probe));
    if (r && r->status() == 200 && r->header("x-auth-token") && r->header("x-storage-url")) {
      // Copied into strings that outlive the answer, since the later probes need both the token
      // and the account's URL.
      token = std::string(*r->header("x-auth-token"));
      storage_url = std::string(*r->header("x-storage-url"));
      break;
    }
    if (attempt == 600) return std::unexpected("the proxy does not sign in\n" + logs());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto answer = [&](const char* method, const std::string& url) -> int {
    http::Request req(method, url);
    req.header("X-Auth-Token", token);
    auto r = http::Client().send(std::move(req));
    // No answer counts as status 0, which matches none of the checks below and so leads to another
    // try.
    if (!r) return 0;
    const int status = r->status();
    (void)r->read_all(http::kMaxAnswerBody);
    return status;
  };
  const std::string probe = storage_url + "/vellora-peer-ready";
  for (int attempt = 0;; ++attempt) {
    const int put = answer("PUT", probe);
    // PUT answers 201 for a new container and 202 for one that exists already. The second comes up
    // when an earlier round made the container but its DELETE failed, so it has to count as well.
    // DELETE is sent only after a good PUT, and 204 / 100 == 2 accepts it.
    if ((put == 201 || put == 202) && answer("DELETE", probe) / 100 == 2) break;
    if (attempt == 600) return std::unexpected("the storage servers do not answer\n" + logs());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The account's listing must no longer show the probe before tests list it.
  for (int attempt = 0;; ++attempt) {
    http::Request req("GET", storage_url + "?format=json");
    req.header("X-Auth-Token", token);
    auto r = http::Client().send(std::move(req));
    if (r && r->status() / 100 == 2) {
      auto text = r->read_all(http::kMaxAnswerBody);
      // Container servers report to the account's listing on their own time, so a removed
      // container can still show for a moment. An answer that fails or cannot be read counts as
      // not yet.
      if (text && text->find("vellora-peer-ready") == std::string::npos) break;
    }
    if (attempt == 600) return std::unexpected("the probe container stays listed\n" + logs());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

namespace {

std::expected<std::string, std::string> keystone_call(const std::string& base, const char* method,
                                                      const std::string& path,
                                                      const std::string& body) {
  http::Request req(method, base + path);
  if (!body.empty()) {
    req.header("Content-Type", "application/json");
    req.body = body;
  }
  auto r = http::Client().send(std::move(req));
  if (!r) return std::unexpected(r.error().fmt());
  auto text = r->read_all(http::kMaxAnswerBody);
  if (!text) return std::unexpected(text.error().fmt());
  if (r->status() != 200) return std::unexpected("status " + std::to_string(r->status()) + ": " + *text);
  return *text;
}

}  // namespace

std::expected<void, std::string> SwiftPeer::keystone_control(const std::string& json) {
  // The JSON is passed on as it is, and the body of a good answer is dropped.
  auto r = keystone_call(keystone_url(), "POST", "/control", json);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> SwiftPeer::keystone_reset() {
  // The empty object makes the body non-empty, so keystone_call() sends it with a JSON content
  // type.
  auto r = keystone_call(keystone_url(), "POST", "/reset", "{}");
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<int, std::string> SwiftPeer::keystone_signins() {
  auto r = keystone_call(keystone_url(), "GET", "/stats", "");
  if (!r) return std::unexpected(r.error());
  auto at = r->find("\"signins\":");
  if (at == std::string::npos) return std::unexpected("no count in " + *r);
  // "signins": with its quotes and colon is 10 characters, so the text starts right after the
  // colon. stoi skips blanks and stops at the first character that is no digit: from {"signins":
  // 3} it gets " 3}" and returns 3.
  return std::stoi(r->substr(at + 10));
}

}  // namespace vellora::test
