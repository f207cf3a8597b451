// The FTP provider's pure parts: endpoints and paths, the reply reader, the
// PASV answer, temporary names and the LIST parser.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "src/storage/backend.h"
#include "src/storage/copy_stream.h"
#include "src/storage/ftp/ftp.h"
#include "src/storage/ftp/list_parser.h"
#include "src/storage/ftp/operations.h"
#include "src/storage/ftp/reply.h"

namespace vellora::ftp {
namespace {

// Runs the FTP provider's parsing and copying code on literal text, in-memory sources and a local
// socket pair, so no server is needed. The tests follow a transfer: endpoint and path, temporary
// name, control replies, the data port from the passive answer, the listing, and last the loops
// that move bytes. Replies are read through a small helper that plays a server which has sent
// everything and hung up. Most tests are tables, where each row gives an input and the exact
// result, including the wording of errors.
TEST(FtpEndpoint, HostAndPort) {
  struct Case {
    const char* endpoint;
    const char* port_field;
    const char* host;
    std::uint16_t port;
  } cases[] = {
      {"ftp://files.example:990/", "", "files.example", 990},
      {"ftp://files.example:990/", "989", "files.example", 989},
      {"ftp://files.example:990/", "abc", "files.example", 990},
      {"ftp://files.example:990/", " 989", "files.example", 990},  // the field is not trimmed
      {"ftp://files.example:/", "", "files.example", 21},
      {"ftp://files.example:65536", "", "files.example", 21},
      {"files.example:65535", "", "files.example", 65535},
      {"sftp://files.example:2222", "", "files.example", 2222},  // SFTP endpoints parse here too
      {"  http://h:8021//  ", "", "h", 8021},
      {"https://h", "", "h", 21},
      {"FTP://h:2121", "", "h", 2121},  // schemes in any case
      {"SFTP://h", "", "h", 21},
      {"HTTPS://h", "", "h", 21},
      {"ssh://h:22", "", "ssh", 22},  // no other scheme is known
      {"ftp://http://h", "", "http", 21},  // one scheme at most
      {"", "", "", 21},
  };
  for (const auto& c : cases) {
    auto [host, port] = parse_endpoint(c.endpoint, c.port_field);
    EXPECT_EQ(host, c.host) << c.endpoint << " / " << c.port_field;
    EXPECT_EQ(port, c.port) << c.endpoint << " / " << c.port_field;
  }
}

TEST(FtpEndpoint, StartFolderAndServerPaths) {
  // Start folder and path are joined with exactly one slash. A trailing slash is dropped from the
  // start folder but kept from the path, so "data/" and "//x/" give "/data/x/".
  struct Case {
    const char* bucket;
    const char* path;
    const char* server;
  } cases[] = {
      {"/", "/a", "/a"},           {"", "a/b/", "/a/b/"},        {"data/", "/", "/data"},
      {"data/", "//x/", "/data/x/"}, {"/srv/ftp/", "", "/srv/ftp"}, {"/a b/", "/c d", "/a b/c d"},
  };
  for (const auto& c : cases) {
    Connection conn;
    conn.type = ConnType::Ftp;
    conn.endpoint = "h";
    conn.bucket = c.bucket;
    // The start folder is taken from a built backend, because that step turns the connection's
    // bucket into the form server_path expects.
    auto b = backend::build_backend(conn, "");
    // std::get throws if the connection built another kind of backend. The client is a reference
    // into b and lives no longer than it.
    const auto& client = std::get<FtpClient>(b);
    EXPECT_EQ(server_path(client.start_folder, c.path), c.server) << c.bucket << " + " << c.path;
  }
}

TEST(FtpNames, TemporaryNamesAndIds) {
  // The temporary file stays in the target's folder: a dot, the name, then ".vellora-" and the id.
  // A path ending in a slash has an empty name, which leaves two dots in a row.
  EXPECT_EQ(temp_name("/docs/report.pdf", "0123456789ab"), "/docs/.report.pdf.vellora-0123456789ab");
  EXPECT_EQ(temp_name("report.pdf", "id"), ".report.pdf.vellora-id");
  EXPECT_EQ(temp_name("/x/", "id"), "/x/..vellora-id");
  // The limit of 200 bytes covers the original name only, not the leading dot or the suffix.
  EXPECT_EQ(temp_name("/d/" + std::string(300, 'a'), "id"), "/d/." + std::string(200, 'a') + ".vellora-id");
  // A character that would cross the 200-byte mark goes whole.
  const std::string e = "\xC3\xA9";           // 2 bytes
  const std::string han = "\xE6\x97\xA5";     // 3 bytes
  EXPECT_EQ(temp_name(std::string(199, 'a') + e + "z", "id"), "." + std::string(199, 'a') + ".vellora-id");
  EXPECT_EQ(temp_name(std::string(198, 'a') + e + "z", "id"), "." + std::string(198, 'a') + e + ".vellora-id");
  // The same edge with three bytes: 198 plus 3 is too long, 197 plus 3 fits.
  EXPECT_EQ(temp_name(std::string(198, 'a') + han, "id"), "." + std::string(198, 'a') + ".vellora-id");
  EXPECT_EQ(temp_name(std::string(197, 'a') + han + "z", "id"), "." + std::string(197, 'a') + han + ".vellora-id");

  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = random_id();
    ASSERT_EQ(id.size(), 12u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // insert reports false for a value already in the set, so a repeated id fails here.
    EXPECT_TRUE(seen.insert(id).second);
  }
}

// ---- replies ----------------------------------------------------------------

// Reads replies from what a server sent: the bytes, then the end of the
// stream.
class Served {
 public:
  // Everything is written before anyone reads, so the bytes must fit into the socket's buffer;
  // otherwise write would wait for a reader that does not exist yet. The longest input here is
  // about 70,000 bytes.
  explicit Served(const std::string& bytes) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_ = fds[0];
    std::size_t off = 0;
    while (off < bytes.size()) {
      // A write may take only part of the bytes, so the loop goes on from where it stopped.
      ssize_t n = ::write(fds[1], bytes.data() + off, bytes.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
    // The sending end is closed by now, so a reader that has used up the bytes meets the end of
    // the stream instead of waiting.
    reader_.emplace(client_);
  }
  ~Served() { ::close(client_); }
  // All calls share one reader, so bytes it has buffered beyond one reply are still there for the
  // next.
  Result<Reply> next() { return read_reply(*reader_); }

 private:
  int client_ = -1;
  // Optional because the reader needs the descriptor, which exists only after socketpair has run
  // in the constructor's body.
  std::optional<LineReader> reader_;
};

TEST(FtpReply, Grammar) {
  // The length is judged before the line is trimmed: "22\n" has three bytes and is short, while
  // "22\r\n" has four and fails only for lack of a three-digit code. Spaces before the code are
  // refused on the first line but allowed on later ones. The line length has a limit too: 10,000
  // characters pass and 70,000 do not.
  struct Case {
    std::string bytes;
    std::uint16_t code;
    // Errors quote the reply with tabs, quotes, backslashes and control characters such as \x01
    // escaped, while a letter like \xc3\xa9 stays as it is. The lines of a good reply are joined
    // by a single LF without a final one.
    std::string text;  // the reply's text, or the error's sentence when code is 0
  } cases[] = {
      {"220 Ready\r\n", 220, "220 Ready"},
      {"200 ok\n", 200, "200 ok"},
      {"  230   spaced out \t\r\n", 0, "unparseable FTP response: \"  230   spaced out \\t\\r\\n\""},
      {"220 Ready", 220, "220 Ready"},  // the last line may lack its LF
      {"220-Welcome\r\n220-second\r\n220 Ready\r\n", 220, "220-Welcome\n220-second\n220 Ready"},
      // Only the same code followed by a space ends the reply; lines are trimmed first.
      {"220-a\r\n230 other\r\n220-more\r\n220\r\n  220 end \r\n", 220, "220-a\n230 other\n220-more\n220\n220 end"},
      // "211 " trims to three bytes and ends nothing.
      {"211-\r\n\r\n211 \r\n211 end\r\n", 211, "211-\n\n211\n211 end"},
      {"2x0 hi\r\n", 0, "unparseable FTP response: \"2x0 hi\\r\\n\""},
      {"22\r\n", 0, "unparseable FTP response: \"22\\r\\n\""},
      {"1\n", 0, "short FTP response: \"1\\n\""},
      {"22\n", 0, "short FTP response: \"22\\n\""},
      {"", 0, "short FTP response: \"\""},
      {"ab\t\"\\\x01" + std::string(1, '\0') + "\x7f\xc2\x85\xc3\xa9\n", 0,
       "unparseable FTP response: \"ab\\t\\\"\\\\\\u{1}\\0\\u{7f}\xc2\x85\xc3\xa9\\n\""},
      {"220 caf\xff\r\n", 0, "FTP I/O: stream did not contain valid UTF-8"},
      {"220-first\r\n220-second\r\n", 0,
       "FTP connection closed in the middle of a reply: \"220-first\\n220-second\""},
      {"220 " + std::string(10000, 'x') + "\r\n", 220, "220 " + std::string(10000, 'x')},
      {"220 " + std::string(70000, 'x'), 0, "FTP I/O: reply line too long"},
  };
  for (const auto& c : cases) {
    // A fresh stream for each row keeps unread bytes of one case out of the next.
    Served s(c.bytes);
    auto r = s.next();
    if (c.code != 0) {
      ASSERT_TRUE(r) << c.bytes << ": " << r.error().fmt();
      EXPECT_EQ(r->code, c.code) << c.bytes;
      EXPECT_EQ(r->text, c.text) << c.bytes;
    } else {
      ASSERT_FALSE(r) << c.bytes;
      EXPECT_EQ(r.error().form, Error::Form::Other);
      EXPECT_EQ(r.error().fmt(), c.text);
    }
  }
}

TEST(FtpReply, RepliesFollowEachOtherAndTheEndOfTheStreamIsATransportFailure) {
  // Both replies arrive in one stream, so the first call has to stop after "150 go" and leave the
  // rest. "226-done" opens a reply that only "226 really" closes.
  Served s("150 go\r\n226-done\r\n226 really\r\n");
  EXPECT_EQ(s.next(), (Reply{150, "150 go"}));
  EXPECT_EQ(s.next(), (Reply{226, "226-done\n226 really"}));
  auto end = s.next();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, Error::Kind::Transport);

  // Here the stream ends inside a reply, not between two, and the kind has to be the same.
  Served cut("220-first\r\n");
  auto broken = cut.next();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, Error::Kind::Transport);
}

TEST(FtpReply, ErrorsAndTheirKinds) {
  // The code alone does not settle the kind: 550 becomes NotFound, Forbidden or Other by its
  // wording, and 553 becomes Exists or Invalid. Without known words the result is Other.
  struct Case {
    std::uint16_t code;
    const char* text;
    Error::Kind kind;
  } cases[] = {
      {530, "530 Login incorrect.", Error::Kind::Auth},
      {550, "550 No such file or directory.", Error::Kind::NotFound},
      {550, "550 /x: not found", Error::Kind::NotFound},
      {550, "550 Permission denied.", Error::Kind::Forbidden},
      {553, "553 File exists.", Error::Kind::Exists},
      {553, "553 Requested action not taken. File name not allowed.", Error::Kind::Invalid},
      {550, "550 Create directory operation failed.", Error::Kind::Other},
      {450, "450 No listing today.", Error::Kind::Other},
  };
  for (const auto& c : cases) {
    Error e = reply_error(c.code, c.text);
    EXPECT_EQ(e.form, Error::Form::Api);
    EXPECT_EQ(e.kind, c.kind) << c.text;
    EXPECT_EQ(e.fmt(), "FTP API error (status " + std::to_string(c.code) + "): " + c.text);
  }
  EXPECT_EQ(io_error(ECONNRESET).fmt(), "FTP I/O: Connection reset by peer");
  // A socket with a receive or send timeout reports its expiry as EAGAIN, so the sentence says
  // "timed out" and not the system's text for that number.
  EXPECT_EQ(io_error(EAGAIN).fmt(), "FTP I/O: timed out");
  EXPECT_EQ(io_error(EAGAIN).kind, Error::Kind::Transport);
}

TEST(FtpReply, PassiveAnswer) {
  struct Case {
    const char* text;
    // The port is the fifth number times 256 plus the sixth: 3 * 256 + 7 = 775, and 255 with 255
    // gives 65535. An int can hold that maximum and the -1 as well.
    int port;             // -1: the error below
    // Text that is no number, or a number too large to read such as 70000, gets its own sentence.
    // Missing or reversed brackets, a wrong count, or a port number that reads well but exceeds
    // 255, such as 256, give the server's reply back as an API error.
    const char* error;    // nullptr: Api 227 of the text
  } cases[] = {
      {"227 Entering Passive Mode (10,0,0,5,3,7).", 775, nullptr},
      {"227 Entering Passive Mode ( 10 , 0 ,0,5, 3 , 7 )", 775, nullptr},
      {"227 (300,0,0,5,0,21)", 21, nullptr},  // the address is neither limited nor used
      {"227 (1,2,3,4,255,255)", 65535, nullptr},
      {"227 (1,2,3,4,+3,7)", 775, nullptr},
      {"227 Entering Passive Mode 10,0,0,5,3,7", -1, nullptr},
      {"227 )10,0,0,5,3,7(", -1, nullptr},
      {"227 (10,0,0,5,3,256)", -1, nullptr},
      {"227 (10,0,0,5,3)", -1, nullptr},
      {"227 (10,0,0,5,3,7,1)", -1, nullptr},
      {"227 (10,0,0,5,3,x)", -1, "bad PASV response: invalid digit found in string"},
      {"227 (10,0,0,5,-3,7)", -1, "bad PASV response: invalid digit found in string"},
      {"227 (10,0,0,5,,7)", -1, "bad PASV response: cannot parse integer from empty string"},
      {"227 ()", -1, "bad PASV response: cannot parse integer from empty string"},
      {"227 (10,0,0,5,3,70000)", -1, "bad PASV response: number too large to fit in target type"},
      {"227 (10,0,0,5,3,7x0000000)", -1, "bad PASV response: invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto port = parse_pasv(Reply{227, c.text});
    if (c.port >= 0) {
      ASSERT_TRUE(port) << c.text << ": " << port.error().fmt();
      EXPECT_EQ(*port, c.port) << c.text;
    } else if (c.error) {
      ASSERT_FALSE(port) << c.text;
      EXPECT_EQ(port.error(), Error::other(c.error)) << c.text;
    } else {
      ASSERT_FALSE(port) << c.text;
      EXPECT_EQ(port.error().form, Error::Form::Api) << c.text;
      EXPECT_EQ(port.error().status, 227);
      // The reply's text is kept whole, so the message shows what the server sent.
      EXPECT_EQ(port.error().text, c.text);
    }
  }
}

TEST(FtpReply, AnnouncedSize) {
  EXPECT_EQ(announced_size("150 Opening BINARY mode data connection for /x (3000000 bytes)."), 3000000u);
  // Only the bracket holding "bytes" counts, so the "(1)" in the file name is passed over. The
  // result is a known size of 0, which differs from no size at all.
  EXPECT_EQ(announced_size("150 Opening data connection for a (1) (0 bytes)"), 0u);
  EXPECT_EQ(announced_size("150 File status okay. About to open data connection."), std::nullopt);
  // No digits, a letter among them, or a number beyond 64 bits all give no size; none of them
  // becomes 0.
  EXPECT_EQ(announced_size("150 for x ( bytes)"), std::nullopt);
  EXPECT_EQ(announced_size("150 for x (12a bytes)"), std::nullopt);
  EXPECT_EQ(announced_size("150 (99999999999999999999999 bytes)"), std::nullopt);
}

// ---- LIST -------------------------------------------------------------------

struct Listed {
  std::string name;
  bool is_dir;
  std::uint64_t size;
  // Both stay empty for a line that fits no known layout and is taken whole as a name.
  std::optional<std::string> modified, perms;
};

// Flattens the parsed entries for comparison and checks each path on the way: a slash, the folder
// and a slash, then the name. An empty folder gives one slash, not two.
std::vector<Listed> listed(std::string_view text, std::string_view folder = "d") {
  std::vector<Listed> out;
  for (const auto& e : parse_list(text, folder)) {
    EXPECT_EQ(e.path, (folder.empty() ? "/" : "/" + std::string(folder) + "/") + e.name);
    out.push_back({e.name, e.is_dir, e.size, e.modified, e.perms});
  }
  return out;
}

TEST(FtpList, Lines) {
  struct Case {
    // A std::string with an explicit length is needed for the row with a NUL, as a plain literal
    // would end at "a". The size is the fifth field in the long layout and the third in the short
    // one, which has no link count or group.
    std::string line;
    // An empty list means the line is skipped, as for "total 12", "." and "..".
    // 18446744073709551615 is the largest size that fits; one more and the line no longer reads as
    // a listing, so all of it becomes a name of size 0.
    std::vector<Listed> want;
  } cases[] = {
      {"-rw-r--r-- 1 owner group 1024 Jan 5 12:34 my file.txt",
       {{"my file.txt", false, 1024, "Jan 5 12:34", "-rw-r--r--"}}},
      // The name is the rest of the line: inner and outer spaces stay.
      {"-rw-r--r--    1 65534    65534           2 Dec 16 12:31 a  b.txt\r\n",
       {{"a  b.txt", false, 2, "Dec 16 12:31", "-rw-r--r--"}}},
      {"-rw-r--r--    1 0 0 2 Dec 16 12:31  lead and trail  \r\n",
       {{" lead and trail  ", false, 2, "Dec 16 12:31", "-rw-r--r--"}}},
      {"drwxr-xr-x 2 owner group 4096 Mar 3 2021 docs", {{"docs", true, 4096, "Mar 3 2021", "drwxr-xr-x"}}},
      {"lrwxrwxrwx 1 owner group 7 Jan 5 12:34 link -> target",
       {{"link", false, 7, "Jan 5 12:34", "lrwxrwxrwx"}}},
      // " -> " in the name of anything but a link is part of the name.
      {"-rw-r--r-- 1 o g 3 Jan 5 12:34 x -> y.txt", {{"x -> y.txt", false, 3, "Jan 5 12:34", "-rw-r--r--"}}},
      {"-rw-r--r-- owner 12 Jan 5 12:34 a.txt", {{"a.txt", false, 12, "Jan 5 12:34", "-rw-r--r--"}}},
      // Field 5 not a number, field 3 one: the short layout.
      {"-rw-r--r-- o 12 Jan 5 12:34 two words", {{"two words", false, 12, "Jan 5 12:34", "-rw-r--r--"}}},
      {"-rw-r--r-- 1 o g 18446744073709551615 Jan 5 2020 huge",
       {{"huge", false, 18446744073709551615ull, "Jan 5 2020", "-rw-r--r--"}}},
      {"-rw-r--r-- 1 o g 18446744073709551616 Jan 5 2020 over", {{"-rw-r--r-- 1 o g 18446744073709551616 Jan 5 2020 over", false, 0, std::nullopt, std::nullopt}}},
      {"total 12", {}},
      {"total 12 extra", {{"total 12 extra", false, 0, std::nullopt, std::nullopt}}},
      {"total", {{"total", false, 0, std::nullopt, std::nullopt}}},
      {"  plain name  ", {{"  plain name  ", false, 0, std::nullopt, std::nullopt}}},
      {"drwxr-xr-x 2 o g 4096 Mar 3 2021 .\ndrwxr-xr-x 2 o g 4096 Mar 3 2021 ..\n.\n..", {}},
      {"\n\r\n   \n", {}},
      {"", {}},
      {"-rw-r--r-- 1 o g 1 Jan 5 12:34 caf\xEF\xBF\xBD", {{"caf\xEF\xBF\xBD", false, 1, "Jan 5 12:34", "-rw-r--r--"}}},
      // A name holding "/" or NUL would name another place: left out.
      {"-rw-r--r-- 1 o g 1 Jan 5 12:34 ../../etc/passwd", {}},
      {"drwxr-xr-x 2 o g 4096 Jan 5 12:34 a/b", {}},
      {std::string("-rw-r--r-- 1 o g 1 Jan 5 12:34 a\0b", 34), {}},
      {"bare/name", {}},
      {"lrwxrwxrwx 1 o g 7 Jan 5 12:34 ok -> ../elsewhere", {{"ok", false, 7, "Jan 5 12:34", "lrwxrwxrwx"}}},
      // Fields split at Unicode white space too; the name keeps what follows.
      {"-rw-r--r--\xC2\xA0" "1 o g 5 Jan 5 12:34\xC2\xA0" "nb\xC2\xA0sp", {{"nb\xC2\xA0sp", false, 5, "Jan 5 12:34", "-rw-r--r--"}}},
  };
  for (const auto& c : cases) {
    auto got = listed(c.line);
    // The counts must match before the loop indexes both lists.
    ASSERT_EQ(got.size(), c.want.size()) << c.line;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.want[i].name) << c.line;
      EXPECT_EQ(got[i].is_dir, c.want[i].is_dir) << c.line;
      EXPECT_EQ(got[i].size, c.want[i].size) << c.line;
      EXPECT_EQ(got[i].modified, c.want[i].modified) << c.line;
      EXPECT_EQ(got[i].perms, c.want[i].perms) << c.line;
    }
  }
}

TEST(FtpList, PathsAndOrder) {
  const std::string text =
      "total 3\r\n"
      "-rw-r--r-- 1 o g 1 Jan 5 12:34 b.txt\r\n"
      "drwxr-xr-x 2 o g 4096 Jan 5 12:34 Zeta\r\n"
      "-rw-r--r-- 1 o g 1 Jan 5 12:34 A.txt\r\n"
      "drwxr-xr-x 2 o g 4096 Jan 5 12:34 alpha";
  std::vector<std::string> names;
  for (const auto& e : parse_list(text, "a/b")) names.push_back(e.path);
  // Folders come first, then files, each group without regard to case. Plain byte order would put
  // "Zeta" before "alpha", since capitals have the lower codes.
  EXPECT_EQ(names, (std::vector<std::string>{"/a/b/alpha", "/a/b/Zeta", "/a/b/A.txt", "/a/b/b.txt"}));
  auto root = parse_list("-rw-r--r-- 1 o g 1 Jan 5 12:34 x", "");
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root[0].path, "/x");
}

// ---- copy_stream --------------------------------------------------------------

TEST(CopyStream, RetriesInterruptionsAndWritesEveryPieceWhole) {
  std::string source(600000, 'x');
  // The letters repeat every 26 bytes and 1000 is no multiple of 26, so a lost or doubled write of
  // 1000 bytes shifts the pattern and the final comparison notices it.
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>('a' + i % 26);
  std::size_t read_at = 0;
  int calls = 0;
  std::string sink;
  auto copied = backend::copy_stream(
      [&](char* b, std::size_t n) -> ssize_t {
        // Calls 1, 3, 5 and so on fail with EINTR before touching the source, so a retry loses
        // nothing.
        if (++calls % 2 == 1) {  // every other read is interrupted
          errno = EINTR;
          return -1;
        }
        // Once read_at reaches the end this is 0, which tells copy_stream that the source is
        // finished.
        std::size_t take = std::min(n, source.size() - read_at);
        std::copy_n(source.data() + read_at, take, b);
        read_at += take;
        return static_cast<ssize_t>(take);
      },
      [&](const char* d, std::size_t n) -> ssize_t {
        // At most 1000 bytes are accepted per call, so the rest of each piece has to be offered
        // again.
        std::size_t take = std::min<std::size_t>(n, 1000);  // short writes
        sink.append(d, take);
        return static_cast<ssize_t>(take);
      });
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, source.size());
  EXPECT_EQ(sink, source);
}

TEST(CopyStream, FailuresSayWhichSide) {
  auto no_read = backend::copy_stream([](char*, std::size_t) -> ssize_t { errno = ECONNRESET; return -1; },
                                      [](const char*, std::size_t n) { return static_cast<ssize_t>(n); });
  ASSERT_FALSE(no_read);
  // The flag tells a failed source from a failed target, and errnum keeps the value errno had at
  // the failure.
  EXPECT_TRUE(no_read.error().reading);
  EXPECT_EQ(no_read.error().errnum, ECONNRESET);

  bool given = false;
  // The source gives 10 bytes once and then ends. A write that accepts 0 bytes must count as a
  // failure of the writing side, as trying again could go on forever.
  auto stuck = backend::copy_stream(
      [&](char*, std::size_t) -> ssize_t { return given ? 0 : (given = true, 10); },
      [](const char*, std::size_t) -> ssize_t { return 0; });
  ASSERT_FALSE(stuck);
  EXPECT_FALSE(stuck.error().reading);

  // This source never ends, so only the failing write can stop the copy.
  auto no_space = backend::copy_stream([](char*, std::size_t) -> ssize_t { return 10; },
                                       [](const char*, std::size_t) -> ssize_t { errno = ENOSPC; return -1; });
  ASSERT_FALSE(no_space);
  EXPECT_FALSE(no_space.error().reading);
  EXPECT_EQ(no_space.error().text, "No space left on device");
}

}  // namespace
}  // namespace vellora::ftp

namespace vellora::ftp {
namespace {

// An upload whose source hands out small pieces goes out in full buffers:
// pyftpdlib pays per receive, so 1 KiB sends cost it many times the time.
TEST(FtpUploadPieces, SmallPiecesAreGatheredIntoFullSends) {
  // 10000 bytes make two full sends of 4096 and one of 1808. With pieces of 1000, four of them
  // fill 4000 bytes and the fifth read may take only the 96 that are left, so pieces are split at
  // the buffer's end.
  struct Case {
    std::size_t total, piece, capacity;
    std::vector<std::size_t> sends;
  } cases[] = {
      {10000, 1024, 4096, {4096, 4096, 1808}},
      {8192, 1000, 4096, {4096, 4096}},
      {100, 7, 4096, {100}},
      {0, 1024, 4096, {}},
  };
  for (const auto& c : cases) {
    std::string source;
    for (std::size_t i = 0; i < c.total; ++i) source.push_back(static_cast<char>('0' + i % 10));
    std::size_t at = 0;
    auto read = [&](char* buf, std::size_t max) -> Result<std::size_t> {
      // Takes the smallest of the room offered, the piece size and what is left. After the end it
      // keeps answering 0, which matters because it is asked again after a short last send.
      const std::size_t n = std::min({max, c.piece, source.size() - at});
      source.copy(buf, n, at);
      at += n;
      return n;
    };
    std::vector<std::size_t> sends;
    std::string sent;
    std::string buffer(c.capacity, '\0');
    for (;;) {
      auto n = fill_piece(read, buffer.data(), buffer.size());
      ASSERT_TRUE(n.has_value());
      // 0 is the only sign of the end. A short piece such as 1808 is still sent, and an empty
      // source sends nothing.
      if (*n == 0) break;
      sends.push_back(*n);
      sent.append(buffer.data(), *n);
    }
    EXPECT_EQ(sends, c.sends) << c.total << " in pieces of " << c.piece;
    EXPECT_EQ(sent, source);
  }
  // A failing source fails the piece.
  auto broken = [](char*, std::size_t) -> Result<std::size_t> {
    return std::unexpected(Error::other("the upload was given up", Error::Kind::Cancelled));
  };
  std::string buffer(16, '\0');
  // The failure must not come back as 0, which the loop above would take for a finished source,
  // ending an abandoned upload as if it were complete.
  EXPECT_FALSE(fill_piece(broken, buffer.data(), buffer.size()).has_value());
}

}  // namespace
}  // namespace vellora::ftp
