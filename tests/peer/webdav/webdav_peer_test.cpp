// The WebDAV provider against real servers: apache2 mod_dav and rclone.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "src/storage/http_helpers.h"
#include "src/base/util.h"
#include "src/storage/webdav/webdav.h"
#include "support/pattern.h"
#include "support/apache_peer.h"
#include "support/big_file.h"
#include "support/ports.h"
#include "support/rclone_peer.h"
#include "support/temp_env.h"

namespace vellora::webdav {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Checks the WebDAV client functions end to end, with each test run once per server kind. SetUp
// starts a new server on an empty folder and points client_ at it. The tests then act through the
// client and compare the results with what it reads back and, in many cases, with the files on
// disk under root_. Where the two servers answer differently, a test branches on GetParam().
enum class Server { Apache, Rclone };

// Becomes the last part of the test's name, as in Servers/WebDavPeer.FolderLifecycle/apache, so it
// must be unique and hold only letters, digits or underscores.
std::string server_name(const ::testing::TestParamInfo<Server>& info) {
  return info.param == Server::Apache ? "apache" : "rclone";
}
void PrintTo(Server s, std::ostream* os) { *os << (s == Server::Apache ? "apache" : "rclone"); }

constexpr const char* kUser = "alice";
// Basic authentication joins user and password with a colon and splits at the first one, so a
// colon is allowed in the password but would not be in the user name.
constexpr const char* kPassword = "s3cret:with colon";

struct Names {
  std::vector<std::string> names;
  std::vector<bool> dirs;
};

// Splits the entries into two parallel lists, so that index i in both is the same entry and a
// failed comparison prints plain names.
Names names_of(const std::vector<Entry>& entries) {
  Names n;
  for (const auto& e : entries) {
    n.names.push_back(e.name);
    n.dirs.push_back(e.is_dir);
  }
  return n;
}

class WebDavPeer : public ::testing::TestWithParam<Server> {
 protected:
  void SetUp() override {
    root_ = home_.dir.path() / "served";
    fs::create_directories(root_);
    ASSERT_TRUE(restart(kUser, kPassword));
    client_ = make_client(url_, kUser, kPassword);
  }

  // Returns a bool because ASSERT macros need a void function; the reason is recorded here and the
  // caller's ASSERT_TRUE ends the test. Assigning the new peer destroys an earlier one before the
  // new one starts.
  bool restart(const std::string& user, const std::string& password) {
    std::expected<std::string, std::string> started;
    if (GetParam() == Server::Apache) {
      apache_ = std::make_unique<test::ApachePeer>();
      started = apache_->start(root_, user, password);
    } else {
      rclone_ = std::make_unique<test::RclonePeer>();
      started = rclone_->start(root_, user, password);
    }
    if (!started) {
      ADD_FAILURE() << "server did not start: " << started.error();
      return false;
    }
    url_ = *started;
    return true;
  }

  // Puts a file or folder into the served tree behind the server's back.
  void put_local(const fs::path& rel, const std::string* content) {
    // With null content rel itself becomes a folder; otherwise its parent folders are made and the
    // file is written.
    fs::path p = root_ / rel;
    fs::create_directories(content ? p.parent_path() : p);
    if (content) write_file(p, *content);
    if (apache_) apache_->hand_over(root_);
  }

  // Declared before the peers and so destroyed after them: the served folder is still there while
  // a server shuts down.
  test::IsolatedHome home_;
  fs::path root_;
  std::unique_ptr<test::ApachePeer> apache_;
  std::unique_ptr<test::RclonePeer> rclone_;
  std::string url_;
  // Has no address until SetUp assigns the client for url_, which is known only once the server
  // has started.
  WebDavClient client_ = make_client("", "", "");
};

TEST_P(WebDavPeer, FolderLifecycle) {
  ASSERT_TRUE(mkdir(client_, "/docs"));
  ASSERT_TRUE(write(client_, "/docs/b.txt", "bee"));
  ASSERT_TRUE(write(client_, "/docs/A.txt", "a longer body"));
  ASSERT_TRUE(mkdir(client_, "/docs/Zeta"));
  ASSERT_TRUE(mkdir(client_, "/docs/alpha/"));
  ASSERT_TRUE(write(client_, "/docs/alpha/deep.txt", "deep"));

  // Leading, missing and doubled slashes must all name the same folder and give entries with the
  // same normalized paths.
  for (const char* folder : {"/docs", "docs", "/docs/", "docs//"}) {
    auto listed = list(client_, folder);
    ASSERT_TRUE(listed) << folder << ": " << listed.error().fmt();
    auto n = names_of(*listed);
    // Folders come first, then names without regard to case. Plain byte order would put Zeta
    // before alpha, and the files were created in the opposite order.
    EXPECT_EQ(n.names, (std::vector<std::string>{"alpha", "Zeta", "A.txt", "b.txt"})) << folder;
    EXPECT_EQ(n.dirs, (std::vector<bool>{true, true, false, false})) << folder;
    const Entry& a = (*listed)[2];
    EXPECT_EQ(a.path, "/docs/A.txt");
    EXPECT_EQ(a.size, 13u);
    ASSERT_TRUE(a.modified);
    EXPECT_TRUE(util::parse_rfc3339(*a.modified)) << *a.modified;
    EXPECT_FALSE(a.perms);
    EXPECT_EQ((*listed)[0].path, "/docs/alpha");
    // A folder reports size 0 even though alpha holds a file.
    EXPECT_EQ((*listed)[0].size, 0u);
  }

  // One item alone describes it as its folder's listing does.
  auto listed = list(client_, "/docs");
  ASSERT_TRUE(listed);
  for (const Entry& e : *listed) {
    auto one = stat(client_, e.path);
    ASSERT_TRUE(one) << e.path << ": " << one.error().fmt();
    // Compares whole entries, so size, time and path must come out the same from both calls.
    EXPECT_EQ(*one, e) << e.path;
  }
  auto none = stat(client_, "/docs/nope");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, Error::Kind::NotFound);

  auto root = list(client_, "/");
  ASSERT_TRUE(root);
  ASSERT_EQ(root->size(), 1u);
  EXPECT_EQ((*root)[0].path, "/docs");
  // The count covers what lies directly in the start folder: /docs is one, and its contents add
  // nothing.
  EXPECT_EQ(probe(client_), 1u);

  auto body = read(client_, "/docs/alpha/deep.txt");
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "deep");
  EXPECT_EQ(read_file(root_ / "docs" / "A.txt"), "a longer body");

  ASSERT_TRUE(remove(client_, "/docs/b.txt", false));
  ASSERT_TRUE(remove(client_, "/docs/alpha", true));  // with its contents
  auto after = list(client_, "/docs");
  ASSERT_TRUE(after);
  EXPECT_EQ(names_of(*after).names, (std::vector<std::string>{"Zeta", "A.txt"}));
  EXPECT_FALSE(fs::exists(root_ / "docs" / "alpha"));
}

TEST_P(WebDavPeer, EmptyFolderAndEmptyFile) {
  ASSERT_TRUE(mkdir(client_, "/empty"));
  auto listed = list(client_, "/empty");
  ASSERT_TRUE(listed);
  // A WebDAV folder listing also describes the folder itself, which must not turn up as its own
  // child.
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(probe(client_), 1u);

  ASSERT_TRUE(write(client_, "/zero", ""));
  auto body = read(client_, "/zero");
  ASSERT_TRUE(body);
  EXPECT_TRUE(body->empty());
}

TEST_P(WebDavPeer, WriteAndUploadReplace) {
  ASSERT_TRUE(write(client_, "/f.txt", "first version, long"));
  // Shorter than the first body on purpose: overwriting without truncation would leave
  // "secondversion, long".
  ASSERT_TRUE(write(client_, "/f.txt", "second"));
  EXPECT_EQ(read(client_, "/f.txt"), "second");

  fs::path local = home_.dir.path() / "local.bin";
  // The length is given because the literal holds a zero byte: 8 + 1 + 5 = 14. Without it the
  // string would end after "uploaded".
  write_file(local, std::string("uploaded\0bytes", 14));
  ASSERT_TRUE(upload(client_, "/f.txt", local.string()));
  EXPECT_EQ(read(client_, "/f.txt"), std::string("uploaded\0bytes", 14));
  auto listed = list(client_, "/");
  ASSERT_TRUE(listed);
  // A single entry also shows that replacing the file left no temporary one beside it.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].size, 14u);
}

TEST_P(WebDavPeer, UnicodeAndReservedCharactersInNames) {
  const std::vector<std::string> names = {
      "r\xC3\xA9sum\xC3\xA9.pdf",                       // résumé.pdf
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E file.txt",  // 日本語 file.txt
      "a+b%c #1?.txt",
      "\xC3\x84pfel & Birnen;=.txt",  // Äpfel & Birnen;=.txt
  };
  // Split in two because a hex escape takes every hex digit that follows: written as one literal,
  // the d and e of "de" would join \xB6.
  const std::string dir =
      "\xC3\x9Cn\xC3\xAF c\xC3\xB6"
      "de";  // Ünï cöde
  ASSERT_TRUE(mkdir(client_, "/" + dir));
  for (const auto& n : names) {
    ASSERT_TRUE(write(client_, "/" + dir + "/" + n, "content of " + n)) << n;
  }
  auto listed = list(client_, "/" + dir);
  ASSERT_TRUE(listed) << listed.error().fmt();
  // Listing order on the lower-cased bytes: a+b... < résumé < äpfel < 日本語.
  const std::vector<std::string> want = {names[2], names[0], names[3], names[1]};
  // First bytes settle the order: 61 for a, 72 for r, C3 for ä, E6 for 日. A language-aware sort
  // would put äpfel before résumé.
  EXPECT_EQ(names_of(*listed).names, want);
  for (const auto& e : *listed) {
    EXPECT_EQ(e.path, "/" + dir + "/" + e.name);
    EXPECT_EQ(read(client_, e.path), "content of " + e.name) << e.name;
    // Reading the file on disk catches a name escaped twice, which would still round-trip through
    // the client.
    EXPECT_EQ(read_file(root_ / dir / e.name), "content of " + e.name) << e.name;
  }
}

TEST_P(WebDavPeer, DownloadStreamsToTheLocalFile) {
  std::string content;
  // Numbers 0 to 99999, one a line, make 488890 digits plus 100000 newlines, 588890 bytes, so the
  // range used below lies well inside.
  for (int i = 0; i < 100000; ++i) content += std::to_string(i) + "\n";
  ASSERT_TRUE(write(client_, "/big.txt", content));
  fs::path local = home_.dir.path() / "out.txt";
  write_file(local, "old content that is longer than nothing");
  ASSERT_TRUE(download(client_, "/big.txt", local.string()));
  EXPECT_EQ(read_file(local), content);

  // A range is asked for alone and lands alone, with progress as it lands.
  std::uint64_t told = 0;
  // Offset 100000, length 5000. The callback keeps the latest count, which runs from the start of
  // the range and not of the file, so it ends at 5000.
  backend::DownloadOptions part{backend::ByteRange{100000, 5000},
                                [&](std::uint64_t n) { return (told = n), true; }};
  auto n = download(client_, "/big.txt", local.string(), part);
  ASSERT_TRUE(n) << n.error().fmt();
  EXPECT_EQ(*n, 5000u);
  EXPECT_EQ(told, 5000u);
  // The local file held all 588890 bytes before this, so the range must replace it and not be
  // written at its offset.
  EXPECT_EQ(read_file(local), content.substr(100000, 5000));

  auto missing = download(client_, "/nope.txt", (home_.dir.path() / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().form, Error::Form::WebDav);
  EXPECT_EQ(missing.error().status, 404);
}

// A streamed upload lands whole under its name and leaves no hidden file; a
// stream that fails midway leaves the old file as it was.
TEST_P(WebDavPeer, StreamedUploadReplacesOnlyWhenWhole) {
  ASSERT_TRUE(mkdir(client_, "/s"));
  ASSERT_TRUE(write(client_, "/s/f.bin", "old"));
  const std::string content = test::pattern(3u << 20);
  // Makes a source that hands out at most 100000 bytes a call and fails once fail_at bytes are
  // out. Each source keeps its own position. It never reports an end: with fail_at at the full
  // size, one call too many gets the error, so the upload must stop asking at the announced size.
  auto feed = [&](std::uint64_t fail_at) {
    return [&content, fail_at, at = std::uint64_t{0}](char* buf, std::size_t max) mutable
           -> Result<std::size_t> {
      if (at >= fail_at) return std::unexpected(Error::other("the client went away"));
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({max, 100000, fail_at - at}));
      std::memcpy(buf, content.data() + at, n);
      at += n;
      return n;
    };
  };
  // Half of 3 MiB is 1572864 bytes, so the failure comes after a good part of the body has been
  // handed over.
  auto cut = upload_stream(client_, "/s/f.bin", content.size(), feed(content.size() / 2));
  EXPECT_FALSE(cut);
  EXPECT_EQ(read(client_, "/s/f.bin").value_or(""), "old");

  auto whole = upload_stream(client_, "/s/f.bin", content.size(), feed(content.size()));
  ASSERT_TRUE(whole) << whole.error().fmt();
  // Compared inside EXPECT_TRUE so that a mismatch does not print 3 MiB of content.
  EXPECT_TRUE(read(client_, "/s/f.bin").value_or("") == content);
  auto listed = list(client_, "/s");
  ASSERT_TRUE(listed);
  EXPECT_EQ(names_of(*listed).names, (std::vector<std::string>{"f.bin"}));
}

TEST_P(WebDavPeer, ReadWithASizeCap) {
  ASSERT_TRUE(write(client_, "/k.bin", std::string(1000, 'k')));
  // The cap is inclusive: 1000 bytes pass a cap of 1000. Over the cap nothing is cut short; the
  // error gives the actual size and the cap.
  EXPECT_EQ(read(client_, "/k.bin", 1000), std::string(1000, 'k'));
  auto over = read(client_, "/k.bin", 100);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), backend::size_cap_error(1000, 100));
}

TEST_P(WebDavPeer, ServerRefusals) {
  auto missing = list(client_, "/no such folder");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().form, Error::Form::WebDav);
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(missing.error().kind, Error::Kind::NotFound);

  auto missing_file = read(client_, "/absent.txt");
  ASSERT_FALSE(missing_file);
  EXPECT_EQ(missing_file.error().status, 404);

  // The server's answer to MKCOL on an existing folder is passed on: apache
  // refuses with 405, rclone accepts it.
  ASSERT_TRUE(mkdir(client_, "/twice"));
  auto again = mkdir(client_, "/twice");
  if (GetParam() == Server::Apache) {
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().form, Error::Form::WebDav);
    EXPECT_EQ(again.error().status, 405);
    EXPECT_EQ(again.error().kind, Error::Kind::Exists);
  } else {
    EXPECT_TRUE(again);
  }

  auto orphan = mkdir(client_, "/no/parent");
  // A missing parent is a conflict (409) in WebDAV, not a 404, so callers see a different kind
  // than for a missing folder.
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().form, Error::Form::WebDav);
  EXPECT_EQ(orphan.error().status, 409);
  EXPECT_EQ(orphan.error().kind, Error::Kind::Conflict);
}

TEST_P(WebDavPeer, DeleteRefusesTheStartFolder) {
  ASSERT_TRUE(write(client_, "/keep.txt", "keep"));
  // All three spellings come down to the start folder, where a recursive delete would take
  // everything served. The file checked afterwards shows nothing was removed.
  for (const char* path : {"", "/", "//"}) {
    auto r = remove(client_, path, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().fmt(), "won't delete the folder the connection opens at");
  }
  EXPECT_EQ(read_file(root_ / "keep.txt"), "keep");
}

TEST_P(WebDavPeer, WrongPasswordGivesTheWebDavSentence) {
  auto wrong = make_client(url_, kUser, "not the password");
  auto r = list(wrong, "/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().form, Error::Form::WebDav);
  EXPECT_EQ(r.error().status, 401);
  EXPECT_EQ(r.error().kind, Error::Kind::Auth);
  const std::string sentence = r.error().fmt();
  EXPECT_TRUE(sentence.starts_with("WebDAV error (status 401): ")) << sentence;
  // The sentence may be shown to a user, so it must not contain the password that was tried.
  EXPECT_EQ(sentence.find("not the password"), std::string::npos);

  auto anonymous = make_client(url_, "", "");
  // /x does not exist, yet the answer is 401 and not 404: authentication is checked first.
  auto a = read(anonymous, "/x");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().status, 401);
}

TEST_P(WebDavPeer, NoServerIsAnHttpErrorWithoutTheUrl) {
  // Nothing listens on this port, so the connection fails before any HTTP status exists, and the
  // error has the Http form with kind Transport.
  const std::uint16_t port = test::pick_free_port();
  auto nobody = make_client("http://u:pw@127.0.0.1:" + std::to_string(port) + "/dav/secret-path",
                            kUser, kPassword);
  auto r = list(nobody, "/folder?token=abc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().form, Error::Form::Http);
  EXPECT_EQ(r.error().kind, Error::Kind::Transport);
  // Covers the base path, the requested name, its query-like tail and the credentials written in
  // the URL.
  for (const char* part : {"secret-path", "folder", "token", "pw@"})
    EXPECT_EQ(r.error().text.find(part), std::string::npos) << r.error().text;
}

// A base URL whose path holds escapes lists, reads and writes like any other.
TEST_P(WebDavPeer, BaseUrlWithEscapes) {
  const std::string inner = "inner content";
  put_local("my files/inner.txt", &inner);
  put_local("my files/x y", nullptr);
  put_local("caf\xC3\xA9", nullptr);

  auto spaced = make_client(url_ + "/my%20files", kUser, kPassword);
  auto listed = list(spaced, "/");
  ASSERT_TRUE(listed) << listed.error().fmt();
  // "x y" is a folder and so precedes inner.txt, though its name sorts later.
  ASSERT_EQ(names_of(*listed).names, (std::vector<std::string>{"x y", "inner.txt"}));
  // Paths count from the base URL: the "my files" part must be stripped although the URL spells it
  // my%20files.
  EXPECT_EQ((*listed)[1].path, "/inner.txt");
  EXPECT_EQ(probe(spaced), 2u);
  EXPECT_EQ(read(spaced, "/inner.txt"), inner);

  ASSERT_TRUE(write(spaced, "/x y/new file.txt", "new"));
  auto sub = list(spaced, "/x y");
  ASSERT_TRUE(sub);
  ASSERT_EQ(sub->size(), 1u);
  EXPECT_EQ((*sub)[0].path, "/x y/new file.txt");
  EXPECT_EQ(read_file(root_ / "my files" / "x y" / "new file.txt"), "new");

  // Escaped non-ASCII in the base URL, lower-case hex digits included.
  auto accented = make_client(url_ + "/caf%c3%a9", kUser, kPassword);
  ASSERT_TRUE(write(accented, "/\xC3\xA9t\xC3\xA9.txt", "summer"));
  auto in_cafe = list(accented, "");
  ASSERT_TRUE(in_cafe);
  // Servers may spell the same bytes as %C3%A9. If the client compared the text undecoded, it
  // could fail to recognize the folder itself and list it as a second entry.
  ASSERT_EQ(in_cafe->size(), 1u);
  EXPECT_EQ((*in_cafe)[0].name, "\xC3\xA9t\xC3\xA9.txt");
}

// 1 GiB goes up and comes back streamed: the process's peak memory grows by
// far less than the file.
TEST_P(WebDavPeer, GigabyteStreamsWithBoundedMemory) {
  constexpr std::uint64_t kSize = 1ull << 30;
  const fs::path local = home_.dir.path() / "gig.bin";
  ASSERT_TRUE(test::make_sparse_file(local, kSize));
  auto marks_of = [&](const fs::path& p) { return test::marks_of(p, kSize); };

  // Peak memory never goes down, so only its growth says anything. Both limits count from this
  // value: upload and download together may add less than 64 MiB, a sixteenth of the file.
  const long before = test::peak_rss_kib();
  ASSERT_TRUE(upload(client_, "/gig.bin", local.string()));
  const long after_upload = test::peak_rss_kib();
  EXPECT_LT(after_upload - before, 64 * 1024)
      << "peak RSS grew by " << after_upload - before << " KiB during the upload";
  EXPECT_EQ(fs::file_size(root_ / "gig.bin"), kSize);
  // Checks the marks at three places instead of comparing the whole gibibyte.
  EXPECT_EQ(marks_of(root_ / "gig.bin"), "first|middle|last|");
  auto listed = list(client_, "/");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].size, kSize);

  // With the source gone, the content of back.bin can have come only from the server.
  fs::remove(local);
  const fs::path back = home_.dir.path() / "back.bin";
  ASSERT_TRUE(download(client_, "/gig.bin", back.string()));
  EXPECT_LT(test::peak_rss_kib() - before, 64 * 1024) << "peak RSS grew during the download";
  EXPECT_EQ(fs::file_size(back), kSize);
  EXPECT_EQ(marks_of(back), "first|middle|last|");
}

TEST_P(WebDavPeer, MissingLocalFileFailsBeforeAnyRequest) {
  const std::string missing = (home_.dir.path() / "missing.bin").string();
  auto r = upload(client_, "/m.bin", missing);
  ASSERT_FALSE(r);
  // The error names the local path, not the remote one, and no empty m.bin may be left on the
  // server.
  EXPECT_EQ(r.error(), Error::os(missing, ENOENT));
  EXPECT_FALSE(fs::exists(root_ / "m.bin"));
}

INSTANTIATE_TEST_SUITE_P(Servers, WebDavPeer, ::testing::Values(Server::Apache, Server::Rclone),
                         server_name);

}  // namespace
}  // namespace vellora::webdav
