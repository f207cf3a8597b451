// Drives shown in their folders: the application's mount of a real peer
// (apache2 mod_dav, moto's S3, OpenSSH's SFTP), served by the vellora-files
// program, and used by the everyday tools through the folder the registry
// names. Changes behind the drive go to the peer through a storage client
// of their own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/fileprovider_domains.h"
#include "platform/stale_mount.h"
#include "src/appgroup/folder.h"
#include "src/mount/davfs.h"
#include "src/mount/mount.h"
#include "src/storage/backend.h"
#include "support/apache_peer.h"
#include "support/child_process.h"
#include "support/moto_peer.h"
#include "support/sanitizer.h"
#include "support/sshd_peer.h"
#include "support/files_drive.h"
#include "support/fuse_check.h"
#include "support/request_log_env.h"
#include "support/temp_env.h"

namespace vellora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What reaches the drives' servers, which run in this program.
::testing::Environment* const request_log = ::testing::AddGlobalTestEnvironment(new RequestLog);

// One open moto server for the S3 cases, started by the first of them (the
// other peers' cases never wait for it); stopped at the program's end.
std::expected<const MotoPeer*, std::string> moto_server() {
  static MotoPeer moto;
  static std::optional<std::expected<std::string, std::string>> started;
  // The free port it picks may be taken by another program before moto binds it.
  for (int tries = 0; tries < 3 && (!started || !*started); ++tries) started = moto.start(false);
  if (!*started) return std::unexpected(started->error());
  return &moto;
}

enum class Peer { webdav, s3, sftp };

std::string peer_name(const ::testing::TestParamInfo<Peer>& info) {
  switch (info.param) {
    case Peer::webdav: return "WebDav";
    case Peer::s3: return "S3";
    case Peer::sftp: return "Sftp";
  }
  return "x";
}

bool is_dead_mount(const fs::path& folder) {
  struct stat st {};
  return ::stat(folder.c_str(), &st) != 0 && errno == ENOTCONN;
}

struct Shell {
  int code;
  std::string out;
};

// Runs a bash script in `dir` with T naming a scratch folder outside the drive.
Shell run(const std::string& script, const fs::path& dir, const fs::path& scratch) {
  const fs::path out = scratch / "out.txt";
  ChildProcess p;
  auto spawned = p.spawn({"bash", "-c", "umask 022; set -e; " + script},
                         {.env = {"T=" + scratch.string(), "LC_ALL=C.UTF-8"}, .dir = dir, .log = out});
  if (!spawned) return {-1, spawned.error()};
  int code = p.wait_exit(600s).value_or(-1);
  std::string text = read_file(out);
  fs::remove(out);
  return {code, text};
}

std::optional<long> peak_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return std::nullopt;
}

class FuseDrive : public ::testing::TestWithParam<Peer> {
 protected:
  void SetUp() override {
    std::string why;
    if (!fuse_usable(&why)) GTEST_SKIP() << "FUSE is missing on this machine: " << why;
    connection.name = "Team Files";
    switch (GetParam()) {
      case Peer::webdav: {
        fs::create_directories(served);
        auto url = apache.start(served, "alice", "s3cret");
        ASSERT_TRUE(url) << url.error();
        connection.id = "dav-fuse";
        connection.type = ConnType::Webdav;
        connection.endpoint = *url;
        connection.access_key = "alice";
        secret = "s3cret";
        break;
      }
      case Peer::s3: {
        auto server = moto_server();
        ASSERT_TRUE(server) << server.error();
        const MotoPeer& m = **server;
        const std::string bucket = "vellora-fuse-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(++buckets_);
        connection.id = "s3-fuse";
        connection.type = ConnType::S3;
        connection.endpoint = m.endpoint();
        connection.region = "us-east-1";
        connection.access_key = m.access_key();
        connection.bucket = "/" + bucket;
        secret = m.secret_key();
        auto made = m.create_bucket(bucket);
        ASSERT_TRUE(made) << made.error();
        break;
      }
      case Peer::sftp: {
        fs::create_directories(served);
        auto started = sshd.start();
        ASSERT_TRUE(started) << started.error();
        auto key = make_key(home.dir.path() / "keys", "id_ed25519", "ed25519");
        ASSERT_TRUE(key) << key.error();
        ASSERT_TRUE(sshd.authorize(key->pub));
        sshd.hand_over(served);
        connection.id = "sftp-fuse";
        connection.type = ConnType::Sftp;
        connection.endpoint = "127.0.0.1";
        connection.fields["port"] = std::to_string(sshd.port());
        connection.fields["key"] = key->key.string();
        connection.access_key = sshd.user();
        connection.bucket = served.string();
        break;
      }
    }
    behind.emplace(backend::build_backend(connection, secret));
    ASSERT_TRUE(backend::mkdir(*behind, "/Docs"));
    ASSERT_TRUE(backend::write_bytes(*behind, "/hello.txt", "hello from the peer"));
    ASSERT_TRUE(backend::write_bytes(*behind, "/Docs/taken.txt", "taken"));

    mount_drive();
    start_files();
  }

  void TearDown() override { drive.stop(); }

  void mount_drive() { drive.mount(connection, secret); }
  void start_files() { drive.start(VELLORA_FILES_BIN, home.dir.path() / "files.log"); }

  Shell sh(const std::string& script) { return run(script, folder, scratch.path()); }

  std::optional<std::string> read_behind(const std::string& path) {
    auto r = backend::read_bytes(*behind, path);
    if (!r) return std::nullopt;
    return *r;
  }

  IsolatedHome home;
  ApachePeer apache;
  SshdPeer sshd;
  const fs::path served = home.dir.path() / "served";
  TempDir scratch;
  Connection connection;
  std::string secret;
  std::optional<Backend> behind;
  FilesDrive drive;
  fs::path& folder = drive.folder;
  std::unique_ptr<ChildProcess>& files = drive.files;
  static inline int buckets_ = 0;
};

TEST_P(FuseDrive, EverydayToolsWorkInTheFolder) {
  struct Step {
    const char* what;
    std::string script;
  } steps[] = {
      {"ls -la", "ls -la | grep -q ' hello.txt$'; ls -la Docs | grep -q ' taken.txt$'"},
      {"stat", "test \"$(stat -c '%s %F' hello.txt)\" = '19 regular file'; "
               "test \"$(stat -c %F Docs)\" = directory"},
      {"cat", "test \"$(cat hello.txt)\" = 'hello from the peer'"},
      {"cp 64 MiB in and out", "head -c 67108864 /dev/urandom > \"$T/big\"; cp \"$T/big\" big.bin; "
                               "cp big.bin \"$T/back\"; "
                               "test \"$(sha256sum < \"$T/big\")\" = \"$(sha256sum < \"$T/back\")\""},
      {"mkdir -p", "mkdir -p a/b/c; test -d a/b/c"},
      {"mv within a folder", "echo one > a/one.txt; mv a/one.txt a/uno.txt; test ! -e a/one.txt; "
                             "test \"$(cat a/uno.txt)\" = one"},
      {"mv across folders", "mv a/uno.txt a/b/c/; test \"$(cat a/b/c/uno.txt)\" = one; test ! -e a/uno.txt"},
      {"mv over a file", "echo two > a/two.txt; mv a/two.txt a/b/c/uno.txt; "
                         "test \"$(cat a/b/c/uno.txt)\" = two; test ! -e a/two.txt"},
      {"rmdir of a non-empty folder", "if rmdir a/b 2> \"$T/err\"; then exit 1; fi; "
                                      "grep -q 'Directory not empty' \"$T/err\"; test -d a/b"},
      {"rm", "rm a/b/c/uno.txt; test ! -e a/b/c/uno.txt; rmdir a/b/c"},
      // The folder is empty at the origin until its file is sent.
      {"rmdir of a folder holding a file not yet sent",
       "mkdir d; printf x > d/f; if rmdir d 2> \"$T/err\"; then exit 1; fi; "
       "grep -q 'Directory not empty' \"$T/err\"; test \"$(cat d/f)\" = x"},
      // Files sent once and changed again: their next uploads come due while
      // rm -r removes them, and must never make them again at the origin.
      {"rm -r of a fresh tree", "mkdir -p fresh/a/b; for i in $(seq 40); do echo $i > fresh/a/b/f$i; "
                                "echo $i > fresh/a/g$i; done; sync fresh/a/b/f40 fresh/a/g40; "
                                "for i in $(seq 40); do echo more >> fresh/a/b/f$i; echo more >> fresh/a/g$i; done; "
                                "rm -r fresh; test ! -e fresh"},
      // touch of a file that exists opens it for writing: its bytes stay.
      {"touch", "touch empty.txt; test -f empty.txt; test \"$(stat -c %s empty.txt)\" = 0; "
                "touch hello.txt; test \"$(cat hello.txt)\" = 'hello from the peer'"},
      {"append", "echo first > log.txt; echo second >> log.txt; "
                 "test \"$(cat log.txt)\" = \"$(printf 'first\\nsecond')\""},
      {"editor save", "printf v1 > doc.txt; printf v2 > .doc.txt.swp; mv .doc.txt.swp doc.txt; "
                      "test \"$(cat doc.txt)\" = v2"},
      {"editor saves one after another (temp, fsync, rename)",
       "cat > \"$T/save.py\" <<'EOF'\n"
       "import os\n"
       "for i in range(10):\n"
       "    with open('.saved.txt.swp', 'w') as f:\n"
       "        f.write('version %d' % i)\n"
       "        f.flush()\n"
       "        os.fsync(f.fileno())\n"
       "    os.rename('.saved.txt.swp', 'saved.txt')\n"
       "EOF\n"
       "python3 \"$T/save.py\"; test \"$(cat saved.txt)\" = 'version 9'; test ! -e .saved.txt.swp"},
      {"rsync -a in and out", "rm -rf \"$T/tree\" \"$T/tree-back\"; mkdir -p \"$T/tree/sub\"; "
                              "echo x > \"$T/tree/x.txt\"; echo y > \"$T/tree/sub/y.txt\"; "
                              "rsync -a \"$T/tree/\" tree/; rsync -a tree/ \"$T/tree-back/\"; "
                              "diff -r \"$T/tree\" \"$T/tree-back\""},
      {"tar x", "tar -C \"$T/tree\" -cf \"$T/t.tar\" .; mkdir untar; tar -C untar -xf \"$T/t.tar\"; "
                "diff -r \"$T/tree\" untar"},
      {"find", "test \"$(find tree -type f | sort | tr '\\n' ' ')\" = 'tree/sub/y.txt tree/x.txt '"},
      {"cp -a, rsync -a and cp -p keep times and take modes",
       "rm -rf \"$T/p\"; mkdir -p \"$T/p\"; echo x > \"$T/p/run.sh\"; chmod 755 \"$T/p/run.sh\"; "
       "touch -d 2001-02-03T04:05:06 \"$T/p/run.sh\"; want=$(stat -c %Y \"$T/p/run.sh\"); "
       "cp -a \"$T/p\" pa; test \"$(stat -c %Y pa/run.sh)\" = \"$want\"; "
       "rsync -a \"$T/p/\" pr/; test \"$(stat -c %Y pr/run.sh)\" = \"$want\"; "
       "cp -p \"$T/p/run.sh\" cpp.sh; test \"$(stat -c %Y cpp.sh)\" = \"$want\"; "
       "touch -d 2002-01-01 cpp.sh; test \"$(stat -c %Y cpp.sh)\" = \"$(date -d 2002-01-01 +%s)\""},
      {"names past 255 bytes", "n=$(printf 'x%.0s' $(seq 256)); if touch \"$n\" 2> \"$T/err\"; then exit 1; fi; "
                               "grep -q 'File name too long' \"$T/err\"; touch \"${n:1}\"; rm \"${n:1}\""},
      {"names", "for n in 'with space.txt' $'\\xc3\\xa9-nfc.txt' $'e\\xcc\\x81-nfd.txt' $'\\xf0\\x9f\\x98\\x80.txt'; "
                "do echo \"$n\" > \"$n\"; test \"$(cat \"$n\")\" = \"$n\"; ls | grep -qxF \"$n\"; done"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    auto r = sh(step.script);
    ASSERT_EQ(r.code, 0) << r.out << files->log_tail();
  }

  // What the tools did reaches the origin (uploads follow close() in the background).
  const std::string big = read_file(scratch.path() / "big");
  auto lands = [&](const std::string& path, const std::optional<std::string>& want) {
    return until([&] { return read_behind(path) == want; });
  };
  EXPECT_TRUE(lands("/big.bin", big));
  EXPECT_TRUE(lands("/a/b/c/uno.txt", std::nullopt));
  EXPECT_TRUE(lands("/d/f", "x"));
  EXPECT_TRUE(lands("/fresh/a/b/f40", std::nullopt));
  EXPECT_TRUE(lands("/fresh/a/g1", std::nullopt));
  EXPECT_TRUE(lands("/empty.txt", ""));
  EXPECT_TRUE(lands("/hello.txt", "hello from the peer"));
  EXPECT_TRUE(lands("/log.txt", "first\nsecond\n"));
  EXPECT_TRUE(lands("/doc.txt", "v2"));
  EXPECT_TRUE(lands("/saved.txt", "version 9"));
  EXPECT_TRUE(lands("/.saved.txt.swp", std::nullopt));
  EXPECT_TRUE(lands("/.doc.txt.swp", std::nullopt));
  EXPECT_TRUE(lands("/untar/sub/y.txt", "y\n"));
  EXPECT_TRUE(lands("/with space.txt", "with space.txt\n"));
  EXPECT_TRUE(lands("/\xf0\x9f\x98\x80.txt", "\xf0\x9f\x98\x80.txt\n"));
}

// An editor's save: what leaves the extension for the drive's server is the
// temporary file's upload and one MOVE that replaces the saved file; its
// bytes are not sent again and nothing is deleted. (The server does the
// MOVE on the provider by copy and removal.)
TEST_P(FuseDrive, AnEditorsSaveSendsItsBytesOnce) {
  ASSERT_EQ(sh("test \"$(cat hello.txt)\" = 'hello from the peer'").code, 0);
  const auto mark = RequestLog::size();
  auto r = sh("cat > \"$T/save.py\" <<'EOF'\n"
              "import os\n"
              "with open('.hello.txt.swp', 'w') as f:\n"
              "    f.write('saved by an editor')\n"
              "    f.flush()\n"
              "    os.fsync(f.fileno())\n"
              "os.rename('.hello.txt.swp', 'hello.txt')\n"
              "EOF\n"
              "python3 \"$T/save.py\"; test \"$(cat hello.txt)\" = 'saved by an editor'");
  ASSERT_EQ(r.code, 0) << r.out << files->log_tail();
  ASSERT_TRUE(until([&] { return read_behind("/hello.txt") == "saved by an editor"; }));
  // The server logs the MOVE as it answers, once the provider holds its result.
  std::vector<std::string> sent;
  auto count = [&](const std::string& method) {
    return std::ranges::count_if(sent, [&](const std::string& line) { return line.starts_with(method + " "); });
  };
  EXPECT_TRUE(until([&] {
    sent = RequestLog::requests_since(mark);
    return count("MOVE") > 0;
  }));
  std::string shown;
  for (const auto& line : sent) shown += line + "\n";
  EXPECT_EQ(count("PUT"), 1) << shown;
  EXPECT_EQ(count("MOVE"), 1) << shown;
  EXPECT_EQ(count("DELETE"), 0) << shown;
  EXPECT_EQ(read_behind("/.hello.txt.swp"), std::nullopt);
}

TEST_P(FuseDrive, AChangeAtTheOriginShowsAfterTheSignal) {
  ASSERT_EQ(sh("test \"$(stat -c %s hello.txt)\" = 19").code, 0);
  ASSERT_TRUE(backend::write_bytes(*behind, "/hello.txt", "hello, changed at the origin"));
  ASSERT_TRUE(backend::write_bytes(*behind, "/Docs/new.txt", "new"));
  for (const auto& state : davfs::live_states()) davfs::drop_listings(*state);
  mount::signal_changed(connection.id);
  EXPECT_TRUE(until([&] {
    struct stat st {};
    return ::stat((folder / "hello.txt").c_str(), &st) == 0 && st.st_size == 28;
  })) << files->log_tail();
  EXPECT_EQ(read_file(folder / "hello.txt"), "hello, changed at the origin");
  EXPECT_EQ(read_file(folder / "Docs" / "new.txt"), "new");
}

// A new file still open (so not sent) while another client adds a file to
// its folder and the change pass reaches the drive: it stays, and an append
// by name goes to it, never to a second file of its name.
TEST_P(FuseDrive, ANewFileStaysWhenAnotherClientAddsToItsFolder) {
  ASSERT_EQ(sh("ls Docs | grep -qx taken.txt").code, 0);
  const fs::path file = folder / "Docs" / "new.txt";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "one\n", 4), 4);
  ASSERT_TRUE(backend::write_bytes(*behind, "/Docs/other.txt", "made elsewhere"));
  for (const auto& state : davfs::live_states()) davfs::drop_listings(*state);
  mount::signal_changed(connection.id);
  EXPECT_TRUE(until([&] { return fs::exists(folder / "Docs" / "other.txt"); })) << files->log_tail();
  auto r = sh("ls Docs | grep -qx new.txt; test \"$(stat -c %s Docs/new.txt)\" = 4; echo two >> Docs/new.txt");
  EXPECT_EQ(r.code, 0) << r.out << files->log_tail();
  ASSERT_EQ(::close(fd), 0);
  EXPECT_TRUE(until([&] { return read_behind("/Docs/new.txt") == "one\ntwo\n"; })) << files->log_tail();
  auto listed = backend::list(*behind, "/Docs");
  ASSERT_TRUE(listed);
  EXPECT_EQ(std::count_if(listed->begin(), listed->end(), [](const Entry& e) { return e.name == "new.txt"; }), 1);
  EXPECT_EQ(read_file(file), "one\ntwo\n");
}

INSTANTIATE_TEST_SUITE_P(Peers, FuseDrive, ::testing::Values(Peer::webdav, Peer::s3, Peer::sftp),
                         peer_name);

// The program's and the folder's lives, over one WebDAV drive.
class FuseDriveLife : public FuseDrive {};

TEST_P(FuseDriveLife, SurvivesStopsKillsAndDeadOrigins) {
  // Unmounted with a file open: the folder is let go, nothing hangs.
  {
    int fd = ::open((folder / "hello.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    mount::unmount(connection.id);
    EXPECT_TRUE(until([&] { return !is_mounted(folder); })) << files->log_tail();
    // The registry could not take the mounted folder away; the program does.
    EXPECT_TRUE(until([&] { return !fs::exists(folder); }));
    char buf[8];
    (void)::pread(fd, buf, sizeof buf, 0);  // an answer, whichever, not a hang
    ::close(fd);
  }

  // Killed: the folder is left dead; the next start clears it and mounts again.
  mount_drive();
  ASSERT_TRUE(until([&] { return is_mounted(folder); })) << files->log_tail();
  ASSERT_TRUE(files->signal(SIGKILL));
  files->wait_exit(60s);
  // Once the kernel's remembered attributes run out, the folder answers
  // "Transport endpoint is not connected".
  ASSERT_TRUE(until([&] { return is_dead_mount(folder); }));
  start_files();
  auto r = sh("test \"$(cat hello.txt)\" = 'hello from the peer'");
  EXPECT_EQ(r.code, 0) << r.out << files->log_tail();

  // A 1 GiB file in and out, with the host's memory bounded.
  r = sh("head -c 1073741824 /dev/urandom > \"$T/huge\"; cp \"$T/huge\" huge.bin; cp huge.bin \"$T/huge-back\"; "
         "cmp \"$T/huge\" \"$T/huge-back\"; rm \"$T/huge\" \"$T/huge-back\"");
  EXPECT_EQ(r.code, 0) << r.out << files->log_tail();
  auto peak = peak_rss_kib(files->pid());
  ASSERT_TRUE(peak);
  RecordProperty("vellora_files_peak_rss_kib", std::to_string(*peak));
  // A sanitizer's quarantine and shadow memory make the bound meaningless.
  if (!test::kMemorySanitized) {
    EXPECT_LT(*peak, 256 * 1024) << "peak RSS of vellora-files: " << *peak << " KiB";
  }

  // The origin stops answering: an error, not a hang.
  ASSERT_EQ(sh("ls > /dev/null").code, 0);
  apache.stop();
  r = sh("cat Docs/taken.txt 2> \"$T/err\" && exit 1; cat \"$T/err\"");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("Input/output error"), std::string::npos) << r.out;
}

// The host killed just after programs closed their files, before their
// uploads and before the extension saved the identifiers of the folders
// just made: every closed file reaches the origin after the restart, found
// by its place, and a file a program still had open is kept aside for the
// user, never sent over the origin's whole file.
TEST_P(FuseDriveLife, AKilledHostLosesNothingClosedAndSendsNothingTorn) {
  auto r = sh("mkdir -p k/l; for i in $(seq 1 40); do echo $i > k/l/f$i.txt; done");
  ASSERT_EQ(r.code, 0) << r.out;
  ChildProcess writer;
  // One descriptor, never closed: a close of a duplicate (a shell's `echo >&3`)
  // is a close of the file, after which its contents are sent.
  ASSERT_TRUE(writer.spawn({"/usr/bin/python3", "-c",
                            "import os, sys, time\n"
                            "fd = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND)\n"
                            "os.write(fd, b'partial\\n')\n"
                            "time.sleep(600)\n",
                            (folder / "hello.txt").string()},
                           {.log = scratch.path() / "writer.log"}));
  ASSERT_TRUE(until([&] {
    struct stat st {};
    return ::stat((folder / "hello.txt").c_str(), &st) == 0 && st.st_size == 27;
  }));
  ASSERT_TRUE(files->signal(SIGKILL));
  files->wait_exit(60s);
  writer.stop();
  ASSERT_TRUE(until([&] { return is_dead_mount(folder) || !is_mounted(folder); }));
  start_files();
  auto landed = [&](int i) { return read_behind("/k/l/f" + std::to_string(i) + ".txt") == std::to_string(i) + "\n"; };
  EXPECT_TRUE(until([&] {
    for (int i = 1; i <= 40; ++i)
      if (!landed(i)) return false;
    return true;
  })) << files->log_tail();
  for (int i = 1; i <= 40; ++i) EXPECT_TRUE(landed(i)) << "f" << i << ".txt";
  r = sh("test \"$(cat k/l/f7.txt)\" = 7");
  EXPECT_EQ(r.code, 0) << r.out << files->log_tail();
  EXPECT_EQ(read_behind("/hello.txt"), "hello from the peer") << files->log_tail();
  EXPECT_EQ(read_file(home.dir.path() / "Vellora Recovered Files" / "Team Files" / "hello.txt"),
            "hello from the peerpartial\n");
}

INSTANTIATE_TEST_SUITE_P(WebDav, FuseDriveLife, ::testing::Values(Peer::webdav), peer_name);

// Apache serving a small file system of its own, which a large file fills:
// it answers 507, as a full provider does.
class FuseDriveFull : public FuseDrive {
 protected:
  void SetUp() override {
    fs::create_directories(served);
    if (::mount("vellora-full", served.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0)
      GTEST_SKIP() << "a small file system cannot be mounted here: " << std::strerror(errno);
    small_fs = true;
    FuseDrive::SetUp();
  }
  void TearDown() override {
    FuseDrive::TearDown();
    apache.stop();
    if (small_fs) ::umount2(served.c_str(), MNT_DETACH);
  }
  bool small_fs = false;
};

// The origin's 507 reaches the program through the drive server, the
// extension and the folder as "no space" (EDQUOT) from fsync and the close
// after it, never as an I/O error; the bytes stay on the drive.
TEST_P(FuseDriveFull, AFullOriginIsNoSpaceForFsyncAndClose) {
  const std::string bytes(6u << 20, 'q');
  const fs::path big = folder / "big.bin";
  int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  errno = 0;
  EXPECT_EQ(::fsync(fd), -1);
  EXPECT_EQ(errno, EDQUOT) << std::strerror(errno) << "\n" << files->log_tail();
  errno = 0;
  EXPECT_EQ(::close(fd), -1);
  EXPECT_EQ(errno, EDQUOT) << std::strerror(errno);
  EXPECT_EQ(read_file(big).size(), bytes.size());
  EXPECT_FALSE(read_behind("/big.bin"));
}

INSTANTIATE_TEST_SUITE_P(WebDav, FuseDriveFull, ::testing::Values(Peer::webdav), peer_name);

}  // namespace
}  // namespace vellora::test
