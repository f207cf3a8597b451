// The file commands through the dispatcher against apache2 mod_dav and moto:
// listing, capped reads, changes with their drive signals, downloads into the
// Downloads folder and uploads of dropped trees.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "src/base/base64.h"
#include "src/commands/commands.h"
#include "src/config/config.h"
#include "src/config/secrets.h"
#include "src/mount/finder.h"
#include "src/mount/mount.h"
#include "src/storage/s3/s3.h"
#include "support/apache_peer.h"
#include "support/big_file.h"
#include "support/command_calls.h"
#include "support/fake_domains.h"
#include "support/http_fake_server.h"
#include "support/moto_peer.h"
#include "support/pattern.h"
#include "support/temp_env.h"

namespace vellora::commands {
namespace {

using namespace calls;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Op = test::FakeDomains::Op;

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "s3cret";
// The tail of a refusal over the cap. The tests put the two sizes in front of it, as in "file is 5
// bytes, above the 4", and compare the whole sentence.
const std::string kCap = " byte cap \u2014 open the full file another way";

// Builds an argument object as JSON text, in the order given. Keys are quoted here but values go
// in verbatim, so a string must come through q() while numbers, booleans and lists are passed as
// they are: {"id", q("dav1")} and {"maxBytes", "4"} give {"id":"dav1","maxBytes":4}. That also
// lets a test send a value of the wrong type on purpose.
std::string args(std::initializer_list<std::pair<const char*, std::string>> members) {
  std::string out = "{";
  for (const auto& [k, v] : members) out += (out.size() > 1 ? "," : "") + json::quote(k) + ":" + v;
  return out + "}";
}
std::string q(std::string_view text) { return json::quote(text); }

// The member names of each object of a listing answer, in order.
std::vector<std::vector<std::string>> key_orders(const std::string& answer) {
  std::vector<std::vector<std::string>> out;
  // ordered_json keeps the members in the order of the text; the plain json type would sort them
  // by key and hide a wrong order.
  for (const auto& e : nlohmann::ordered_json::parse(answer)) {
    out.emplace_back();
    for (const auto& [k, v] : e.items()) {
      // A value the server did not give must be left out, not sent as null.
      EXPECT_FALSE(v.is_null()) << k;
      out.back().push_back(k);
    }
  }
  return out;
}

// Expects a listing. A failed command answers with a JSON string, on which e["name"] throws, so
// check ok first where the message matters.
std::vector<std::string> names_of(const std::string& answer) {
  std::vector<std::string> out;
  for (const auto& e : nlohmann::json::parse(answer)) out.push_back(e["name"]);
  return out;
}

// Entries directly inside the folder, subfolders included. A set, because directory iteration has
// no fixed order.
std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Gives each test a home of its own, an Apache that serves a folder inside it, and a saved
// connection "dav1" to that server. Tests prepare the server's side with put and put_dir, run
// commands by connection id through the dispatcher, and then look at the answer and at the files
// on disk. The commands find the connection through the stored config, so a test changes its
// behaviour by saving a connection or secret, not by editing conn_ alone.
class DavFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared before and after each test, since every test has a different home and nothing
    // remembered from one may reach the next.
    finder::clear_mount_point_cache();
    served_ = home_.dir.path() / "served";
    fs::create_directories(served_);
    auto url = apache_.start(served_, kUser, kPassword);
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // server.
    ASSERT_TRUE(url) << url.error();
    conn_.id = "dav1";
    conn_.name = "Work";
    conn_.type = ConnType::Webdav;
    conn_.endpoint = *url;
    conn_.access_key = kUser;
    ASSERT_TRUE(config::save_connections({conn_}).has_value());
    // The password is stored apart from the connection, under the same id. Tests rely on this to
    // delete or replace it while the connection stays saved.
    ASSERT_TRUE(config::secret_set(conn_.id, kPassword).has_value());
    fs::create_directories(downloads());
  }
  void TearDown() override {
    // A test may leave its connection mounted, and the mount would otherwise outlast the fixture.
    mount::unmount_all();
    finder::clear_mount_point_cache();
  }

  // Files put into the served folder by hand, handed to the server's user.
  void put(const std::string& rel, const std::string& content) {
    fs::create_directories((served_ / rel).parent_path());
    test::write_file(served_ / rel, content);
    // The whole served tree is handed over, not just the new file, because the parent folders may
    // have been created a moment ago too.
    apache_.hand_over(served_);
  }
  void put_dir(const std::string& rel) {
    fs::create_directories(served_ / rel);
    apache_.hand_over(served_);
  }
  // Where the download command saves. No argument names this folder; it follows from the home.
  fs::path downloads() const { return home_.dir.path() / "Downloads"; }
  // The user's side of an upload. SetUp does not create it, so a test makes it before writing
  // there.
  fs::path local() const { return home_.dir.path() / "local"; }

  Reply call(const std::string& name, const std::string& arguments) {
    return call_registered(name, arguments);
  }
  // On success the answer is the full path of the saved copy as a JSON string; on failure it is
  // the message.
  Reply download(const std::string& cloud_path) {
    return call("download", args({{"id", q("dav1")}, {"cloudPath", q(cloud_path)}}));
  }
  // Quotes each path and joins them into a JSON list; no paths give "[]". On success the answer is
  // the number of files uploaded.
  Reply upload_paths(const std::string& dest, const std::vector<std::string>& paths) {
    std::string list = "[";
    for (const auto& p : paths) list += (list.size() > 1 ? "," : "") + q(p);
    return call("upload_paths", args({{"id", q("dav1")}, {"destDir", q(dest)}, {"paths", list + "]"}}));
  }

  // Declared before the server, so it is destroyed after it: the served folder outlives the Apache
  // that reads it.
  test::IsolatedHome home_;
  test::ApachePeer apache_;
  fs::path served_;
  Connection conn_;
};

TEST_F(DavFiles, BrowseAnswersTheSortedListingWithKeysInOrder) {
  put_dir("order/b");
  put("order/a", "1");
  put("order/A.txt", "22");
  put_dir("empty");

  auto listed = call("browse", args({{"id", q("dav1")}, {"path", q("/order")}}));
  ASSERT_TRUE(listed.ok) << listed.json;
  // Folders come first, then files without regard to case: "a" precedes "A.txt", while plain byte
  // order would put the capital first.
  EXPECT_EQ(names_of(listed.json), (std::vector<std::string>{"b", "a", "A.txt"}));
  // Works as a check for compact JSON only because no name or value in this listing holds a space.
  EXPECT_EQ(listed.json.find(' '), std::string::npos) << "compact";
  for (const auto& keys : key_orders(listed.json))
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "is_dir", "size", "modified"}));
  auto parsed = nlohmann::json::parse(listed.json);
  // Paths count from the top of the connection, without the /dav prefix the server sees.
  EXPECT_EQ(parsed[0]["path"], "/order/b");
  EXPECT_EQ(parsed[0]["is_dir"], true);
  EXPECT_EQ(parsed[2]["size"], 2);

  EXPECT_EQ(call("browse", args({{"id", q("dav1")}, {"path", q("/empty")}})).json, "[]");
  // An unknown id gives the same bare message from all three commands, whatever the path.
  for (const char* command : {"browse", "read_file", "read_text"}) {
    auto missing = call(command, args({{"id", q("nope")}, {"path", q("/order/a")}}));
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.json, q("connection not found")) << command;
  }
  // The connection without its secret is still built, and the server refuses it.
  (void)config::secret_delete(conn_.id);
  auto refused = call("browse", args({{"id", q("dav1")}, {"path", q("/order")}}));
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.json.find("401"), std::string::npos) << refused.json;
}

TEST_F(DavFiles, ReadCapsAndEncodings) {
  put("five.txt", "hello");
  put("empty.txt", "");
  // The length is given because the string starts with a NUL byte, which would otherwise end it at
  // once.
  const std::string binary = test::pattern(3000) + std::string("\0\xff", 2);
  put("bin.dat", binary);
  // The literal is split because "b" is a hex digit and would be read as part of the \xfe escape.
  put("bad.txt", "a\xff\xfe" "b");

  auto read = [&](const char* command, const char* path, std::optional<std::string> cap) {
    std::string a = args({{"id", q("dav1")}, {"path", q(path)}});
    // The cap is inserted before the closing brace as raw JSON, so "null", "1.5" or a quoted
    // number reach the command unchanged. Without a cap the key is absent altogether.
    if (cap) a.insert(a.size() - 1, ",\"maxBytes\":" + *cap);
    return call(command, a);
  };
  for (const char* command : {"read_file", "read_text"}) {
    SCOPED_TRACE(command);
    // read_file answers in base64 and read_text as plain text; the caps and refusals are the same
    // for both.
    const bool b64 = std::string_view(command) == "read_file";
    const std::string hello = q(b64 ? base64::encode("hello") : "hello");
    // The cap is inclusive: five bytes pass under a cap of 5 and are refused under 4.
    EXPECT_EQ(read(command, "/five.txt", "5").json, hello);
    auto over = read(command, "/five.txt", "4");
    EXPECT_FALSE(over.ok);
    EXPECT_EQ(over.json, q("file is 5 bytes, above the 4" + kCap));
    // Zero is a real cap and does not mean unlimited: an empty file passes, and the five byte file
    // is refused just below.
    EXPECT_EQ(read(command, "/empty.txt", "0").json, q(""));
    EXPECT_EQ(read(command, "/five.txt", "0").json, q("file is 5 bytes, above the 0" + kCap));
    EXPECT_EQ(read(command, "/five.txt", std::nullopt).json, hello);
    // An explicit null counts as no cap, the same as leaving the key out.
    EXPECT_EQ(read(command, "/five.txt", "null").json, hello);
    for (const char* bad : {"-1", "1.5", "\"5\""}) {
      auto refused = read(command, "/five.txt", bad);
      EXPECT_FALSE(refused.ok);
      // Only the start of the message is compared, since the reason after it differs for each bad
      // value.
      EXPECT_EQ(refused.json.rfind("\"invalid args `maxBytes` for command `" + std::string(command) + "`: ", 0),
                0u)
          << refused.json;
    }
  }
  EXPECT_EQ(read("read_file", "/bin.dat", std::nullopt).json, q(base64::encode(binary)));
  EXPECT_EQ(read("read_file", "/empty.txt", std::nullopt).json, q(""));
  // Each invalid byte becomes its own U+FFFD, so \xff\xfe turns into two replacement characters
  // and the text around them is kept.
  EXPECT_EQ(read("read_text", "/bad.txt", std::nullopt).json, q("a\xEF\xBF\xBD\xEF\xBF\xBD" "b"));
  auto missing = read("read_file", "/nope.txt", std::nullopt);
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.json.find("404"), std::string::npos) << missing.json;
  // Nothing of the reads stays in the temporary folder.
  const fs::path tmp = home_.dir.path() / "tmp" / "vellora-tmp";
  EXPECT_TRUE(!fs::exists(tmp) || fs::is_empty(tmp));
}

// A 64 MiB file under a 1 MiB cap: refused without the server sending the
// whole file.
TEST_F(DavFiles, ACapStopsTheTransferEarly) {
  constexpr std::uint64_t kSize = 64ull << 20;
  // A sparse file has its full length without the disk space. It is made without put, so it has to
  // be handed over separately.
  ASSERT_TRUE(test::make_sparse_file(served_ / "big.bin", kSize));
  apache_.hand_over(served_);
  for (const char* command : {"read_text", "read_file"}) {
    auto refused = call(command, args({{"id", q("dav1")}, {"path", q("/big.bin")}, {"maxBytes", "1048576"}}));
    // The message gives the full size, 64 << 20 = 67108864, although the transfer stops long
    // before that.
    EXPECT_EQ(refused.json, q("file is 67108864 bytes, above the 1048576" + kCap)) << command;
  }
  // Apache logs a request once it has ended; the aborted ones end when the
  // client has gone.
  std::vector<std::uint64_t> sent;
  // Polls for up to ten seconds. The log is read from its start on every round, so the list is
  // cleared first or a request would be counted twice.
  for (int i = 0; i < 100 && sent.size() < 2; ++i) {
    sent.clear();
    std::istringstream lines(apache_.sent_log());
    // The byte count is the last field of the line, hence everything after the last space.
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("GET /dav/big.bin ")) sent.push_back(std::stoull(line.substr(line.rfind(' ') + 1)));
    if (sent.size() < 2) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(sent.size(), 2u) << apache_.sent_log();
  // A quarter of the file, 16 MiB, leaves room above the 1 MiB cap for what the server had already
  // pushed into network buffers when the client went away.
  for (auto bytes : sent) EXPECT_LT(bytes, kSize / 4) << apache_.sent_log();
}

TEST_F(DavFiles, ChangesSignalAMountedDriveOncePerSuccess) {
  test::FakeDomains domains;
  put_dir("docs");
  // Signals go only to a mounted connection; without this step the counts below would stay at
  // zero.
  ASSERT_TRUE(call("mount_connection", args({{"id", q("dav1")}})).ok);
  // Counting starts here, so signals from the mount itself do not matter.
  const int before = domains.count(Op::signal, "dav1");
  fs::create_directories(local());
  test::write_file(local() / "one.txt", "1");
  int expected = before;

  // Takes a reply that must have succeeded and waits up to two seconds for its signal, which may
  // come after the answer. The expected count grows by one each call and is compared for equality,
  // so a late second signal from one change shows up at the next check.
  auto signalled = [&](const Reply& reply) {
    ASSERT_TRUE(reply.ok) << reply.json;
    ++expected;
    for (int i = 0; i < 200 && domains.count(Op::signal, "dav1") < expected; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(domains.count(Op::signal, "dav1"), expected);
  };
  // Empty content is valid and leaves a file of zero bytes.
  signalled(call("write_text", args({{"id", q("dav1")}, {"path", q("/docs/e.txt")}, {"content", q("")}})));
  EXPECT_EQ(test::read_file(served_ / "docs" / "e.txt"), "");
  signalled(call("write_text",
                 args({{"id", q("dav1")}, {"path", q("/docs/u.txt")}, {"content", q("gr\u00fc\u00dfe \u2603")}})));
  // Read back as base64 to compare the exact UTF-8 bytes.
  EXPECT_EQ(call("read_file", args({{"id", q("dav1")}, {"path", q("/docs/u.txt")}})).json,
            q(base64::encode("gr\u00fc\u00dfe \u2603")));
  signalled(call("mkdir_entry", args({{"id", q("dav1")}, {"path", q("/docs/sub")}})));
  EXPECT_TRUE(fs::is_directory(served_ / "docs" / "sub"));
  signalled(call("remove_entry", args({{"id", q("dav1")}, {"path", q("/docs/sub")}, {"isDir", "true"}})));
  EXPECT_FALSE(fs::exists(served_ / "docs" / "sub"));
  signalled(call("upload", args({{"id", q("dav1")}, {"cloudPath", q("/docs/one.txt")},
                                 {"localPath", q((local() / "one.txt").string())}})));
  EXPECT_EQ(test::read_file(served_ / "docs" / "one.txt"), "1");
  signalled(upload_paths("/docs", {(local() / "one.txt").string()}));
  signalled(upload_paths("/docs", {}));  // nothing dropped still refreshes

  // Failures signal nothing.
  const std::vector<std::pair<const char*, std::string>> failing = {
      {"remove_entry", args({{"id", q("dav1")}, {"path", q("/")}, {"isDir", "true"}})},
      {"remove_entry", args({{"id", q("dav1")}, {"path", q("/docs/e.txt")}, {"isDir", q("true")}})},
      {"remove_entry", args({{"id", q("dav1")}, {"path", q("/docs/e.txt")}})},
      {"mkdir_entry", args({{"id", q("dav1")}, {"path", q("/no/such/parent")}})},
      {"write_text", args({{"id", q("dav1")}, {"path", q("/no/such/f.txt")}, {"content", q("x")}})},
      {"upload", args({{"id", q("dav1")}, {"cloudPath", q("/docs/x")}, {"localPath", q("/no/such/file")}})},
      {"upload_paths", args({{"id", q("dav1")}, {"destDir", q("/no/such")}, {"paths", "[" + q((local() / "one.txt").string()) + "]"}})},
  };
  // Covers removing the top folder, isDir as a string or missing, parents that do not exist and a
  // local file that does not exist.
  for (const auto& [command, arguments] : failing) {
    auto failed = call(command, arguments);
    EXPECT_FALSE(failed.ok) << command << " " << arguments;
  }
  // The two calls with a bad or missing isDir named this file, and neither may have removed it.
  EXPECT_TRUE(fs::exists(served_ / "docs" / "e.txt"));
  // The absence of a signal cannot be polled for, so the test gives a stray one time to arrive
  // before comparing.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(domains.count(Op::signal, "dav1"), expected);
}

// Apache answers a taken name with its 405 page; the user reads that the
// name is taken. Other refusals keep the server's words, its page as text.
TEST_F(DavFiles, RefusalsReadAsSentencesNotPages) {
  put_dir("docs");
  put("notes.txt", "n");
  struct Case {
    const char* command;
    std::string arguments;
    std::string answer;
  };
  const Case cases[] = {
      {"mkdir_entry", args({{"id", q("dav1")}, {"path", q("/docs")}}),
       q("a folder or file named \"docs\" already exists")},
      {"mkdir_entry", args({{"id", q("dav1")}, {"path", q("/notes.txt")}}),
       q("a folder or file named \"notes.txt\" already exists")},
      {"mkdir_entry", args({{"id", q("dav1")}, {"path", q("/no/such/parent")}}),
       q("WebDAV error (status 409): 409 Conflict")},
      {"browse", args({{"id", q("dav1")}, {"path", q("/nowhere")}}), q("WebDAV error (status 404): 404 Not Found")},
  };
  // Whole answers are compared, so any markup left over from the server's error page would fail
  // the case. A taken name is reported by its last part only, "docs" and not "/docs".
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.arguments).json, c.answer) << c.command << c.arguments;

  // Replaces the stored secret under the same id; the next command already signs in with the new
  // one.
  ASSERT_TRUE(config::secret_set(conn_.id, "not-the-password").has_value());
  EXPECT_EQ(call("browse", args({{"id", q("dav1")}, {"path", q("/")}})).json,
            q("WebDAV error (status 401): 401 Unauthorized"));
  // The name is free, so the refused login must be reported and nothing created.
  EXPECT_EQ(call("mkdir_entry", args({{"id", q("dav1")}, {"path", q("/fresh")}})).json,
            q("WebDAV error (status 401): 401 Unauthorized"));
  EXPECT_FALSE(fs::exists(served_ / "fresh"));
}

// A server that refuses a folder with the status of a taken name (405) for
// a name that is free: the user reads the server's refusal, not that the
// name is taken.
TEST_F(DavFiles, AFreeNameRefusedAsTakenReadsAsTheServersRefusal) {
  test::FakeHttpServer refusing;
  ASSERT_TRUE(refusing.start());
  Connection other = conn_;
  other.id = "dav2";
  // Only the endpoint and id differ from the Apache connection. The status is the same 405 as for
  // a taken name, so the status alone cannot decide which sentence the user reads.
  other.endpoint = refusing.url("/refusing-dav");
  ASSERT_TRUE(config::save_connections({conn_, other}).has_value());
  ASSERT_TRUE(config::secret_set(other.id, kPassword).has_value());
  EXPECT_EQ(call("mkdir_entry", args({{"id", q("dav2")}, {"path", q("/fresh")}})).json,
            q("WebDAV error (status 405): 405 Method Not Allowed"));
}

TEST_F(DavFiles, ChangesOfAnUnmountedConnectionSignalNothing) {
  test::FakeDomains domains;
  // A change that succeeds without a result answers null.
  EXPECT_EQ(call("mkdir_entry", args({{"id", q("dav1")}, {"path", q("/made")}})).json, "null");
  EXPECT_EQ(call("write_text", args({{"id", q("dav1")}, {"path", q("/made/t")}, {"content", q("t")}})).json,
            "null");
  EXPECT_EQ(call("remove_entry", args({{"id", q("dav1")}, {"path", q("/made/t")}, {"isDir", "false"}})).json,
            "null");
  // Gives an unwanted signal time to arrive, since the commands may answer before signalling.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(domains.count(Op::signal), 0);
}

TEST_F(DavFiles, DownloadsTakeFreeNumberedNames) {
  put("docs/report.pdf", "pdf");
  put("photo.2024.jpg", "jpg");
  put("notes", "n");
  put(".profile", "p");
  put("a\\b", "back");

  // Each list holds the names that repeated downloads of one file must take in turn. The number
  // goes before the last extension, so "photo.2024.jpg" becomes "photo.2024 2.jpg"; a leading dot
  // starts no extension, so ".profile" becomes ".profile 2". A name with a backslash is not used
  // locally and "download" stands in for it.
  const struct {
    const char* cloud;
    std::vector<const char*> names;
  } cases[] = {
      {"/docs/report.pdf", {"report.pdf", "report 2.pdf", "report 3.pdf"}},
      {"/photo.2024.jpg", {"photo.2024.jpg", "photo.2024 2.jpg"}},
      {"/notes", {"notes", "notes 2"}},
      {"/.profile", {".profile", ".profile 2"}},
      {"/a\\b", {"download", "download 2"}},
  };
  for (const auto& c : cases)
    for (const char* name : c.names) {
      // Earlier copies stay in the folder, which is what pushes the next download on to the
      // following number.
      auto saved = download(c.cloud);
      EXPECT_EQ(saved.json, q((downloads() / name).string())) << c.cloud;
      // relative_path drops the leading slash; joining an absolute path would discard served_
      // altogether.
      EXPECT_EQ(test::read_file(downloads() / name), test::read_file(served_ / fs::path(c.cloud).relative_path()));
    }

  // A folder takes a name as a file does; a dangling link is taken and never
  // written through.
  fs::remove_all(downloads());
  fs::create_directories(downloads() / "report.pdf");
  // The link's target does not exist, so a check that follows links would take the name for free
  // and the write would create "elsewhere".
  fs::create_symlink(home_.dir.path() / "elsewhere", downloads() / "notes");
  EXPECT_EQ(download("/docs/report.pdf").json, q((downloads() / "report 2.pdf").string()));
  EXPECT_EQ(download("/notes").json, q((downloads() / "notes 2").string()));
  EXPECT_TRUE(fs::is_symlink(downloads() / "notes"));
  EXPECT_FALSE(fs::exists(home_.dir.path() / "elsewhere"));

  // The copy carries the quarantine mark of files from the network.
  char value[64] = {};
  const auto n = ::getxattr((downloads() / "notes 2").c_str(), "user.vellora.quarantine", value, sizeof value);
  // Some filesystems have no user attributes. The skip comes after all the naming checks, so those
  // have run either way.
  if (n < 0 && errno == ENOTSUP) GTEST_SKIP() << "no user extended attributes here";
  ASSERT_GT(n, 0);
  // The attribute value has no terminating NUL, so its length comes from the call.
  const std::string mark(value, static_cast<std::size_t>(n));
  ASSERT_TRUE(mark.starts_with("0081;") && mark.ends_with(";Vellora;")) << mark;
  // The time sits in hex between the five characters of "0081;" and the nine of ";Vellora;". A
  // mark of 22 characters therefore leaves 22 - 5 - 9 = 8 digits.
  const auto secs = std::stoull(mark.substr(5, mark.size() - 5 - 9), nullptr, 16);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(static_cast<long long>(secs), now);
  // The mark must be from the last ten minutes and not from the future, which also catches a time
  // in another unit.
  EXPECT_GT(static_cast<long long>(secs), now - 600);
}

TEST_F(DavFiles, FailedDownloadsLeaveNothing) {
  auto missing = download("/nope.pdf");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.json.find("404"), std::string::npos) << missing.json;
  // Neither a partial file nor an empty one holding the name may remain.
  EXPECT_TRUE(fs::is_empty(downloads()));

  // A home without a Downloads folder gets one.
  put("there.txt", "x");
  fs::remove_all(downloads());
  auto no_folder = download("/there.txt");
  EXPECT_EQ(no_folder.json, q((downloads() / "there.txt").string()));
  EXPECT_EQ(test::read_file(downloads() / "there.txt"), "x");
  // A file where the folder should be is an error, and stays as it was.
  fs::remove_all(downloads());
  test::write_file(downloads(), "not a folder");
  auto blocked = download("/there.txt");
  EXPECT_FALSE(blocked.ok);
  // The message names the file that was to be written, followed by the system's reason.
  EXPECT_EQ(blocked.json, q((downloads() / "there.txt").string() + ": Not a directory"));
  EXPECT_EQ(test::read_file(downloads()), "not a folder");
  // Puts a real folder back, so the two refusals below come from their arguments and not from the
  // blocked folder.
  fs::remove(downloads());
  fs::create_directories(downloads());

  auto unknown = call("download", args({{"id", q("nope")}, {"cloudPath", q("/there.txt")}}));
  EXPECT_EQ(unknown.json, q("connection not found"));
  auto no_arg = call("download", args({{"id", q("dav1")}}));
  EXPECT_EQ(no_arg.json, q("invalid args `cloudPath` for command `download`: command download missing required key cloudPath"));
}

TEST_F(DavFiles, ConcurrentDownloadsOfOneFileKeepEveryCopy) {
  // Two MiB per copy makes it likely that the downloads overlap.
  const std::string content = test::pattern(2 << 20);
  put("same.bin", content);
  constexpr int kCalls = 8;
  std::vector<Reply> replies(kCalls);
  std::vector<std::thread> threads;
  // Each thread writes only its own element of a vector sized beforehand, so the replies need no
  // lock.
  for (int i = 0; i < kCalls; ++i) threads.emplace_back([&, i] { replies[i] = download("/same.bin"); });
  // All threads are joined before the first ASSERT; returning early with a running thread would
  // end the whole process.
  for (auto& t : threads) t.join();
  std::set<std::string> answered;
  for (const auto& r : replies) {
    ASSERT_TRUE(r.ok) << r.json;
    answered.insert(r.json);
  }
  // Eight different answers mean no two calls were told the same path.
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kCalls));
  const auto names = files_in(downloads());
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kCalls));
  // Comparing the full content shows whether two downloads ever wrote into one file.
  for (const auto& name : names) EXPECT_EQ(test::read_file(downloads() / name), content) << name;
  // Eight calls take "same.bin" and then "same 2.bin" up to "same 8.bin", so the last number shows
  // that none was skipped.
  EXPECT_TRUE(names.contains("same.bin") && names.contains("same 8.bin"));
}

TEST_F(DavFiles, UploadPathsWalksDroppedTrees) {
  put_dir("docs");
  put_dir("dest");
  // Photos: x.jpg, .DS_Store, raw/y.cr2, raw/.DS_Store
  const fs::path photos = local() / "Photos";
  fs::create_directories(photos / "raw");
  test::write_file(photos / "x.jpg", "x");
  test::write_file(photos / ".DS_Store", "ds");
  test::write_file(photos / "raw" / "y.cr2", "y");
  test::write_file(photos / "raw" / ".DS_Store", "ds");
  // The count covers files only: x.jpg and raw/y.cr2. Folders are not counted, and a .DS_Store
  // inside a dropped folder is skipped at every depth.
  EXPECT_EQ(upload_paths("/docs", {photos.string()}).json, "2");
  EXPECT_EQ(test::tree_of(served_ / "docs"),
            (std::set<std::string>{"Photos/", "Photos/x.jpg", "Photos/raw/", "Photos/raw/y.cr2"}));

  // At the top a .DS_Store is uploaded; "/" and ".." are left out.
  test::write_file(local() / ".DS_Store", "top");
  fs::create_directories(local() / "Empty");
  // "/" and a path ending in ".." have no last name to upload under. They are passed over without
  // failing the call.
  auto top = upload_paths("/dest", {(local() / ".DS_Store").string(), "/", (local() / "Photos" / "..").string(),
                                    (local() / "Empty").string()});
  // Only the .DS_Store counts. The empty folder is created on the server but adds nothing to the
  // number.
  EXPECT_EQ(top.json, "1");
  EXPECT_EQ(test::tree_of(served_ / "dest"), (std::set<std::string>{".DS_Store", "Empty/"}));

  // "" and "/" both mean the top.
  test::write_file(local() / "a.txt", "a");
  EXPECT_EQ(upload_paths("", {(local() / "a.txt").string()}).json, "1");
  // Removed so that the file found at the end can only come from the second call.
  fs::remove(served_ / "a.txt");
  EXPECT_EQ(upload_paths("/", {(local() / "a.txt").string()}).json, "1");
  EXPECT_TRUE(fs::exists(served_ / "a.txt"));
}

TEST_F(DavFiles, UploadPathsStopsAtTheFirstFailureLastPathFirst) {
  put_dir("dest");
  fs::create_directories(local());
  test::write_file(local() / "a", "a");
  // A link to a missing target can be dropped, but there is nothing to read behind it.
  fs::create_symlink(local() / "gone", local() / "b");  // its upload fails
  test::write_file(local() / "c", "c");
  // The list is worked from its end: c is uploaded, b fails, and a is never tried. What was
  // uploaded before the failure stays on the server.
  auto stopped = upload_paths("/dest", {(local() / "a").string(), (local() / "b").string(), (local() / "c").string()});
  EXPECT_FALSE(stopped.ok);
  // The error begins with the path in the cloud, not the local one.
  EXPECT_EQ(stopped.json.rfind("\"/dest/b: ", 0), 0u) << stopped.json;
  EXPECT_EQ(test::tree_of(served_ / "dest"), (std::set<std::string>{"c"}));
}

TEST_F(DavFiles, UploadPathsSkipsLoopsPipesAndDevices) {
  put_dir("dest");
  // T: f.txt, sub/g.txt, sub/up -> .. (T itself), sub/self -> . , out -> ../Other, fifo
  const fs::path t = local() / "T";
  fs::create_directories(t / "sub");
  fs::create_directories(local() / "Other");
  test::write_file(t / "f.txt", "f");
  test::write_file(t / "sub" / "g.txt", "g");
  test::write_file(local() / "Other" / "o.txt", "o");
  // Followed blindly, this link would lead through T/sub/up/sub/up without end. "self" does the
  // same one level lower.
  fs::create_symlink("..", t / "sub" / "up");
  fs::create_symlink(".", t / "sub" / "self");
  // This link leaves the tree but leads to a folder that is not being walked already, so its
  // content is uploaded under the link's own name.
  fs::create_symlink("../Other", t / "out");
  // Opening a pipe for reading blocks until someone writes, so a walk that tried it would hang.
  // One is placed inside the tree and one at the top, as both are handled by upload_paths.
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((local() / "toplevel-fifo").c_str(), 0600), 0);
  // Reading this device never reaches an end, so it must be skipped even behind a link.
  fs::create_symlink("/dev/zero", t / "zero");

  auto walked = upload_paths("/dest", {t.string(), (local() / "toplevel-fifo").string()});
  // The three files are f.txt, sub/g.txt and out/o.txt.
  EXPECT_EQ(walked.json, "3");
  EXPECT_EQ(test::tree_of(served_ / "dest"),
            (std::set<std::string>{"T/", "T/f.txt", "T/sub/", "T/sub/g.txt", "T/out/", "T/out/o.txt"}));
}

TEST_F(DavFiles, UploadPathsStopsAtAnUnreadableFolder) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  put_dir("dest");
  fs::create_directories(local() / "Locked");
  fs::permissions(local() / "Locked", fs::perms::none);
  auto stopped = upload_paths("/dest", {(local() / "Locked").string()});
  // Access is restored before the checks, so the temporary home can be cleaned up even when one
  // fails.
  fs::permissions(local() / "Locked", fs::perms::owner_all);
  EXPECT_EQ(stopped.json, q("Permission denied (os error 13)"));
  EXPECT_TRUE(fs::is_directory(served_ / "dest" / "Locked"));  // created before the read failed
}

// The same commands on S3: folders without times, no permissions, and a
// connection that has no stored secret (the open server takes any key).
TEST(S3Files, CommandsOnAnObjectStore) {
  test::IsolatedHome home;
  test::MotoPeer moto;
  auto up = moto.start(false);
  ASSERT_TRUE(up) << up.error();
  ASSERT_TRUE(moto.create_bucket("files14"));
  Connection c;
  c.id = "s3files";
  c.name = "Bucket";
  c.type = ConnType::S3;
  c.endpoint = moto.endpoint();
  c.region = "us-east-1";
  c.access_key = moto.access_key();
  // The bucket was created as "files14"; the leading slash in the setting must not keep it from
  // being found.
  c.bucket = "/files14";
  ASSERT_TRUE(config::save_connections({c}).has_value());
  // The arguments with "id" first.
  auto a = [](std::initializer_list<std::pair<const char*, std::string>> m) {
    // Drops the opening brace of args and puts the id in front: path "/" gives
    // {"id":"s3files","path":"/"}. It needs at least one member, or a comma would be left before
    // the closing brace.
    return "{\"id\":\"s3files\"," + args(m).substr(1);
  };

  EXPECT_EQ(call_registered("browse", a({{"path", q("/")}})).json, "[]");
  EXPECT_EQ(call_registered("mkdir_entry", a({{"path", q("/docs")}})).json, "null");
  EXPECT_EQ(call_registered("write_text", a({{"path", q("/docs/t.txt")}, {"content", q("text")}})).json, "null");
  // Four bytes under a cap of 4 pass, and a cap of 3 refuses them with the same sentence as over
  // WebDAV.
  EXPECT_EQ(call_registered("read_text", a({{"path", q("/docs/t.txt")}, {"maxBytes", "4"}})).json, q("text"));
  EXPECT_EQ(call_registered("read_file", a({{"path", q("/docs/t.txt")}, {"maxBytes", "3"}})).json,
            q("file is 4 bytes, above the 3" + kCap));

  const fs::path photos = home.dir.path() / "Photos";
  fs::create_directories(photos / "raw");
  test::write_file(photos / "x.jpg", "x");
  test::write_file(photos / ".DS_Store", "d");
  test::write_file(photos / "raw" / "y.cr2", "y");
  EXPECT_EQ(call_registered("upload_paths", a({{"destDir", q("/docs")}, {"paths", "[" + q(photos.string()) + "]"}})).json,
            "2");

  auto listed = call_registered("browse", a({{"path", q("/docs")}}));
  ASSERT_TRUE(listed.ok) << listed.json;
  EXPECT_EQ(names_of(listed.json), (std::vector<std::string>{"Photos", "t.txt"}));
  const auto keys = key_orders(listed.json);
  ASSERT_EQ(keys.size(), 2u);
  // The folder has no time here, so "modified" is missing from its entry, while "size" is still
  // present. The file below has all five members.
  EXPECT_EQ(keys[0], (std::vector<std::string>{"name", "path", "is_dir", "size"}));
  EXPECT_EQ(keys[1], (std::vector<std::string>{"name", "path", "is_dir", "size", "modified"}));
  EXPECT_EQ(names_of(call_registered("browse", a({{"path", q("/docs/Photos")}})).json),
            (std::vector<std::string>{"raw", "x.jpg"}));

  fs::create_directories(home.dir.path() / "Downloads");
  EXPECT_EQ(call_registered("download", a({{"cloudPath", q("/docs/Photos/raw/y.cr2")}})).json,
            q((home.dir.path() / "Downloads" / "y.cr2").string()));
  EXPECT_EQ(test::read_file(home.dir.path() / "Downloads" / "y.cr2"), "y");
  EXPECT_EQ(call_registered("remove_entry", a({{"path", q("/docs/t.txt")}, {"isDir", "false"}})).json, "null");
  // Only the file is gone; the uploaded folder beside it stays.
  EXPECT_EQ(names_of(call_registered("browse", a({{"path", q("/docs")}})).json), (std::vector<std::string>{"Photos"}));
}

}  // namespace
}  // namespace vellora::commands
