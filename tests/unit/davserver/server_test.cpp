// The WebDAV server over real sockets, serving a local folder.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "davserver/http_util.h"
#include "davserver/server.h"
#include "davserver/xml.h"
#include "src/base/http_date.h"
#include "src/base/upload_token.h"
#include "tests/support/child_process.h"
#include "tests/support/dav_test_fs.h"
#include "tests/support/temp_env.h"

namespace vellora {
namespace {

namespace fs = std::filesystem;
using dav::FsError;
using test::DavTestClient;
using test::HttpResponse;
using Headers = std::map<std::string, std::string>;

// The path prefix of every server the fixture starts. The helpers p() and url() put it in front of
// a relative path; tests that want a foreign path write the target out themselves.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
// Waits in these tests only keep a broken server from hanging them.
constexpr auto kPatience = std::chrono::seconds(30);
// Taken from the server's own header, so that the test at the bound moves along when the bound
// does.
constexpr std::size_t kMaxProps = dav::kMaxProperties;

// One response of a multistatus: the properties found (local name -> text)
// and those reported missing.
struct PropResult {
  // Keyed by local name, without the namespace: two properties that differ only in namespace would
  // share one entry.
  std::map<std::string, std::string> found;
  std::set<std::string> missing;
  // Filled from 403 groups, which is how a refused PROPPATCH reports its properties.
  std::set<std::string> forbidden;
};

// Flattens one level: text is copied and a child element becomes its bare name, without namespace
// or content. A folder's resourcetype therefore reads "<collection/>", which the tests compare
// against.
void collect_text(const dav::XmlElement& e, std::string& out) {
  for (const auto& c : e.children) {
    if (c.is_text())
      out += c.text;
    else
      out += "<" + c.name + "/>";
  }
}

// Maps each href, still percent-escaped as the server sent it, to the properties reported for it.
// Lookups must use the escaped form, such as p("/docs/sub/") with its final slash for a folder.
std::map<std::string, PropResult> parse_multistatus(const std::string& body) {
  std::map<std::string, PropResult> out;
  auto doc = dav::parse_xml(body);
  EXPECT_TRUE(doc) << body;
  // The check above does not end the function, so this return keeps it from reading a document
  // that is not there; the caller then sees an empty map.
  if (!doc) return out;
  EXPECT_TRUE(doc->is("multistatus"));
  for (const auto* resp : doc->elements()) {
    const auto* href = resp->child("href");
    if (!href) continue;
    // All propstat groups of one response collect in the same entry. A repeated href would merge
    // too, so the size of the map counts distinct resources.
    PropResult& r = out[href->text];
    for (const auto* ps : resp->elements()) {
      if (!ps->is("propstat")) continue;
      std::string status = ps->child("status") ? ps->child("status")->text : "";
      for (const auto* p : ps->child("prop")->elements()) {
        // The spaces on both sides keep the code from matching inside another number; the status
        // line has the form "HTTP/1.1 200 OK".
        if (status.find(" 200 ") != std::string::npos) {
          std::string text;
          collect_text(*p, text);
          r.found[p->name] = text;
        } else if (status.find(" 404 ") != std::string::npos) {
          r.missing.insert(p->name);
        } else if (status.find(" 403 ") != std::string::npos) {
          r.forbidden.insert(p->name);
        }
      }
    }
  }
  return out;
}

// Runs a server on a temporary folder and looks at it from both sides: over HTTP through the
// client helpers, and directly on the disk through put_file, exists and content. SetUp starts a
// plain server; a test that needs a hook or other options calls start again, which replaces it.
class DavServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  // Shut down here and not left to the destructors: mutex, cv and events are declared after server
  // and so are destroyed before it, while the event callback uses all three.
  void TearDown() override {
    if (server) server->shutdown();
  }

  // May be called repeatedly; the previous server is shut down first. The prefix and the event
  // callback are set here, over whatever opts held. The kept-alive client is not touched, so a
  // test that has already sent requests must reset it.
  void start(test::LocalDirFs::Hook hook = {}, dav::ServerOptions opts = {}) {
    if (server) server->shutdown();
    fsys = std::make_shared<test::LocalDirFs>(dir.path(), std::move(hook));
    opts.path_prefix = std::string("/") + kToken;
    opts.on_event = [this](const dav::ServerEvent& e) {
      // Events may come in while the test thread is reading the list, so both sides take the
      // mutex.
      std::lock_guard lock(mutex);
      events.push_back(e);
      cv.notify_all();
    };
    auto s = dav::Server::start(fsys, opts);
    // In a helper, ASSERT leaves only the helper: the test that called start goes on after a
    // failure.
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
  }

  static std::string p(const std::string& rel) { return std::string("/") + kToken + rel; }
  std::string url(const std::string& rel) const {
    return "http://127.0.0.1:" + std::to_string(server->port()) + p(rel);
  }
  std::unique_ptr<DavTestClient> connect(const std::string& host = "127.0.0.1") const {
    // A failed connection is recorded as a test failure but still returned, so callers can use the
    // pointer without a null check.
    auto c = std::make_unique<DavTestClient>(host, server->port());
    EXPECT_TRUE(c->connected());
    return c;
  }
  // One request on the fixture's kept-alive connection.
  HttpResponse req(const std::string& method, const std::string& rel, const Headers& headers = {},
                   const std::optional<std::string>& body = std::nullopt) {
    // Opened at first use and then shared by later calls. It is not reopened when the server ends
    // it, so requests that are meant to end their connection use connect() instead.
    if (!client) client = connect();
    auto r = client->request(method, p(rel), headers, body);
    EXPECT_TRUE(r) << method << " " << rel;
    // With no answer the caller gets a blank response, so its own checks fail instead of reading
    // an empty optional.
    return r.value_or(HttpResponse{});
  }
  void put_file(const std::string& rel, const std::string& content) {
    // The leading slash has to go: joining a path with an absolute one discards the left side, and
    // the file would land outside the temporary folder. Writing here bypasses the server, so no
    // hook sees it.
    fs::create_directories((dir.path() / rel.substr(1)).parent_path());
    test::write_file(dir.path() / rel.substr(1), content);
  }
  bool exists(const std::string& rel) const { return fs::exists(dir.path() / rel.substr(1)); }
  std::string content(const std::string& rel) const {
    return test::read_file(dir.path() / rel.substr(1));
  }

  // Waits until an event of that kind has arrived for the peer.
  std::optional<dav::ServerEvent> wait_event(dav::ServerEvent::Kind kind, const std::string& peer) {
    std::unique_lock lock(mutex);
    std::optional<dav::ServerEvent> found;
    // The condition scans the list from its start, so an event that came before the call is found
    // as well. With several matches the last one wins; with none in time the result is empty.
    cv.wait_for(lock, kPatience, [&] {
      for (const auto& e : events)
        if (e.kind == kind && e.peer == peer) found = e;
      return found.has_value();
    });
    return found;
  }

  test::TempDir dir;
  std::shared_ptr<test::LocalDirFs> fsys;
  std::unique_ptr<dav::Server> server;
  std::unique_ptr<DavTestClient> client;
  // Guards events, which the server's callback fills and the tests read; cv is notified at each
  // new event.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<dav::ServerEvent> events;
};

TEST_F(DavServerTest, OptionsAnswersWithDavHeaderDateAndLowerCaseNames) {
  auto r = req("OPTIONS", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("dav"), "1, 2");
  EXPECT_EQ(r.header("content-length"), "0");
  ASSERT_TRUE(r.header("date"));
  EXPECT_TRUE(http_date::parse(*r.header("date")));
  // Every header name goes out in lower case.
  std::string head = r.head.substr(r.head.find("\r\n") + 2);
  // Walks the head line by line after the status line: the name runs up to the colon, and the next
  // turn starts behind the following line break.
  for (std::size_t pos = 0; pos < head.size();) {
    std::size_t colon = head.find(':', pos);
    std::string name = head.substr(pos, colon - pos);
    EXPECT_EQ(name, dav::lower_ascii(name));
    pos = head.find("\r\n", pos) + 2;
  }
  EXPECT_EQ(server->url(), url("/"));
}

// The four targets miss the token in different ways: another token, none, the token with a letter
// added, and the token as the second segment. Each gets the same empty answer.
TEST_F(DavServerTest, ForeignPathTokenGets502AndTheConnectionEnds) {
  const std::string targets[] = {"/ffffffffffffffffffffffffffffffff/a", "/",
                                 std::string("/") + kToken + "x/a", "/a/" + std::string(kToken)};
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    // A new connection for each target, since the answer ends it.
    auto c = connect();
    auto r = c->request("PROPFIND", target, {{"Depth", "0"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 502);
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_EQ(r->header("content-length"), "0");
    // The header only announces the end; this sees the connection really close.
    EXPECT_TRUE(c->peer_closed());
  }
}

TEST_F(DavServerTest, DotSegmentsNulAndSlashEscapesGet400) {
  // The file exists, so a 400 below comes from the form of the path. A server that normalised
  // "/../secret" would answer with the content instead.
  put_file("/secret", "s");
  const char* bad[] = {"/../secret", "/a/..", "/./secret", "/%2e%2e/secret", "/a%00b",
                       "/a%2Fb",     "/a%2",  "/a%zz"};
  for (const char* rel : bad) {
    auto r = req("GET", rel);
    EXPECT_EQ(r.status, 400) << rel;
  }
  // The connection stays usable.
  EXPECT_EQ(req("GET", "/secret").status, 200);
}

TEST_F(DavServerTest, KeepAliveAndConnectionClose) {
  put_file("/f", "abc");
  auto c = connect();
  for (int i = 0; i < 5; ++i) {
    auto r = c->request("GET", p("/f"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "abc");
    // In HTTP/1.1 a connection stays open by default, so the answers carry no Connection header
    // until the client asks for an end.
    EXPECT_FALSE(r->header("connection"));
  }
  auto last = c->request("GET", p("/f"), {{"Connection", "close"}});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->header("connection"), "close");
  EXPECT_TRUE(c->peer_closed());

  auto old = connect();
  // Written by hand for the HTTP/1.0 request line. That version closes after the answer unless
  // asked otherwise, and the request does not ask.
  ASSERT_TRUE(old->send("GET " + p("/f") + " HTTP/1.0\r\n\r\n"));
  auto r10 = old->read_response();
  ASSERT_TRUE(r10);
  EXPECT_EQ(r10->body, "abc");
  EXPECT_TRUE(old->peer_closed());
}

TEST_F(DavServerTest, PutGetHeadAndRanges) {
  // 201 tells that the name was new; the same PUT on the existing file below gives 204.
  auto created = req("PUT", "/a.txt", {}, std::string("0123456789"));
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.header("content-length"), "0");
  EXPECT_EQ(content("/a.txt"), "0123456789");
  EXPECT_EQ(req("PUT", "/a.txt", {}, std::string("abcdefghij")).status, 204);

  auto get = req("GET", "/a.txt");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "abcdefghij");
  EXPECT_EQ(get.header("content-type"), "text/plain");
  EXPECT_EQ(get.header("accept-ranges"), "bytes");
  ASSERT_TRUE(get.header("etag"));
  // The opening "a" is the size in hex, 10 bytes, in the form make_etag gives it.
  EXPECT_TRUE(get.header("etag")->starts_with("\"a-"));
  ASSERT_TRUE(get.header("last-modified"));
  EXPECT_TRUE(http_date::parse(*get.header("last-modified")));

  auto head = req("HEAD", "/a.txt");
  EXPECT_EQ(head.status, 200);
  // HEAD reports the length a GET would have, though no body follows.
  EXPECT_EQ(head.header("content-length"), "10");
  EXPECT_EQ(head.body, "");

  struct Case {
    const char* range;
    int status;
    const char* body;
    // A null pointer means that the answer must have no Content-Range, as when several ranges are
    // asked for and the whole file comes back.
    const char* content_range;
  };
  const Case cases[] = {
      {"bytes=0-3", 206, "abcd", "bytes 0-3/10"},
      {"bytes=7-", 206, "hij", "bytes 7-9/10"},
      {"bytes=-2", 206, "ij", "bytes 8-9/10"},
      {"bytes=5-100", 206, "fghij", "bytes 5-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=0-1,4-5", 200, "abcdefghij", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = req("GET", "/a.txt", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("content-range"), c.content_range ? std::optional<std::string>(c.content_range)
                                                         : std::nullopt);
  }
  // A Range under an If-Range that no longer holds gives the whole file.
  auto stale = req("GET", "/a.txt", {{"Range", "bytes=0-1"}, {"If-Range", "\"old\""}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, "abcdefghij");
  // The same range with the current tag gives 206, which shows that the tag decided the case
  // above.
  auto fresh = req("GET", "/a.txt", {{"Range", "bytes=0-1"}, {"If-Range", *get.header("etag")}});
  EXPECT_EQ(fresh.status, 206);

  // A partial update through Content-Range keeps the bytes around it.
  EXPECT_EQ(req("PUT", "/a.txt", {{"Content-Range", "bytes 2-4/*"}}, std::string("XYZ")).status, 204);
  // Offsets 2 to 4 held "cde" and now hold "XYZ"; the length stays 10.
  EXPECT_EQ(content("/a.txt"), "abXYZfghij");
  // Without the unit the header is malformed. It has to be refused, because ignoring it would
  // replace the whole file with three bytes.
  EXPECT_EQ(req("PUT", "/a.txt", {{"Content-Range", "2-4"}}, std::string("XYZ")).status, 400);

  EXPECT_EQ(req("GET", "/missing").status, 404);
  fs::create_directory(dir.path() / "folder");
  // A folder exists but has no content to send, hence 403 and not 404; writing a file over it
  // gives 405.
  EXPECT_EQ(req("GET", "/folder").status, 403);
  EXPECT_EQ(req("HEAD", "/folder").status, 403);
  EXPECT_EQ(req("PUT", "/folder", {}, std::string("x")).status, 405);
}

TEST_F(DavServerTest, ConditionalHeaders) {
  put_file("/c.txt", "content");
  // Taken from the server, so the rows that should match do so whatever form the tag has.
  std::string etag = *req("HEAD", "/c.txt").header("etag");
  struct Case {
    const char* method;
    const char* path;
    Headers headers;
    int status;
  };
  // The order of the rows counts. Those that need the current tag come before the successful PUT
  // that changes the file, and "/new.txt" must still be absent when its If-Match row runs.
  const Case cases[] = {
      {"GET", "/c.txt", {{"If-None-Match", etag}}, 304},
      {"HEAD", "/c.txt", {{"If-None-Match", "W/" + etag}}, 304},
      {"GET", "/c.txt", {{"If-None-Match", "\"other\""}}, 200},
      {"GET", "/c.txt", {{"If-Match", "\"other\""}}, 412},
      {"GET", "/c.txt", {{"If-Modified-Since", "Fri, 31 Dec 2100 23:59:59 GMT"}}, 304},
      {"GET", "/c.txt", {{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200},
      {"PUT", "/c.txt", {{"If-Match", "\"other\""}}, 412},
      {"PUT", "/c.txt", {{"If-None-Match", "*"}}, 412},
      {"PUT", "/new.txt", {{"If-Match", "*"}}, 412},
      {"DELETE", "/c.txt", {{"If-Match", "\"other\""}}, 412},
      {"PUT", "/c.txt", {{"If-Match", etag}}, 204},
      {"PUT", "/new.txt", {{"If-None-Match", "*"}}, 201},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.headers.begin()->first);
    bool body = std::string(c.method) == "PUT";
    auto r = req(c.method, c.path, c.headers, body ? std::optional<std::string>("v") : std::nullopt);
    EXPECT_EQ(r.status, c.status);
  }
  // Two PUTs to this file failed their condition and one passed, so the content proves the last;
  // the DELETE with a foreign tag left it in place.
  EXPECT_EQ(content("/c.txt"), "v");
}

// If-None-Match: * is checked once more where the file is made: one that
// another client makes after the server looked (here as the server opens
// it) stays whole, and the PUT fails its condition.
TEST_F(DavServerTest, AMakingOnlyPutNeverReplacesAFileMadeAfterItLooked) {
  struct Case {
    const char* name;
    bool made_meanwhile;
    int status;
    const char* left;
  } cases[] = {
      {"another client makes the file meanwhile", true, 412, "theirs"},
      {"the name stays free", false, 201, "ours"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A name of its own for each round, so the second does not meet the file the first one left.
    const std::string rel = std::string("/made-") + (c.made_meanwhile ? "a" : "b") + ".txt";
    start([&](std::string_view op, const std::string& path) -> std::optional<FsError> {
      // Runs inside the server's open, after its check of the condition, which is the gap under
      // test. The exists() check keeps a second open from writing the file again, and returning
      // nothing lets the open go ahead.
      if (op == "open" && path == rel && c.made_meanwhile && !exists(rel)) put_file(rel, "theirs");
      return std::nullopt;
    });
    // The kept connection belonged to the server that start() has just replaced.
    client.reset();
    EXPECT_EQ(req("PUT", rel, {{"If-None-Match", "*"}}, std::string("ours")).status, c.status);
    EXPECT_EQ(content(rel), c.left);
  }
}

TEST_F(DavServerTest, PropfindDepthsAndEscapedHrefs) {
  put_file("/docs/a b #1.txt", "12345");
  put_file("/docs/\xC3\xBC.txt", "");
  fs::create_directory(dir.path() / "docs" / "sub");

  auto d0 = req("PROPFIND", "/docs", {{"Depth", "0"}});
  EXPECT_EQ(d0.status, 207);
  EXPECT_EQ(d0.header("content-type"), "application/xml; charset=utf-8");
  auto ms0 = parse_multistatus(d0.body);
  ASSERT_EQ(ms0.size(), 1u);
  ASSERT_TRUE(ms0.count(p("/docs/")));
  EXPECT_EQ(ms0[p("/docs/")].found["resourcetype"], "<collection/>");

  auto d1 = req("PROPFIND", "/docs/", {{"Depth", "1"}});
  EXPECT_EQ(d1.status, 207);
  auto ms1 = parse_multistatus(d1.body);
  // The folder itself, its two files and the subfolder. What lies inside the subfolder would
  // belong to a greater depth.
  ASSERT_EQ(ms1.size(), 4u) << d1.body;
  // Looked up by the escaped href: the spaces become "%20" and the number sign "%23", since a bare
  // "#" would begin a fragment for a client.
  const auto& file = ms1[p("/docs/a%20b%20%231.txt")];
  EXPECT_EQ(file.found.at("getcontentlength"), "5");
  EXPECT_EQ(file.found.at("resourcetype"), "");
  EXPECT_TRUE(http_date::parse(file.found.at("getlastmodified")));
  EXPECT_TRUE(file.found.at("getetag").starts_with("\"5-"));
  EXPECT_TRUE(ms1.count(p("/docs/%C3%BC.txt")));
  EXPECT_EQ(ms1[p("/docs/sub/")].found["resourcetype"], "<collection/>");
  EXPECT_FALSE(ms1[p("/docs/sub/")].found.count("getcontentlength"));

  // A file with depth 1 is the file alone.
  EXPECT_EQ(parse_multistatus(req("PROPFIND", "/docs/a%20b%20%231.txt", {{"Depth", "1"}}).body).size(), 1u);

  // For PROPFIND a missing Depth means infinity, so both forms get the same refusal, with the
  // condition named in the body so that a client can tell it from a plain lack of rights.
  for (const Headers& h : {Headers{{"Depth", "infinity"}}, Headers{}}) {
    auto inf = req("PROPFIND", "/docs", h);
    EXPECT_EQ(inf.status, 403);
    EXPECT_NE(inf.body.find("propfind-finite-depth"), std::string::npos) << inf.body;
  }
  EXPECT_EQ(req("PROPFIND", "/docs", {{"Depth", "2"}}).status, 400);
  EXPECT_EQ(req("PROPFIND", "/nothing", {{"Depth", "0"}}).status, 404);
  // A body that is not XML is refused, not taken for an absent one, which would ask for all
  // properties.
  EXPECT_EQ(req("PROPFIND", "/docs", {{"Depth", "0"}}, std::string("<not xml")).status, 400);
}

// The peak resident size of this process in bytes.
std::uint64_t peak_rss() {
  // The value is a high-water mark that does not fall again. A difference of two readings is
  // therefore growth beyond the earlier peak, not the memory in use now.
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // Linux reports this field in kilobytes.
  return static_cast<std::uint64_t>(u.ru_maxrss) * 1024;
}

// A propfind naming count properties in one long namespace declared once.
std::string amplifying_propfind(std::size_t count, std::size_t ns_len) {
  // The namespace stands in the request once, while each name refers to it by prefix. A small body
  // can thus ask for a large answer if the server spells the namespace out for each property.
  std::string body = "<D:propfind xmlns:D=\"DAV:\" xmlns:x=\"urn:" + std::string(ns_len, 'n') +
                     "\"><D:prop><D:getetag/>";
  for (std::size_t i = 0; i < count; ++i) body += "<x:p" + std::to_string(i) + "/>";
  return body + "</D:prop></D:propfind>";
}

TEST_F(DavServerTest, PropfindCannotAmplifyOneNamespaceIntoGigabytes) {
  // 64 MiB. Written out in full, 8,000 names with a namespace of 20,000 bytes come to 160 MB for
  // one resource, and there are 21 here, the folder and its files.
  constexpr std::uint64_t kBound = 64u << 20;
  for (int i = 0; i < 20; ++i) put_file("/many/f" + std::to_string(i), "x");
  // Read after the files are made and before the first request, so the growth measured at the end
  // is due to the requests.
  const std::uint64_t before = peak_rss();

  // Thousands of properties: refused outright, whatever the depth.
  auto huge = req("PROPFIND", "/many", {{"Depth", "1"}}, amplifying_propfind(8000, 20000));
  // Refused for the number of names, not for the length of the namespace: the later request with a
  // long namespace but fewer names is answered.
  EXPECT_EQ(huge.status, 413);
  auto patch = req("PROPPATCH", "/many", {},
                   "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:x=\"urn:" + std::string(20000, 'n') +
                       "\"><D:remove><D:prop>" + [] {
                         // The names are built by a lambda called on the spot, so that the whole
                         // body stays one expression. PROPPATCH echoes names too and so needs the
                         // same bound.
                         std::string names;
                         for (int i = 0; i < 8000; ++i) names += "<x:p" + std::to_string(i) + "/>";
                         return names;
                       }() + "</D:prop></D:remove></D:propertyupdate>");
  EXPECT_EQ(patch.status, 413);

  // At the bound: answered, with the namespace declared once for the whole
  // answer rather than once per property and resource.
  const std::string ns = "urn:" + std::string(16000, 'n');
  // One name fewer than the bound, because the helper adds getetag itself; together they meet it
  // exactly.
  auto r = req("PROPFIND", "/many", {{"Depth", "1"}}, amplifying_propfind(kMaxProps - 1, 16000)  /* and getetag */);
  EXPECT_EQ(r.status, 207);
  std::size_t uses = 0;
  for (auto at = r.body.find(ns); at != std::string::npos; at = r.body.find(ns, at + 1)) ++uses;
  // One use in the whole answer means that the declaration stands on an outer element and the
  // properties refer to it by a prefix.
  EXPECT_EQ(uses, 1u);
  EXPECT_LT(r.body.size(), 2u << 20);
  // Larger than one piece: sent as it was written, in chunks.
  EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  // The names count from p0, so p998 is the 999th. With the closing tag and the last file's href
  // checked as well, a chunked answer cut off in the middle would be noticed.
  EXPECT_NE(r.body.find("<N1:p998/>"), std::string::npos);
  EXPECT_TRUE(r.body.ends_with("</D:multistatus>"));
  EXPECT_NE(r.body.find(p("/many/f19")), std::string::npos);

  EXPECT_LT(peak_rss() - before, kBound);
  // The connection is still usable after the chunked answer.
  EXPECT_EQ(req("PROPFIND", "/many", {{"Depth", "0"}}).status, 207);
}

TEST_F(DavServerTest, PropfindPropPropnameAndExtensionRequest) {
  put_file("/f.bin", "xyz");
  // The request body the File Provider extension sends.
  std::string body =
      "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop><D:resourcetype/>"
      "<D:getcontentlength/><D:getlastmodified/><D:getetag/></D:prop></D:propfind>";
  auto r = req("PROPFIND", "/", {{"Depth", "1"}, {"Content-Type", "text/xml"}}, body);
  auto ms = parse_multistatus(r.body);
  ASSERT_EQ(ms.size(), 2u);
  // All four properties asked for, and no more: a request that names properties does not get the
  // others along with them.
  EXPECT_EQ(ms[p("/f.bin")].found.size(), 4u);
  // The root has no length: reported missing rather than invented.
  EXPECT_EQ(ms[p("/")].missing, std::set<std::string>{"getcontentlength"});

  auto odd = req("PROPFIND", "/f.bin", {{"Depth", "0"}},
                 std::string("<D:propfind xmlns:D=\"DAV:\"><D:prop><Z:color xmlns:Z=\"urn:z\"/>"
                             "<D:quota-used-bytes/><D:getcontenttype/></D:prop></D:propfind>"));
  auto oms = parse_multistatus(odd.body)[p("/f.bin")];
  // An unknown property is reported missing on its own, while the known ones in the same request
  // are still answered.
  EXPECT_EQ(oms.missing, std::set<std::string>{"color"});
  EXPECT_EQ(oms.found["getcontenttype"], "application/octet-stream");
  // Only its presence is checked, since the value depends on the disk the test runs on.
  EXPECT_TRUE(oms.found.count("quota-used-bytes"));

  auto names = req("PROPFIND", "/f.bin", {{"Depth", "0"}},
                   std::string("<D:propfind xmlns:D=\"DAV:\"><D:propname/></D:propfind>"));
  auto nms = parse_multistatus(names.body)[p("/f.bin")];
  EXPECT_TRUE(nms.found.count("getetag"));
  // A propname request lists names without values, so the length is empty although the file holds
  // three bytes.
  EXPECT_EQ(nms.found["getcontentlength"], "");

  auto all = parse_multistatus(req("PROPFIND", "/f.bin", {{"Depth", "0"}}).body)[p("/f.bin")];
  EXPECT_EQ(all.found["getcontentlength"], "3");
  // Without a request body nothing was asked for by name, so nothing can be reported missing.
  EXPECT_TRUE(all.missing.empty());
}

TEST_F(DavServerTest, MkcolPutAndMissingParents) {
  put_file("/file", "x");
  struct Case {
    const char* method;
    const char* path;
    std::optional<std::string> body;
    int status;
  };
  // The rows build on one another: the second finds the folder made by the first, and the last
  // puts a file into it. A parent that is a file counts as a missing parent, hence 409 for both.
  const Case cases[] = {
      {"MKCOL", "/new", std::nullopt, 201},
      {"MKCOL", "/new", std::nullopt, 405},
      {"MKCOL", "/file", std::nullopt, 405},
      {"MKCOL", "/", std::nullopt, 405},
      {"MKCOL", "/no/parent", std::nullopt, 409},
      {"MKCOL", "/file/child", std::nullopt, 409},
      {"MKCOL", "/withbody", "<x/>", 415},
      {"PUT", "/no/parent.txt", "data", 409},
      {"PUT", "/file/child.txt", "data", 409},
      {"PUT", "/new/child.txt", "data", 201},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(req(c.method, c.path, {}, c.body).status, c.status);
  }
  EXPECT_TRUE(fs::is_directory(dir.path() / "new"));
  // A refused request leaves nothing behind: neither the folder whose request had a body nor
  // missing parents made on the way.
  EXPECT_FALSE(exists("/withbody"));
  EXPECT_FALSE(exists("/no"));
  EXPECT_EQ(content("/new/child.txt"), "data");
}

TEST_F(DavServerTest, Delete) {
  put_file("/f", "x");
  put_file("/d/e/g", "y");
  EXPECT_EQ(req("DELETE", "/f").status, 204);
  EXPECT_FALSE(exists("/f"));
  EXPECT_EQ(req("DELETE", "/f").status, 404);
  // DELETE on a folder takes the whole tree with it, so a depth of 0 is refused rather than
  // quietly widened. The folder must still be there for the next request.
  EXPECT_EQ(req("DELETE", "/d", {{"Depth", "0"}}).status, 400);
  EXPECT_EQ(req("DELETE", "/d/").status, 204);
  EXPECT_FALSE(exists("/d"));
  // The served root itself is never deleted.
  EXPECT_EQ(req("DELETE", "/").status, 403);
  EXPECT_TRUE(fs::exists(dir.path()));
}

TEST_F(DavServerTest, CopyAndMove) {
  struct Case {
    const char* name;
    const char* method;
    const char* from;
    std::string to;  // relative to the prefix, or a full destination when it begins with "http"
    Headers headers;
    int status;
    // Paths that must exist, or in absent must not, after the row has run, whatever its status
    // was.
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The rows share one tree and run in order. "/other" starts as a file and is a folder after
  // "folder over file"; "/src/f" is gone after "move file". That is why the move of "/src" onto
  // "/copy" expects no "/copy/f": the old folder is replaced, not merged.
  const Case cases[] = {
      {"copy file", "COPY", "/src/f", "/g", {}, 201, {"/g", "/src/f"}, {}},
      {"copy over file", "COPY", "/src/f", "/other", {}, 204, {"/other"}, {}},
      {"no overwrite", "COPY", "/src/f", "/other", {{"Overwrite", "F"}}, 412, {}, {}},
      {"bad overwrite", "COPY", "/src/f", "/x", {{"Overwrite", "maybe"}}, 400, {}, {"/x"}},
      {"copy folder", "COPY", "/src", "/copy", {}, 201, {"/copy/f", "/copy/sub/h"}, {}},
      {"copy folder shallow", "COPY", "/src", "/shallow", {{"Depth", "0"}}, 201, {"/shallow"},
       {"/shallow/f"}},
      {"copy depth 1", "COPY", "/src", "/d1", {{"Depth", "1"}}, 400, {}, {"/d1"}},
      {"folder over file", "COPY", "/src", "/other", {}, 204, {"/other/f"}, {}},
      {"missing parent", "COPY", "/src/f", "/none/g", {}, 409, {}, {"/none"}},
      {"missing source", "COPY", "/nothing", "/n", {}, 404, {}, {"/n"}},
      {"move file", "MOVE", "/src/f", "/moved", {}, 201, {"/moved"}, {"/src/f"}},
      {"move depth 0", "MOVE", "/src", "/m0", {{"Depth", "0"}}, 400, {"/src"}, {"/m0"}},
      {"move folder over folder", "MOVE", "/src", "/copy", {}, 204, {"/copy/sub/h"},
       {"/src", "/copy/f"}},
      {"destination elsewhere", "MOVE", "/copy", "http://127.0.0.1:1/othertoken/x", {}, 502,
       {"/copy"}, {}},
      {"destination with dots", "MOVE", "/copy", "/a/../b", {}, 400, {"/copy"}, {}},
      // Another host with the same path: never carried out here.
      {"copy to another host", "COPY", "/copy", "http://example.org/" + std::string(kToken) + "/c2",
       {}, 502, {"/copy"}, {"/c2"}},
      {"move to another host", "MOVE", "/copy", "https://192.0.2.1/" + std::string(kToken) + "/m2",
       {}, 502, {"/copy"}, {"/m2"}},
      // The loopback under another name and the same port is this server.
      {"localhost is local", "COPY", "/other", "local:/c3", {}, 201, {"/c3"}, {}},
  };
  put_file("/src/f", "f");
  put_file("/src/sub/h", "h");
  put_file("/other", "o");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h = c.headers;
    std::string to = c.to;
    // A marker of this test for a URL whose port is known only at run time. "local:/c3" becomes a
    // URL on localhost with the path "/c3" below the token.
    if (to.starts_with("local:"))
      h["Destination"] = "http://localhost:" + std::to_string(server->port()) + p(to.substr(6));
    else
      h["Destination"] = to.starts_with("http") ? to : url(to);
    // Refusals and successes run over the same kept-alive connection, so a refused row must not
    // end it.
    EXPECT_EQ(req(c.method, c.from, h).status, c.status);
    for (const auto& rel : c.present) EXPECT_TRUE(exists(rel)) << rel;
    for (const auto& rel : c.absent) EXPECT_FALSE(exists(rel)) << rel;
  }
  EXPECT_EQ(req("COPY", "/copy").status, 400);  // no Destination
  // A Destination given as an absolute path works like a full URL.
  EXPECT_EQ(req("COPY", "/moved", {{"Destination", p("/abs")}}).status, 201);
  // The content "f" has come from "/src/f" by way of "/moved".
  EXPECT_EQ(content("/abs"), "f");
}

TEST_F(DavServerTest, CopyOrMoveIntoItsOwnSubtreeIsRefusedBeforeAnyChange) {
  std::mutex calls_mutex;
  std::vector<std::string> changes;
  start([&](std::string_view op, const std::string& path) -> std::optional<FsError> {
    // These two operations only look. Anything else is written down as a change, so a refusal that
    // came after some work would show up in the list.
    if (op != "metadata" && op != "read_dir") {
      std::lock_guard lock(calls_mutex);
      changes.push_back(std::string(op) + " " + path);
    }
    return std::nullopt;
  });
  // Written to the disk directly, so it adds nothing to the list of changes.
  put_file("/a/b/f", "x");
  struct Case {
    const char* method;
    const char* from;
    const char* to;
  };
  // Covers a target inside the source, the source itself, the same folder with a trailing slash, a
  // parent as the target, and the root as the source. An overwrite that clears the target first
  // would destroy the source in several of them.
  const Case cases[] = {
      {"MOVE", "/a", "/a/b/c"}, {"COPY", "/a", "/a/inner"}, {"COPY", "/a", "/a/b"},
      {"MOVE", "/a", "/a"},     {"COPY", "/a/b", "/a/b/"},  {"MOVE", "/a/b", "/a"},
      {"MOVE", "/", "/x"},      {"COPY", "/", "/a/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.from + " -> " + c.to);
    EXPECT_EQ(req(c.method, c.from, {{"Destination", url(c.to)}}).status, 403);
  }
  std::lock_guard lock(calls_mutex);
  // The streamed front() is evaluated only when the check fails, and then the list has an entry.
  EXPECT_TRUE(changes.empty()) << changes.front();
  EXPECT_EQ(content("/a/b/f"), "x");
}

TEST_F(DavServerTest, ProppatchRefusesEveryProperty) {
  put_file("/f", "x");
  std::string body =
      "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\"><D:set><D:prop>"
      "<Z:color>red</Z:color><D:getlastmodified>x</D:getlastmodified></D:prop></D:set>"
      "<D:remove><D:prop><Z:size/></D:prop></D:remove></D:propertyupdate>";
  auto r = req("PROPPATCH", "/f", {}, body);
  EXPECT_EQ(r.status, 207);
  auto ms = parse_multistatus(r.body)[p("/f")];
  // Both set and remove are refused, for a free property and for one the server computes. The
  // refusal sits in the multistatus, so the answer as a whole is still 207.
  EXPECT_EQ(ms.forbidden, (std::set<std::string>{"color", "getlastmodified", "size"}));
  // A valid body for a missing file gives 404; a broken body for an existing file gives 400.
  EXPECT_EQ(req("PROPPATCH", "/missing", {}, body).status, 404);
  EXPECT_EQ(req("PROPPATCH", "/f", {}, std::string("<broken")).status, 400);
}

TEST_F(DavServerTest, LocksAreGrantedWithoutBeingKept) {
  put_file("/f", "x");
  std::string lockinfo =
      "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
      "</D:lockscope><D:locktype><D:write/></D:locktype><D:owner>me</D:owner></D:lockinfo>";
  auto lock = req("LOCK", "/f", {{"Timeout", "Second-600"}}, lockinfo);
  EXPECT_EQ(lock.status, 200);
  ASSERT_TRUE(lock.header("lock-token"));
  std::string token = *lock.header("lock-token");
  EXPECT_TRUE(token.starts_with("<opaquelocktoken:"));
  // The header carries the token in angle brackets and the body carries it bare, so the first and
  // the last character are cut off before the search.
  EXPECT_NE(lock.body.find(token.substr(1, token.size() - 2)), std::string::npos);
  EXPECT_NE(lock.body.find("<D:owner>me</D:owner>"), std::string::npos);
  EXPECT_NE(lock.body.find("Second-600"), std::string::npos);
  EXPECT_NE(req("LOCK", "/f", {}, lockinfo).header("lock-token"), token);  // a new token each time

  // Nothing is refused because of the lock, and nothing reports it.
  EXPECT_EQ(req("PUT", "/f", {}, std::string("y")).status, 204);
  auto ms = parse_multistatus(req("PROPFIND", "/f", {{"Depth", "0"}}).body)[p("/f")];
  // The property is present but empty, although a LOCK was granted just before: clients that look
  // for locks find none.
  EXPECT_EQ(ms.found["lockdiscovery"], "");

  // A LOCK without a body refreshes, and the token in If says which lock. No Lock-Token header
  // comes back, since no new token was made.
  auto refresh = req("LOCK", "/f", {{"If", "(" + token + ")"}});
  EXPECT_EQ(refresh.status, 200);
  EXPECT_FALSE(refresh.header("lock-token"));
  // The If header may also name the resource before the list, as a full URL; the token has to be
  // found in that form too.
  auto tagged = req("LOCK", "/f", {{"If", "<" + url("/f") + "> (" + token + ")"}});
  EXPECT_EQ(tagged.status, 200);
  EXPECT_NE(tagged.body.find(token.substr(1, token.size() - 2)), std::string::npos);
  EXPECT_EQ(req("LOCK", "/f").status, 400);  // a refresh must name its lock

  auto unmapped = req("LOCK", "/new.txt", {}, lockinfo);
  // Locking a free name creates an empty file there and reports it with 201. A missing parent
  // prevents this, as it does for PUT.
  EXPECT_EQ(unmapped.status, 201);
  EXPECT_EQ(content("/new.txt"), "");
  EXPECT_EQ(req("LOCK", "/no/new.txt", {}, lockinfo).status, 409);

  EXPECT_EQ(req("UNLOCK", "/f", {{"Lock-Token", token}}).status, 204);
  // Nothing is stored that an unknown token could be checked against, so it is accepted as well.
  // Only a missing header is an error.
  EXPECT_EQ(req("UNLOCK", "/f", {{"Lock-Token", "<opaquelocktoken:never-issued>"}}).status, 204);
  EXPECT_EQ(req("UNLOCK", "/f").status, 400);
  EXPECT_EQ(req("FROB", "/f").status, 501);
}

TEST_F(DavServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  // The head is sent alone so that the test can wait for the interim answer while no byte of the
  // body exists; a server that waited for the body first would hang here.
  auto c = connect();
  ASSERT_TRUE(c->send("PUT " + p("/e.txt") +
                      " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  auto interim = c->read_response();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  // These five bytes complete the promised length, and only then does the final answer come.
  ASSERT_TRUE(c->send("hello"));
  auto final = c->read_response();
  ASSERT_TRUE(final);
  EXPECT_EQ(final->status, 201);
  EXPECT_EQ(content("/e.txt"), "hello");

  // Refused before the body: no 100, and the connection ends since the body
  // was never read.
  ASSERT_TRUE(c->send("PUT " + p("/no/e.txt") +
                      " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  auto refused = c->read_response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  // The five promised bytes were not sent. If the connection stayed open, the server could not
  // tell them from the start of the next request.
  EXPECT_EQ(refused->header("connection"), "close");
  EXPECT_TRUE(c->peer_closed());
}

TEST_F(DavServerTest, LargePutIsStreamedInBoundedPieces) {
  // Sent first, a quarter of the whole. The test then stops and waits, so that what the server
  // writes in the pause can only come from a body that is still incomplete.
  constexpr std::size_t kFirst = 16u << 20;
  constexpr std::size_t kTotal = 64u << 20;
  std::mutex m;
  std::condition_variable written;
  std::uint64_t seen = 0;
  start([&](std::string_view op, const std::string&) -> std::optional<FsError> {
    if (op == "write") {
      std::lock_guard lock(m);
      // Copied under the mutex so that the waiting test thread reads a consistent value.
      seen = fsys->bytes_written();
      written.notify_all();
    }
    return std::nullopt;
  });
  std::string piece(1 << 20, '\0');
  // The factor alone repeats after 256 bytes, which would make all blocks of 4,096 bytes equal.
  // The added block number makes neighbours differ, so a block that is swapped or missing shows.
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 7 + i / 4096);

  auto c = connect();
  ASSERT_TRUE(c->send("PUT " + p("/big.bin") + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                      std::to_string(kTotal) + "\r\n\r\n"));
  for (std::size_t sent = 0; sent < kFirst; sent += piece.size()) ASSERT_TRUE(c->send(piece));
  {
    // The server writes into the file while the body is still coming: it
    // does not hold the body whole.
    std::unique_lock lock(m);
    // A server that gathered the whole body first would be waiting for bytes the test has not
    // sent, and this wait would run out. Half is enough, since the rest may still be on its way.
    ASSERT_TRUE(written.wait_for(lock, kPatience, [&] { return seen >= kFirst / 2; }));
  }
  for (std::size_t sent = kFirst; sent < kTotal; sent += piece.size()) ASSERT_TRUE(c->send(piece));
  auto r = c->read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(fs::file_size(dir.path() / "big.bin"), kTotal);
  // No single write exceeds 1 MiB, which bounds what the server passes on at a time.
  EXPECT_LE(fsys->max_write(), 1u << 20);
  std::string stored = content("/big.bin");
  EXPECT_EQ(stored.substr(kTotal - piece.size()), piece);

  // And back in one GET.
  auto get = c->request("GET", p("/big.bin"));
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body.size(), kTotal);
  // Compared as a truth value, so that a failure does not print two strings of 64 MiB.
  EXPECT_TRUE(get->body == stored);
}

TEST_F(DavServerTest, FilesystemFailuresBecomeTheirStatusWithAnEmptyBody) {
  std::mutex m;
  // Maps an operation and its path to the error it should give. The hook looks it up on the
  // server's side while the test swaps it between rows, hence the mutex.
  std::map<std::pair<std::string, std::string>, FsError> faults;
  start([&](std::string_view op, const std::string& path) -> std::optional<FsError> {
    std::lock_guard lock(m);
    auto it = faults.find({std::string(op), path});
    if (it == faults.end()) return std::nullopt;
    return it->second;
  });
  put_file("/f", "x");
  put_file("/r", "abc");
  put_file("/d/g", "y");
  struct Case {
    const char* op;
    // The path as the hook receives it, which need not be the request's target: a copy names both
    // ends, as in "/f -> /c".
    const char* path;
    FsError error;
    const char* method;
    const char* target;
    Headers headers;
    std::optional<std::string> body;
    int status;
  };
  const Case cases[] = {
      {"metadata", "/f", FsError::forbidden, "GET", "/f", {}, std::nullopt, 403},
      {"metadata", "/f", FsError::general_failure, "PROPFIND", "/f", {{"Depth", "0"}}, std::nullopt, 500},
      {"read_dir", "/d", FsError::not_found, "PROPFIND", "/d", {{"Depth", "1"}}, std::nullopt, 404},
      {"open", "/f", FsError::insufficient_storage, "GET", "/f", {}, std::nullopt, 507},
      {"read", "/f", FsError::general_failure, "GET", "/f", {}, std::nullopt, 500},
      // A GET seeks only to where a range starts.
      {"seek", "/r", FsError::not_found, "GET", "/r", {{"Range", "bytes=1-"}}, std::nullopt, 404},
      {"write", "/n", FsError::insufficient_storage, "PUT", "/n", {}, "data", 507},
      {"write", "/n", FsError::too_large, "PUT", "/n", {}, "data", 413},
      {"flush", "/n", FsError::bad_gateway, "PUT", "/n", {}, "data", 502},
      {"create_dir", "/m", FsError::not_implemented, "MKCOL", "/m", {}, std::nullopt, 501},
      {"remove_dir", "/d", FsError::forbidden, "DELETE", "/d", {}, std::nullopt, 403},
      {"copy", "/f -> /c", FsError::general_failure, "COPY", "/f", {{"Destination", p("/c")}}, std::nullopt, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " with " + c.op + " failing");
    {
      std::lock_guard lock(m);
      // Replaces the map, so each row has just one fault and the previous one is gone.
      faults = {{{c.op, c.path}, c.error}};
    }
    // A new connection for each row, because a failure in the middle of a request may end the one
    // it came on.
    auto cl = connect();
    auto r = cl->request(c.method, p(c.target), c.headers, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(r->header("content-length"), "0");
  }
}

TEST_F(DavServerTest, PutCutShortIsNeverFlushed) {
  std::atomic<bool> flushed{false};
  start([&](std::string_view op, const std::string&) -> std::optional<FsError> {
    if (op == "flush") flushed = true;
    return std::nullopt;
  });
  std::string peer;
  {
    auto c = connect();
    // Read while the socket is open; it is the only way to find this connection's events after the
    // client is gone.
    peer = c->local_address();
    // Ten of the hundred bytes promised. Leaving the block then closes the connection.
    ASSERT_TRUE(c->send("PUT " + p("/cut") + " HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789"));
  }
  // Waiting for the close event comes before the look at flushed: checked earlier, the flag could
  // be false just because the server was not done yet.
  auto closed = wait_event(dav::ServerEvent::Kind::close, peer);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->error);
  EXPECT_FALSE(flushed);
  // No request line: the request never got an answer.
  std::lock_guard lock(mutex);
  for (const auto& e : events) EXPECT_FALSE(e.kind == dav::ServerEvent::Kind::request && e.peer == peer);
}

// Stands for the storage behind the server: a flush waits until let go
// (or, when it heeds stops, until stopped: then nothing was stored), and
// every flush and change of a name is logged in order.
struct HeldStorage {
  std::mutex mutex;
  // The plain condition variable has no wait that takes a stop token; this one does, and that lets
  // a stop request wake the flush.
  std::condition_variable_any changed;
  // When false, a stop request does not wake the flush, like storage that must finish what it
  // began.
  bool heed_stop = true;
  bool released = false;
  std::vector<std::string> log;

  // Logs its beginning, waits, then logs how it ended. The test can therefore hold an upload at
  // this point, act on it and afterwards read the order of events from the log.
  dav::FsResult<void> flush(const std::string& path, std::stop_token stop) {
    std::unique_lock lock(mutex);
    log.push_back("flush " + path);
    // Wakes logged(), which tells the test that the upload has arrived here and is held.
    changed.notify_all();
    if (heed_stop)
      changed.wait_for(lock, stop, kPatience, [&] { return released; });
    else
      changed.wait_for(lock, kPatience, [&] { return released; });
    // A release wins over a stop: if both have happened by now, the upload counts as stored.
    const bool stopped = !released && stop.stop_requested();
    log.push_back((stopped ? "stopped " : "stored ") + path);
    changed.notify_all();
    if (stopped) return std::unexpected(FsError::cancelled);
    return {};
  }
  std::optional<FsError> hook(std::string_view op, const std::string& path) {
    // Other operations stay out of the log, so that a test can compare the whole of it with an
    // exact list.
    if (op != "remove_file" && op != "rename") return std::nullopt;
    std::lock_guard lock(mutex);
    log.push_back(std::string(op) + " " + path);
    return std::nullopt;
  }
  // Waits for a line anywhere in the log. A line left by an earlier round would satisfy it at
  // once, so tests that reuse a path clear the log in between.
  bool logged(const std::string& line) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kPatience,
                            [&] { return std::find(log.begin(), log.end(), line) != log.end(); });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      // Stays set, so later flushes pass straight through until a test sets it back to false.
      released = true;
    }
    changed.notify_all();
  }
};

// Adds a storage whose flush can be held. Uploads run in the background through put(), so that the
// test can send a cancel or a second request while the first is still being stored.
class UploadCancelTest : public DavServerTest {
 protected:
  // Does not call the base version, which would only start a server to be replaced. The gate is
  // set after start, because start makes a new filesystem, and before the first request.
  void SetUp() override {
    start([this](std::string_view op, const std::string& path) { return storage.hook(op, path); });
    fsys->set_flush_gate(
        [this](const std::string& path, std::stop_token stop) { return storage.flush(path, std::move(stop)); });
  }
  // A PUT on a connection of its own, answered in the background.
  std::future<std::optional<HttpResponse>> put(const std::string& rel, const std::string& token) {
    // The strings are captured by value because this runs on another thread. A future from
    // std::async waits for its thread when destroyed, so an upload must be let go or stopped
    // before the test can end.
    return std::async(std::launch::async, [this, rel, token] {
      auto c = connect();
      return c->request("PUT", p(rel), {{std::string(upload_token::kHeader), token}}, std::string("new bytes"));
    });
  }
  // A cancel is a POST to the path of the upload, with the token in a header, on its own
  // connection, since that of the upload is busy. No answer gives 0.
  int cancel(const std::string& rel, const std::string& token) {
    auto c = connect();
    auto r = c->request("POST", p(rel), {{std::string(upload_token::kCancelHeader), token}});
    return r ? r->status : 0;
  }
  // Call it once for each future, because get() uses the result up. 0 stands for no answer within
  // the patience, so it matches no expected status.
  static int status(std::future<std::optional<HttpResponse>>& answer) {
    if (answer.wait_for(kPatience) != std::future_status::ready) return 0;
    auto r = answer.get();
    return r ? r->status : 0;
  }
  HeldStorage storage;
};

// A cancel names a PUT by its token and path, from another connection: the
// PUT stops what it still stores and answers that nothing was. A cancel
// that names no PUT under way changes nothing.
TEST_F(UploadCancelTest, ACancelStopsOnlyThePutItNames) {
  const std::string token = upload_token::make();
  struct Case {
    const char* name;
    std::string path;
    std::string token;
    int cancel_status;
    int put_status;
  };
  // Only the first row names the upload by both path and token. An unknown pair gives 404 and a
  // malformed token 400, and in those rows the upload must go on to its 201.
  const Case cases[] = {
      {"its token and path", "/a", token, 204, upload_token::kCancelledStatus},
      {"its token, another path", "/b", token, 404, 201},
      {"another token", "/a", upload_token::make(), 404, 201},
      {"no token at all", "/a", "not-a-token", 400, 201},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the upload starts, or its flush would not wait. No upload is running here, so the
    // lock is not needed.
    storage.released = false;
    auto answer = put("/a", token);
    // The cancel may be sent only once the upload is held in its flush; before that it could
    // arrive first, which is a different case.
    ASSERT_TRUE(storage.logged("flush /a"));
    EXPECT_EQ(cancel(c.path, c.token), c.cancel_status);
    // An upload that was stopped wakes by itself. The others would sit in the flush until the
    // patience ran out.
    if (c.put_status != upload_token::kCancelledStatus) storage.release();
    EXPECT_EQ(status(answer), c.put_status);
    // Takes the file away so that the next upload creates it again and gets 201, not 204.
    fs::remove(dir.path() / "a");
    std::lock_guard lock(storage.mutex);
    storage.log.clear();
  }
}

// A cancel that overtakes its PUT (sent on another connection, it may come
// first) stops that PUT once it comes; one after the PUT's answer finds none.
TEST_F(UploadCancelTest, ACancelBeforeItsPutStopsItOneAfterItsAnswerFindsNone) {
  const std::string early = upload_token::make();
  // 404, since no such upload is under way yet, but the server has to remember the pair for the
  // PUT that follows.
  EXPECT_EQ(cancel("/early", early), 404);
  auto stopped = put("/early", early);
  // The storage has not been released, so an upload that the early cancel did not stop would hang
  // in its flush and not give this status in time.
  EXPECT_EQ(status(stopped), upload_token::kCancelledStatus);

  // From here on flushes pass at once, so the second upload finishes by itself.
  storage.release();
  const std::string late = upload_token::make();
  auto stored = put("/late", late);
  // Waits for the answer, which makes sure that the upload is over before the cancel is sent.
  EXPECT_EQ(status(stored), 201);
  EXPECT_EQ(cancel("/late", late), 404);
  EXPECT_EQ(content("/late"), "new bytes");
}

// A token names one upload under way: a second PUT with it is refused.
TEST_F(UploadCancelTest, ATokenNamesOneUpload) {
  const std::string token = upload_token::make();
  auto first = put("/one", token);
  ASSERT_TRUE(storage.logged("flush /one"));
  auto second = put("/two", token);
  // The paths differ, so the token alone causes the refusal. The first upload is still held at
  // this point, so this answer cannot have waited for it.
  EXPECT_EQ(status(second), 400);
  storage.release();
  EXPECT_EQ(status(first), 201);
}

// A stopped upload that cannot stop at once (its storage finishes what it
// began) is still under way: a removal or move of its path waits for its
// end, so it never lands after them.
TEST_F(UploadCancelTest, ARemovalOrMoveOfAStoppedUploadsPathWaitsForItsEnd) {
  storage.heed_stop = false;
  struct Case {
    const char* method;
    Headers headers;
    // The exact log line expected, with both ends for a rename.
    std::string change;  // as the storage logs it
  };
  const Case cases[] = {
      {"DELETE", {}, "remove_file /f"},
      {"MOVE", {{"Destination", url("/g")}}, "rename /f -> /g"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    storage.released = false;
    const std::string token = upload_token::make();
    auto answer = put("/f", token);
    ASSERT_TRUE(storage.logged("flush /f"));
    // 204 means that the stop was passed on, not that the upload has ended; the flush is still
    // waiting.
    EXPECT_EQ(cancel("/f", token), 204);
    // On a thread of its own, because this request is answered only after the upload has ended,
    // and the release that ends it comes further down.
    auto change = std::async(std::launch::async, [&] {
      auto conn = connect();
      auto r = conn->request(c.method, p("/f"), c.headers);
      return r ? r->status : 0;
    });
    // Time for a server without the order to go wrong; the checks below hold
    // however long the change takes to arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    storage.release();
    // The storage ignored the stop and stored the file, so the upload reports success and not a
    // cancel.
    EXPECT_EQ(status(answer), 201);
    ASSERT_EQ(change.wait_for(kPatience), std::future_status::ready);
    // DELETE and MOVE have different success codes; dividing by 100 accepts either, as 204 and 201
    // both give 2.
    EXPECT_EQ(change.get() / 100, 2);
    std::lock_guard lock(storage.mutex);
    // The order is the point: the change comes after "stored /f". The other way round, the upload
    // would bring back a file that had been removed or moved away.
    EXPECT_EQ(storage.log, (std::vector<std::string>{"flush /f", "stored /f", c.change}));
    storage.log.clear();
    // Removes what the MOVE row leaves. After the DELETE row there is no such file, and removing a
    // missing file is no error.
    fs::remove(dir.path() / "g");
  }
}

TEST_F(DavServerTest, EventsForAcceptRequestAndClose) {
  put_file("/a b", "x");
  std::string peer;
  {
    auto c = connect();
    peer = c->local_address();
    ASSERT_TRUE(c->request("GET", p("/a%20b") + "?q=1"));
    ASSERT_TRUE(c->request("PROPFIND", p("/"), {{"Depth", "0"}}));
  }
  auto closed = wait_event(dav::ServerEvent::Kind::close, peer);
  ASSERT_TRUE(closed);
  // A client that leaves between two requests is a normal end, so no error is reported.
  EXPECT_FALSE(closed->error);
  std::vector<dav::ServerEvent> mine;
  {
    std::lock_guard lock(mutex);
    for (const auto& e : events)
      if (e.peer == peer) mine.push_back(e);
  }
  // One accept, two requests and one close, in that order. Filtering by peer keeps out events of
  // other connections.
  ASSERT_EQ(mine.size(), 4u);
  EXPECT_EQ(mine[0].kind, dav::ServerEvent::Kind::accept);
  EXPECT_EQ(mine[1].kind, dav::ServerEvent::Kind::request);
  EXPECT_EQ(mine[1].method, "GET");
  // The event keeps the path escaped as it was sent, with the token, but without the query.
  EXPECT_EQ(mine[1].path, p("/a%20b"));
  EXPECT_EQ(mine[1].status, 200);
  EXPECT_GE(mine[1].elapsed.count(), 0);
  EXPECT_EQ(mine[2].method, "PROPFIND");
  EXPECT_EQ(mine[2].status, 207);
  EXPECT_EQ(mine[3].kind, dav::ServerEvent::Kind::close);
  EXPECT_TRUE(peer.starts_with("127.0.0.1:"));
  EXPECT_EQ(dav::reason_phrase(207), "Multi-Status");
  EXPECT_EQ(dav::reason_phrase(799), "");
}

TEST_F(DavServerTest, ClientResetDuringAGetEndsWithAnError) {
  // 32 MiB, far more than the socket buffers take, so the server is still sending when the client
  // goes away.
  put_file("/big", std::string(32u << 20, 'z'));
  std::string peer;
  {
    auto c = connect();
    peer = c->local_address();
    ASSERT_TRUE(c->send("GET " + p("/big") + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Wait for the request line, then reset the connection.
    ASSERT_TRUE(wait_event(dav::ServerEvent::Kind::request, peer));
    // Lingering with a time of zero makes close send a reset in place of an orderly end, and
    // leaving the block closes the socket.
    linger lg{1, 0};
    ::setsockopt(c->fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  auto closed = wait_event(dav::ServerEvent::Kind::close, peer);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->error);
}

TEST_F(DavServerTest, GetThatFailsMidwayEndsTheConnection) {
  std::atomic<int> reads{0};
  start([&](std::string_view op, const std::string&) -> std::optional<FsError> {
    // The first read succeeds, so the status line is already out when the second fails, and the
    // failure can no longer be turned into an error status.
    if (op == "read" && ++reads == 2) return FsError::general_failure;
    return std::nullopt;
  });
  // Large enough that one read does not cover it; otherwise the second read, and with it the
  // fault, would not happen.
  put_file("/big", std::string(1u << 20, 'z'));
  auto c = connect();
  std::string peer = c->local_address();
  // The head promised the whole length; the connection ends short of it.
  EXPECT_FALSE(c->request("GET", p("/big")));
  auto closed = wait_event(dav::ServerEvent::Kind::close, peer);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->error, "response body ended early");
}

TEST_F(DavServerTest, StopRefusesNewConnectionsButServesOpenOnes) {
  put_file("/f", "x");
  auto open = connect();
  ASSERT_TRUE(open->request("GET", p("/f")));
  // Ends listening only. The connection opened before stays usable and is still counted below.
  server->stop();
  DavTestClient refused("127.0.0.1", server->port());
  EXPECT_FALSE(refused.connected());
  auto again = open->request("GET", p("/f"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "x");
  EXPECT_EQ(server->open_connections(), 1u);
  std::string peer = open->local_address();
  // Closes the last connection; the wait after it shows that a stopped server still notices and
  // reports this.
  open.reset();
  ASSERT_TRUE(wait_event(dav::ServerEvent::Kind::close, peer));
}

TEST_F(DavServerTest, ClientsAreServedInParallel) {
  std::promise<void> entered;
  std::promise<void> release;
  // A shared future can be waited on from the hook without being used up.
  auto released = release.get_future().share();
  std::atomic<bool> once{false};
  start([&](std::string_view op, const std::string& path) -> std::optional<FsError> {
    // The flag lets just the first look at "/slow" block. A second set_value on the same promise
    // would throw, and the server may look at a file more than once.
    if (op == "metadata" && path == "/slow" && !once.exchange(true)) {
      entered.set_value();
      released.wait();
    }
    return std::nullopt;
  });
  put_file("/slow", "s");
  put_file("/fast", "f");
  auto slow = std::async(std::launch::async, [&] {
    DavTestClient c("127.0.0.1", server->port());
    return c.request("GET", p("/slow"));
  });
  // Goes on only when the first request is known to be stuck, so the second one truly runs beside
  // it.
  ASSERT_EQ(entered.get_future().wait_for(kPatience), std::future_status::ready);
  // While the first request sits inside the filesystem, another client
  // (over IPv6 when the server listens there) is answered.
  std::string host = server->ipv6() ? "::1" : "127.0.0.1";
  auto other = connect(host);
  auto fast = other->request("GET", p("/fast"));
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body, "f");
  if (server->ipv6()) {
    // IPv6 addresses are written in brackets, which keeps their colons apart from the one before
    // the port.
    EXPECT_TRUE(other->local_address().starts_with("[::1]:"));
  }
  // Must come before get() on the slow request, which would otherwise wait for a hook that is
  // itself waiting for this.
  release.set_value();
  auto s = slow.get();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->body, "s");
}

TEST_F(DavServerTest, UnfinishedHeadsAreEndedButProvenConnectionsMayIdle) {
  // Seconds, since the test's own requests must beat it whatever the load;
  // the waits for it run side by side.
  constexpr auto kHead = std::chrono::seconds(3);
  dav::ServerOptions opts;
  opts.head_timeout = kHead;
  start({}, opts);
  put_file("/f", "abc");

  // Sends nothing at all; the next connection sends a head without its closing empty line. Both
  // have to end by the head timeout.
  auto silent = connect();
  auto half = connect();
  ASSERT_TRUE(half->send("GET " + p("/f") + " HTTP/1.1\r\nHost: x\r\n"));
  // A connection that showed the path token keeps the keep-alive rule.
  auto kept = connect();
  ASSERT_EQ(kept->request("GET", p("/f"))->status, 200);
  // Taken after the answer, so the idle time counted from here is not longer than what the server
  // sees.
  const auto answered = std::chrono::steady_clock::now();
  // A request outside the token does not earn idling.
  auto star = connect();
  // Answered with 200, yet "*" does not show the token, so the connection must still end by the
  // timeout.
  ASSERT_EQ(star->request("OPTIONS", "*")->status, 200);

  EXPECT_TRUE(silent->peer_closed());
  EXPECT_TRUE(half->peer_closed());
  EXPECT_TRUE(star->peer_closed());
  // Half a second beyond the head timeout. If that timeout held for this connection too, it would
  // be closed by now and the next request would fail.
  std::this_thread::sleep_until(answered + kHead + std::chrono::milliseconds(500));
  auto again = kept->request("GET", p("/f"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "abc");
  // ... but once a head has begun, it must arrive in time.
  ASSERT_TRUE(kept->send("GET " + p("/f") + " HTTP/1.1\r\n"));
  // The head lacks its end, so after a good request the timeout applies again as soon as a new
  // head begins.
  EXPECT_TRUE(kept->peer_closed());
}

TEST_F(DavServerTest, ThousandIdleSocketsUnderTheUsualLimitLeaveTheDriveAnswering) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // The soft limit cannot be set above the hard one, so the test cannot create its conditions
  // here.
  if (old.rlim_max < 1024) GTEST_SKIP() << "hard descriptor limit below 1,024";
  rlimit usual = old;
  usual.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0);
  // Puts the limit back on every way out, including a failed ASSERT, which returns from the test;
  // later tests in this process would otherwise run with the lower limit.
  struct Restore {
    rlimit r;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &r); }
  } restore{old};
  // Starts over, so that this server runs under the limit just set from its beginning.
  start();

  // 1,100 connections from another process, half of them with an
  // unfinished request head, none ever finishing. The server closes the
  // oldest of them as it runs full, so a send may meet a reset.
  const std::string script =
      "import resource, socket, sys, time\n"
      "s, h = resource.getrlimit(resource.RLIMIT_NOFILE)\n"
      "resource.setrlimit(resource.RLIMIT_NOFILE, (h, h))\n"
      "keep = []\n"
      "for i in range(1100):\n"
      "    c = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
      "    try:\n"
      "        if i % 2: c.send(b'GET / HTTP/1.1\\r\\nHost: a\\r\\n')\n"
      "    except OSError:\n"
      "        pass  # the server may already have closed it to make room\n"
      "    keep.append(c)\n"
      "print('ready', flush=True)\n"
      "time.sleep(120)\n";
  // The clients live in another process because their sockets would use up this one's descriptors
  // as well. Here, only the server's end of each connection counts against the 1,024.
  test::ChildProcess idle;
  ASSERT_TRUE(idle.spawn({"/usr/bin/python3", "-c", script, std::to_string(server->port())}));
  // The line is printed after the last connection has been made, so from here the server has met
  // the full load.
  auto ready = idle.wait_for_line("ready", std::chrono::seconds(60));
  ASSERT_TRUE(ready) << ready.error();

  put_file("/f", "abc");
  DavTestClient c("127.0.0.1", server->port());
  ASSERT_TRUE(c.connected());
  // Only a guard against hanging for ever: a starved server never answers.
  ::timeval tv{30, 0};
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto r = c.request("GET", p("/f"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "abc");
  // The bound holds once the connections ended to make room have finished
  // closing, which lags under load; the wait only guards against never.
  const auto bound = dav::ServerOptions{}.max_connections + 16;
  // Looks again every 100 milliseconds, at most 300 times, which makes 30 seconds. The 16 on top
  // of the limit leaves room for connections that are just closing.
  for (int i = 0; i < 300 && server->open_connections() > bound; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LE(server->open_connections(), bound);
}

TEST_F(DavServerTest, RequestHeadLimit) {
  put_file("/f", "x");
  auto ok = connect();
  // A header of 300 KiB passes and one of 500 KiB does not, so the limit lies between the two.
  auto r = ok->request("GET", p("/f"), {{"X-Filler", std::string(300 * 1024, 'a')}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  // A new connection, because the refusal ends it: the rest of the oversized head would otherwise
  // be taken for the next request.
  auto big = connect();
  auto refused = big->request("GET", p("/f"), {{"X-Filler", std::string(500 * 1024, 'a')}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 431);
  EXPECT_TRUE(big->peer_closed());
}

}  // namespace
}  // namespace vellora
