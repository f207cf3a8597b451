// The FTP provider against real servers started by the tests on 127.0.0.1:
// vsftpd (anonymous, the connection's start folder the served folder's
// absolute path) and pyftpdlib with scripted faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/storage/backend.h"
#include "src/storage/http_helpers.h"
#include "support/big_file.h"
#include "support/ftp_peer.h"
#include "support/stream_checks.h"
#include "support/temp_env.h"

namespace vellora {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "pa ss:word";
constexpr const char* kLineBreakRefusal = "FTP: names with line breaks are not supported";

std::vector<std::string> names_of(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name + (e.is_dir ? "/" : ""));
  return out;
}

// The names in a folder on disk, hidden ones included.
std::set<std::string> on_disk(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::string verb(const std::string& command) { return command.substr(0, command.find(' ')); }

long count(const std::vector<std::string>& commands, const std::string& line) {
  return std::count(commands.begin(), commands.end(), line);
}

template <class T>
Result<void> outcome(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

void expect_refusal(const Result<void>& r, std::uint16_t code) {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().form, Error::Form::Api) << r.error().fmt();
  EXPECT_EQ(r.error().provider, "FTP");
  EXPECT_EQ(r.error().status, code) << r.error().fmt();
}

// ---- vsftpd -----------------------------------------------------------------

class Vsftpd : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = home_.dir.path() / "served";
    fs::create_directories(root_);
    auto port = server_.start(root_);
    ASSERT_TRUE(port) << port.error();
    Connection c;
    c.id = "ftp";
    c.name = "ftp";
    c.type = ConnType::Ftp;
    c.endpoint = "ftp://127.0.0.1/";
    c.fields["port"] = std::to_string(*port);
    c.bucket = root_.string();  // anonymous, no chroot: the absolute path
    backend_ = backend::build_backend(c, "ignored for anonymous logins");
  }

  test::IsolatedHome home_;
  fs::path root_;
  test::VsftpdPeer server_;
  Backend backend_;
};

TEST_F(Vsftpd, RoundTripsOfEmptyAndSmallFiles) {
  const std::string binary("line\r\nbare\n\0\xff end\r", 19);
  for (const std::string& content : {std::string(), binary}) {
    ASSERT_TRUE(backend::write_bytes(backend_, "/w.bin", content));
    EXPECT_EQ(read_file(root_ / "w.bin"), content);
    EXPECT_EQ(backend::read_bytes(backend_, "/w.bin").value(), content);

    const fs::path local = home_.dir.path() / "local.bin";
    write_file(local, content);
    ASSERT_TRUE(backend::upload(backend_, "u.bin", local.string()));
    EXPECT_EQ(read_file(root_ / "u.bin"), content);
    const fs::path back = home_.dir.path() / "back.bin";
    ASSERT_TRUE(backend::download(backend_, "/u.bin", back.string()));
    EXPECT_EQ(read_file(back), content);

    auto listed = backend::list(backend_, "/");
    ASSERT_TRUE(listed) << listed.error().fmt();
    ASSERT_EQ(names_of(*listed), (std::vector<std::string>{"u.bin", "w.bin"}));
    EXPECT_EQ((*listed)[0].size, content.size());
    EXPECT_EQ((*listed)[0].path, "/u.bin");
    EXPECT_TRUE((*listed)[0].perms.has_value() && (*listed)[0].perms->starts_with("-rw"));
    EXPECT_TRUE((*listed)[0].modified.has_value());
  }
  // The exchange stays within what every server speaks.
  const std::set<std::string> allowed = {"CONNECT", "USER", "PASS", "CWD",  "TYPE", "PASV", "LIST",
                                         "RETR",    "STOR", "RNFR", "RNTO", "DELE", "MKD",  "RMD"};
  for (const auto& c : server_.commands()) EXPECT_TRUE(allowed.contains(verb(c))) << c;
  // One control connection for all of it, logged in anonymously at once.
  EXPECT_EQ(count(server_.commands(), "CONNECT"), 1);
  EXPECT_EQ(count(server_.commands(), "USER anonymous"), 1);
  EXPECT_EQ(count(server_.commands(), "CWD " + root_.string()), 1);
}

// 1 GiB goes up and comes back streamed: the peak memory of the process
// grows by far less than the file.
TEST_F(Vsftpd, GigabyteStreamsWithBoundedMemory) {
  constexpr std::uint64_t kSize = 1ull << 30;
  const fs::path local = home_.dir.path() / "gig.bin";
  ASSERT_TRUE(test::make_sparse_file(local, kSize));

  const long before = test::peak_rss_kib();
  ASSERT_TRUE(backend::upload(backend_, "/gig.bin", local.string()));
  EXPECT_LT(test::peak_rss_kib() - before, 64 * 1024) << "peak RSS grew during the upload";
  EXPECT_EQ(fs::file_size(root_ / "gig.bin"), kSize);
  EXPECT_EQ(test::marks_of(root_ / "gig.bin", kSize), "first|middle|last|");
  auto listed = backend::list(backend_, "/");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].size, kSize);

  fs::remove(local);
  const fs::path back = home_.dir.path() / "back.bin";
  ASSERT_TRUE(backend::download(backend_, "/gig.bin", back.string()));
  EXPECT_LT(test::peak_rss_kib() - before, 64 * 1024) << "peak RSS grew during the download";
  EXPECT_EQ(fs::file_size(back), kSize);
  EXPECT_EQ(test::marks_of(back, kSize), "first|middle|last|");
}

TEST_F(Vsftpd, DownloadsHandBytesOnBeforeTheEnd) {
  test::check_download_hands_bytes_on_before_the_end(backend_, root_, [&] { server_.hand_over(root_); });
}

TEST_F(Vsftpd, ServerGoneMidFileFailsTheDownload) {
  test::check_failure_mid_file_fails_the_download(backend_, root_, [&] { server_.hand_over(root_); },
                                                  [&] { server_.stop(); });
}

TEST_F(Vsftpd, FullLocalDiskFailsWithTheFtpText) {
  test::check_full_disk_keeps_the_providers_words(backend_, root_, home_.dir.path(),
                                                  [&] { server_.hand_over(root_); }, "FTP I/O");
}

TEST_F(Vsftpd, RangesStartWithRestAndEndEarly) {
  test::check_ranges_read_only_about_the_range(backend_, root_, home_.dir.path(),
                                               [&] { server_.hand_over(root_); });
  EXPECT_EQ(count(server_.commands(), "REST " + std::to_string(40ull << 20)), 2);
  // The transfers ended early left the one control connection usable.
  EXPECT_EQ(count(server_.commands(), "CONNECT"), 1);
}

TEST_F(Vsftpd, StreamedUploadStoresWhileTheBodyArrives) {
  test::check_streamed_upload_overlaps_and_replaces_only_when_whole(backend_, root_,
                                                                    [&] { server_.hand_over(root_); });
}

TEST_F(Vsftpd, OverwriteLeavesOneFileAndNoHiddenTemporary) {
  ASSERT_TRUE(backend::mkdir(backend_, "/d/"));
  ASSERT_TRUE(backend::write_bytes(backend_, "/d/f.txt", "first, longer version"));
  ASSERT_TRUE(backend::write_bytes(backend_, "/d/f.txt", "second"));
  const fs::path local = home_.dir.path() / "third";
  write_file(local, "third");
  ASSERT_TRUE(backend::upload(backend_, "/d/f.txt", local.string()));
  EXPECT_EQ(read_file(root_ / "d" / "f.txt"), "third");
  EXPECT_EQ(on_disk(root_ / "d"), (std::set<std::string>{"f.txt"}));
  for (const auto& c : server_.commands()) {
    if (verb(c) == "STOR") {
      EXPECT_TRUE(c.starts_with("STOR " + (root_ / "d" / ".f.txt.vellora-").string())) << c;
    }
  }
}

TEST_F(Vsftpd, NamesWithSpacesAndUtf8ComeBackAsTheyAre) {
  const std::vector<std::string> names = {"a  b.txt", " lead.txt", "trail.txt ",
                                          "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.txt",
                                          "x -> y.txt"};
  ASSERT_TRUE(backend::mkdir(backend_, "/my folder"));
  for (const auto& n : names) ASSERT_TRUE(backend::write_bytes(backend_, "/my folder/" + n, "is " + n)) << n;
  for (const auto& n : names) EXPECT_EQ(read_file(root_ / "my folder" / n), "is " + n) << n;

  auto listed = backend::list(backend_, "/my folder/");
  ASSERT_TRUE(listed) << listed.error().fmt();
  std::set<std::string> got;
  for (const auto& e : *listed) {
    got.insert(e.name);
    EXPECT_EQ(e.path, "/my folder/" + e.name);
    EXPECT_EQ(backend::read_bytes(backend_, e.path).value_or("?"), "is " + e.name) << e.name;
  }
  EXPECT_EQ(got, std::set<std::string>(names.begin(), names.end()));
  auto root = backend::list(backend_, "");
  ASSERT_TRUE(root);
  EXPECT_EQ(names_of(*root), (std::vector<std::string>{"my folder/"}));
  EXPECT_EQ((*root)[0].perms.value_or("").front(), 'd');
}

TEST_F(Vsftpd, ServerRefusalsCarryTheServersCodeAndText) {
  ASSERT_TRUE(backend::mkdir(backend_, "/dir"));
  expect_refusal(backend::mkdir(backend_, "/dir"), 550);
  ASSERT_TRUE(backend::write_bytes(backend_, "/dir/in.txt", "x"));
  auto full = backend::remove(backend_, "/dir", true);
  expect_refusal(full, 550);
  EXPECT_EQ(full.error().fmt(), "FTP API error (status 550): 550 Remove directory operation failed.");
  EXPECT_TRUE(fs::exists(root_ / "dir" / "in.txt"));

  auto missing = backend::read_bytes(backend_, "/nope.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 550);
  const fs::path local = home_.dir.path() / "kept.txt";
  write_file(local, "precious");
  EXPECT_FALSE(backend::download(backend_, "/nope.txt", local.string()));
  EXPECT_EQ(read_file(local), "precious");
  expect_refusal(backend::remove(backend_, "/nope.txt", false), 550);

  ASSERT_TRUE(backend::remove(backend_, "/dir/in.txt", false));
  ASSERT_TRUE(backend::remove(backend_, "/dir", true));
  EXPECT_FALSE(fs::exists(root_ / "dir"));
}

TEST_F(Vsftpd, ReadCapStopsTheTransfer) {
  ASSERT_TRUE(backend::write_bytes(backend_, "/big.bin", std::string(3'000'000, 'b')));
  auto over = backend::read_bytes(backend_, "/big.bin", 1000);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), backend::size_cap_error(3'000'000, 1000));
  EXPECT_EQ(backend::read_bytes(backend_, "/big.bin", 3'000'000).value().size(), 3'000'000u);
}

TEST_F(Vsftpd, NameWithLineFeedIsRefusedBeforeAnythingIsSent) {
  ASSERT_TRUE(backend::list(backend_, "/"));
  const auto before = server_.commands();
  for (const char* name : {"/a\nDELE x", "/a\rb", "/evil\n"}) {
    auto w = backend::write_bytes(backend_, name, "data");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().fmt(), kLineBreakRefusal);
  }
  auto m = backend::mkdir(backend_, "/new\nfolder");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().fmt(), kLineBreakRefusal);
  const fs::path local = home_.dir.path() / "l.txt";
  write_file(local, "l");
  EXPECT_EQ(backend::upload(backend_, "/up\n", local.string()).error().fmt(), kLineBreakRefusal);
  EXPECT_EQ(backend::list(backend_, "/d\n").error().fmt(), kLineBreakRefusal);
  EXPECT_EQ(server_.commands(), before);
  EXPECT_TRUE(on_disk(root_).empty());
  // The session was dropped: the next operation logs in again.
  ASSERT_TRUE(backend::list(backend_, "/"));
  EXPECT_EQ(count(server_.commands(), "CONNECT"), 2);
}

// The kept control connection died with the server: the operation that
// finds it so connects again and succeeds.
TEST_F(Vsftpd, RestartedServerIsReconnectedWithinTheOperation) {
  ASSERT_TRUE(backend::write_bytes(backend_, "/a.txt", "a"));
  ASSERT_TRUE(server_.restart());
  auto fresh = backend::list(backend_, "/");
  ASSERT_TRUE(fresh) << fresh.error().fmt();
  EXPECT_EQ(names_of(*fresh), (std::vector<std::string>{"a.txt"}));
}

TEST_F(Vsftpd, UploadsThroughClonesRunOneAfterTheOther) {
  constexpr std::size_t kSize = 8'000'000;
  const fs::path a = home_.dir.path() / "a.bin";
  const fs::path b = home_.dir.path() / "b.bin";
  write_file(a, std::string(kSize, 'a'));
  write_file(b, std::string(kSize, 'b'));
  Backend clone_a = backend::clone_backend(backend_);
  Backend clone_b = backend::clone_backend(backend_);
  Result<void> ra, rb;
  std::thread ta([&] { ra = backend::upload(clone_a, "/a.bin", a.string()); });
  std::thread tb([&] { rb = backend::upload(clone_b, "/b.bin", b.string()); });
  ta.join();
  tb.join();
  ASSERT_TRUE(ra) << ra.error().fmt();
  ASSERT_TRUE(rb) << rb.error().fmt();
  EXPECT_EQ(read_file(root_ / "a.bin"), std::string(kSize, 'a'));
  EXPECT_EQ(read_file(root_ / "b.bin"), std::string(kSize, 'b'));

  // One control connection, and each upload's exchange whole before the
  // other's begins: PASV, STOR, RNFR, RNTO.
  auto commands = server_.commands();
  EXPECT_EQ(count(commands, "CONNECT"), 1);
  std::vector<std::string> verbs;
  for (const auto& c : commands)
    if (c != "CONNECT" && verb(c) != "USER" && verb(c) != "CWD" && verb(c) != "TYPE") verbs.push_back(verb(c));
  EXPECT_EQ(verbs, (std::vector<std::string>{"PASV", "STOR", "RNFR", "RNTO", "PASV", "STOR", "RNFR", "RNTO"}));
}

// ---- pyftpdlib with scripted faults ----------------------------------------

class Pyftpd : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = home_.dir.path() / "served";
    fs::create_directories(root_);
  }

  // Starts the server with the fault and builds a connection to it.
  void serve(const std::string& fault, const std::string& password = kPassword) {
    auto port = server_.start(root_, kUser, kPassword, fault);
    ASSERT_TRUE(port) << port.error();
    Connection c;
    c.id = "ftp";
    c.name = "ftp";
    c.type = ConnType::Ftp;
    c.endpoint = " 127.0.0.1:" + std::to_string(*port) + " ";
    c.access_key = kUser;
    c.bucket = "/";
    backend_ = backend::build_backend(c, password);
  }

  std::vector<std::string> commands() const { return server_.commands(); }

  test::IsolatedHome home_;
  fs::path root_;
  test::PyftpdPeer server_;
  Backend backend_;
};

// Faults that the client must take in its stride: each one lists, writes and
// reads back.
TEST_F(Pyftpd, TolerableServerQuirks) {
  struct Case {
    const char* fault;
    const char* must_see;      // a command the exchange must contain
    const char* must_not_see;  // one it must not
  } cases[] = {
      {"", "PASS", nullptr},
      {"greeting", "USER alice", nullptr},
      {"user230", "USER alice", "PASS"},
      {"typei", "TYPE I", nullptr},
      {"pasv", "PASV", nullptr},
      {"stor226", "RNTO /f.txt", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    serve(c.fault);
    ASSERT_TRUE(backend::write_bytes(backend_, "/f.txt", "hello")) << c.fault;
    auto listed = backend::list(backend_, "/");
    ASSERT_TRUE(listed) << listed.error().fmt();
    EXPECT_EQ(names_of(*listed), (std::vector<std::string>{"f.txt"}));
    EXPECT_EQ(backend::read_bytes(backend_, "/f.txt").value_or("?"), "hello");
    auto seen = commands();
    EXPECT_EQ(count(seen, "CONNECT"), 1);
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](auto& s) { return s.starts_with(c.must_see); }));
    if (c.must_not_see) {
      EXPECT_FALSE(std::any_of(seen.begin(), seen.end(), [&](auto& s) { return s.starts_with(c.must_not_see); }));
    }
    server_.stop();
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
}

// A download into a folder shows under its name only once whole: while the
// server holds the rest back, the bytes so far lie in a hidden file and the
// name is free. A file put under that name meanwhile is left as it is, and
// the download takes the next number.
TEST_F(Pyftpd, NewFileTakesItsNameOnlyWhenWholeAndPassesOverATakenOne) {
  serve("retrhold");
  std::string content(300 * 1024, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  write_file(root_ / "report.pdf", content);
  const fs::path downloads = home_.dir.path() / "Downloads";
  fs::create_directories(downloads);

  std::optional<std::expected<std::string, backend::NewFileFailure>> saved;
  std::thread download([&] {
    saved = backend::download_new_file(backend_, "/report.pdf", downloads.string(), "report.pdf", true);
  });
  // The release comes in every outcome, so the download always ends.
  struct Release {
    fs::path flag;
    std::thread& t;
    ~Release() {
      write_file(flag, "");
      if (t.joinable()) t.join();
    }
  } release{root_ / ".release", download};

  auto partial = [&]() -> std::optional<fs::path> {
    for (const auto& e : fs::directory_iterator(downloads))
      if (e.path().filename().string().starts_with(".") && e.is_regular_file() && fs::file_size(e.path()) > 0)
        return e.path();
    return std::nullopt;
  };
  for (int i = 0; i < 3000 && !partial(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(partial()) << "no bytes arrived";
  EXPECT_LT(fs::file_size(*partial()), content.size());
  EXPECT_FALSE(fs::exists(downloads / "report.pdf"));

  write_file(downloads / "report.pdf", "mine");
  write_file(release.flag, "");
  download.join();
  ASSERT_TRUE(saved && *saved) << (saved ? saved->error().sentence : "no answer");
  EXPECT_EQ(**saved, (downloads / "report 2.pdf").string());
  EXPECT_EQ(read_file(downloads / "report 2.pdf"), content);
  EXPECT_EQ(read_file(downloads / "report.pdf"), "mine");
  EXPECT_EQ(on_disk(downloads), (std::set<std::string>{"report.pdf", "report 2.pdf"}));

  // Without numbering a taken name fails, and the hidden file goes too.
  auto refused = backend::download_new_file(backend_, "/report.pdf", downloads.string(), "report.pdf", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().err, EEXIST);
  EXPECT_EQ(refused.error().path, (downloads / "report.pdf").string());
  EXPECT_EQ(on_disk(downloads), (std::set<std::string>{"report.pdf", "report 2.pdf"}));
}

TEST_F(Pyftpd, RefusedListingsCarryTheirCode) {
  for (auto [fault, code] : {std::pair{"list450", 450}, {"list226", 226}}) {
    serve(fault);
    auto listed = backend::list(backend_, "/");
    ASSERT_FALSE(listed) << fault;
    EXPECT_EQ(listed.error().form, Error::Form::Api);
    EXPECT_EQ(listed.error().status, code);
    server_.stop();
  }
}

TEST_F(Pyftpd, WrongPasswordIsAnAuthenticationRefusal) {
  serve("", "wrong");
  auto listed = backend::list(backend_, "/");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().status, 530);
  EXPECT_EQ(listed.error().kind, Error::Kind::Auth);
  EXPECT_EQ(listed.error().fmt(), "FTP API error (status 530): 530 Authentication failed.");
}

TEST_F(Pyftpd, MissingFileIsNotFound) {
  serve("");
  auto missing = backend::read_bytes(backend_, "/absent.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 550);
  EXPECT_EQ(missing.error().kind, Error::Kind::NotFound);
}

// A server that will not rename over an existing file: the old file moves
// aside, the new one takes its name, the aside copy goes.
TEST_F(Pyftpd, RefusedRenameOverATargetMovesTheTargetAside) {
  serve("rnto");
  write_file(root_ / "f.txt", "old");
  ASSERT_TRUE(backend::write_bytes(backend_, "/f.txt", "new"));
  EXPECT_EQ(read_file(root_ / "f.txt"), "new");
  EXPECT_EQ(on_disk(root_), (std::set<std::string>{"f.txt"}));

  std::vector<std::string> renames;
  for (const auto& c : commands())
    if (verb(c) == "RNFR" || verb(c) == "RNTO" || verb(c) == "DELE") renames.push_back(c);
  ASSERT_EQ(renames.size(), 7u);
  const std::string temp = renames[0].substr(5);
  const std::string aside = renames[3].substr(5);
  EXPECT_TRUE(temp.starts_with("/.f.txt.vellora-")) << temp;
  EXPECT_TRUE(aside.starts_with("/.f.txt.vellora-")) << aside;
  EXPECT_NE(temp, aside);
  EXPECT_EQ(renames, (std::vector<std::string>{"RNFR " + temp, "RNTO /f.txt", "RNFR /f.txt", "RNTO " + aside,
                                               "RNFR " + temp, "RNTO /f.txt", "DELE " + aside}));
}

// When the final rename is refused too, the old file is back in place and
// nothing hidden stays behind; the refusal is reported.
TEST_F(Pyftpd, RefusedFinalRenameKeepsTheOldFile) {
  serve("rntostored");
  write_file(root_ / "f.txt", "old");
  auto w = backend::write_bytes(backend_, "/f.txt", "new");
  expect_refusal(w, 553);
  EXPECT_EQ(w.error().text, "553 Renaming refused.");
  EXPECT_EQ(read_file(root_ / "f.txt"), "old");
  EXPECT_EQ(on_disk(root_), (std::set<std::string>{"f.txt"}));
  // Without a target in the way the same refusal stands, and nothing stays.
  expect_refusal(backend::write_bytes(backend_, "/g.txt", "new"), 553);
  EXPECT_EQ(on_disk(root_), (std::set<std::string>{"f.txt"}));
}

TEST_F(Pyftpd, FailedStoreRemovesTheTemporaryFile) {
  for (auto [fault, code] : {std::pair{"stor553", 553}, {"stor552", 552}}) {
    SCOPED_TRACE(fault);
    serve(fault);
    const fs::path local = home_.dir.path() / "up.bin";
    write_file(local, std::string(100000, 'u'));
    expect_refusal(backend::upload(backend_, "/up.bin", local.string()), code);
    EXPECT_TRUE(on_disk(root_).empty());
    auto seen = commands();
    auto stor = std::find_if(seen.begin(), seen.end(), [](auto& s) { return verb(s) == "STOR"; });
    ASSERT_NE(stor, seen.end());
    const std::string temp = stor->substr(5);
    EXPECT_TRUE(temp.starts_with("/.up.bin.vellora-")) << temp;
    EXPECT_EQ(seen.back(), "DELE " + temp);
    // The clean-up ran on a connection of its own: the failure dropped the first.
    EXPECT_EQ(count(seen, "CONNECT"), 2);
    server_.stop();
  }
}

TEST_F(Pyftpd, MissingLocalFileSendsNothing) {
  serve("");
  ASSERT_TRUE(backend::list(backend_, "/"));
  const auto before = commands();
  const std::string missing = (home_.dir.path() / "missing.bin").string();
  auto r = backend::upload(backend_, "/m.bin", missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().form, Error::Form::Other);
  EXPECT_TRUE(r.error().text.starts_with(missing + ": ")) << r.error().text;
  EXPECT_EQ(commands(), before);
}

// pyftpdlib streams from a file it reads in pieces, and takes REST too.
TEST_F(Pyftpd, StreamedTransfers) {
  serve("");
  const auto nothing = [] {};
  test::check_download_hands_bytes_on_before_the_end(backend_, root_, nothing);
  test::check_ranges_read_only_about_the_range(backend_, root_, home_.dir.path(), nothing);
  test::check_streamed_upload_overlaps_and_replaces_only_when_whole(backend_, root_, nothing);
}

// The server closes a session idle for a second, saying 421 first. Every
// operation that meets such a session connects again and is carried out.
TEST_F(Pyftpd, EveryOperationReconnectsOnceAfterTheServerClosedAnIdleSession) {
  serve("idle");
  const fs::path local = home_.dir.path() / "local.txt";
  const fs::path fetched = home_.dir.path() / "fetched.txt";
  write_file(local, "uploaded");
  write_file(root_ / "old.txt", "old");
  struct Case {
    const char* name;
    std::function<Result<void>()> run;
  } cases[] = {
      {"list", [&] { return outcome(backend::list(backend_, "/")); }},
      {"write", [&] { return backend::write_bytes(backend_, "/w.txt", "written"); }},
      {"read", [&] { return outcome(backend::read_bytes(backend_, "/w.txt")); }},
      {"upload", [&] { return backend::upload(backend_, "/u.txt", local.string()); }},
      {"download", [&] { return backend::download(backend_, "/u.txt", fetched.string()); }},
      {"mkdir", [&] { return backend::mkdir(backend_, "/dir"); }},
      {"delete", [&] { return backend::remove(backend_, "/old.txt", false); }},
  };
  ASSERT_TRUE(backend::list(backend_, "/"));
  long closed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Waits for the server to give the kept session up.
    ++closed;
    for (int i = 0; i < 6000 && count(commands(), "TIMEOUT") < closed; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(count(commands(), "TIMEOUT"), closed);
    auto r = c.run();
    ASSERT_TRUE(r) << r.error().fmt();
  }
  EXPECT_EQ(read_file(root_ / "w.txt"), "written");
  EXPECT_EQ(read_file(fetched), "uploaded");
  EXPECT_TRUE(fs::is_directory(root_ / "dir"));
  EXPECT_FALSE(fs::exists(root_ / "old.txt"));
  EXPECT_EQ(count(commands(), "CONNECT"), closed + 1);
}

// A listing without end and a reply without end are cut off at their bounds
// with a clear error; the files on the server are untouched and the next
// operation works on a new connection.
TEST_F(Pyftpd, BoundlessAnswersEndWithAClearError) {
  struct Case {
    const char* fault;
    const char* text;
  } cases[] = {
      {"hugelist", "FTP: the listing has more than 1000000 entries; stopped"},
      {"endlessreply", "FTP: the server's reply is longer than 1 MiB; stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    write_file(root_ / "kept.txt", "kept");
    serve(c.fault);
    auto listed = backend::list(backend_, "/");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().fmt(), c.text);
    EXPECT_EQ(read_file(root_ / "kept.txt"), "kept");
    server_.stop();
  }
}

// The connection breaks at the very last step of an overwrite, the removal
// of the old copy moved aside: the new content is in place, so the write
// succeeded; the old copy stays behind (and is logged).
TEST_F(Pyftpd, BrokenConnectionAtTheLastDeleteStillReportsTheWrite) {
  serve("dropaside");
  write_file(root_ / "f.txt", "old");
  auto w = backend::write_bytes(backend_, "/f.txt", "new");
  ASSERT_TRUE(w) << w.error().fmt();
  EXPECT_EQ(read_file(root_ / "f.txt"), "new");
  auto names = on_disk(root_);
  ASSERT_EQ(names.size(), 2u);
  names.erase("f.txt");
  const std::string leftover = *names.begin();
  EXPECT_TRUE(leftover.starts_with(".f.txt.vellora-")) << leftover;
  EXPECT_EQ(read_file(root_ / leftover), "old");
  // The broken session is not kept: the next operation connects anew.
  ASSERT_TRUE(backend::list(backend_, "/"));
  EXPECT_EQ(count(commands(), "CONNECT"), 2);
}

}  // namespace
}  // namespace vellora
