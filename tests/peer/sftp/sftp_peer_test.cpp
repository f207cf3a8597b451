// The SFTP provider against real servers: OpenSSH's sshd (key logins, host
// keys, the storage operations) and a small asyncssh server (passwords,
// scripted faults).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "src/base/base64.h"
#include "src/config/config.h"
#include "src/mount/davfs.h"
#include "src/storage/backend.h"
#include "src/storage/http_helpers.h"
#include "src/storage/sftp/operations.h"
#include "support/asyncssh_peer.h"
#include "support/big_file.h"
#include "support/ports.h"
#include "support/sanitizer.h"
#include "support/sshd_peer.h"
#include "support/stop_at_read.h"
#include "support/stream_checks.h"
#include "support/temp_env.h"

namespace vellora {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Runs f on a thread without the capabilities that let root ignore file
// modes (capabilities belong to the thread), so a read-only folder is one.
template <class F>
void as_unprivileged(F f) {
  std::thread t([&] {
    if (::geteuid() == 0) {
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2]{};
      ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
      data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) |
                             (1u << CAP_FOWNER));
      ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
    }
    f();
  });
  t.join();
}

std::vector<std::string> hidden_names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    auto name = e.path().filename().string();
    if (name.starts_with(".")) out.push_back(name);
  }
  return out;
}

template <class T>
Result<void> outcome(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

bool has_session(const Backend& b) { return std::get<sftp::SftpClient>(b).slot->session != nullptr; }

// A drive over the connection: files and folders moved and copied through
// the served filesystem, which does it with the provider's operations alone
// (copies, uploads and removals; SFTP has no server-side copy).
void moves_and_copies_on_a_drive(Backend b, const fs::path& served) {
  ASSERT_TRUE(backend::mkdir(b, "/a"));
  ASSERT_TRUE(backend::mkdir(b, "/a/deep"));
  ASSERT_TRUE(backend::write_bytes(b, "/a/one.txt", "one"));
  ASSERT_TRUE(backend::write_bytes(b, "/a/deep/two.txt", "two"));
  auto drive = std::make_shared<davfs::CloudFs>(std::move(b));
  ASSERT_TRUE(drive->rename("/a/one.txt", "/a/uno.txt"));
  ASSERT_TRUE(drive->copy("/a", "/b"));
  ASSERT_TRUE(drive->rename("/a", "/c"));
  EXPECT_FALSE(fs::exists(served / "a"));
  for (const char* folder : {"b", "c"}) {
    EXPECT_EQ(read_file(served / folder / "uno.txt"), "one") << folder;
    EXPECT_EQ(read_file(served / folder / "deep" / "two.txt"), "two") << folder;
    EXPECT_FALSE(fs::exists(served / folder / "one.txt")) << folder;
  }
  ASSERT_TRUE(drive->remove_dir("/b"));
  EXPECT_FALSE(fs::exists(served / "b"));
  auto root = drive->read_dir("/");
  ASSERT_TRUE(root);
  ASSERT_EQ(root->size(), 1u);
  EXPECT_EQ((*root)[0].name, "c");
  EXPECT_TRUE(hidden_names(served).empty());
  EXPECT_TRUE(hidden_names(served / "c").empty());
}

// Uploads that must only make their file, whole and streamed: a file there
// (made by another client) is refused by the server's own rename (kind
// Exists) and stays as it was, the hidden file goes; a free name is made.
void making_only_uploads(const Backend& b, const fs::path& served, const fs::path& scratch) {
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    const std::string content = "ours";
    const fs::path local = scratch / "ours.txt";
    write_file(local, content);
    auto upload = [&](const std::string& target) {
      if (!streamed) return backend::upload(b, target, local.string(), {}, backend::Existing::refuse);
      std::size_t at = 0;
      return backend::upload_stream(
          b, target, content.size(),
          [&](char* buf, std::size_t max) -> Result<std::size_t> {
            const std::size_t n = std::min(max, content.size() - at);
            std::copy_n(content.data() + at, n, buf);
            at += n;
            return n;
          },
          backend::Existing::refuse);
    };
    const std::string suffix = streamed ? "-streamed.txt" : "-whole.txt";
    ASSERT_TRUE(backend::write_bytes(b, "/taken" + suffix, "theirs"));
    auto refused = upload("/taken" + suffix);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Error::Kind::Exists) << refused.error().fmt();
    EXPECT_EQ(read_file(served / ("taken" + suffix)), "theirs");
    EXPECT_TRUE(hidden_names(served).empty());
    auto made = upload("/free" + suffix);
    ASSERT_TRUE(made) << made.error().fmt();
    EXPECT_EQ(read_file(served / ("free" + suffix)), "ours");
    EXPECT_TRUE(hidden_names(served).empty());
  }
}

// --- sshd --------------------------------------------------------------------

class SshdSftp : public ::testing::Test {
 protected:
  void SetUp() override {
    served_ = home_.dir.path() / "served";
    keys_ = home_.dir.path() / "keys";
    fs::create_directories(served_);
    auto started = sshd_.start();
    ASSERT_TRUE(started) << started.error();
    auto key = test::make_key(keys_, "id_ed25519", "ed25519");
    ASSERT_TRUE(key) << key.error();
    key_ = *key;
    ASSERT_TRUE(sshd_.authorize(key_.pub));
    sshd_.hand_over(served_);
  }

  Connection connection(const std::string& key_field) const {
    Connection c;
    c.id = "sftp1";
    c.name = "sftp";
    c.type = ConnType::Sftp;
    c.endpoint = "sftp://127.0.0.1";
    c.fields["port"] = std::to_string(sshd_.port());
    c.access_key = sshd_.user();
    c.bucket = served_.string() + "/";
    if (!key_field.empty()) c.fields["key"] = key_field;
    return c;
  }
  Backend with_key(const std::string& key_field, const std::string& secret = "") const {
    return backend::build_backend(connection(key_field), secret);
  }
  Backend client() const { return with_key(key_.key.string()); }

  std::string host_line(const std::string& key) const {
    return "[127.0.0.1]:" + std::to_string(sshd_.port()) + " " + key;
  }
  fs::path app_known_hosts() const { return home_.data_dir() / "known_hosts"; }

  // Puts a file into the served tree behind the server's back.
  void put_local(const std::string& rel, const std::string& content, unsigned mode = 0644) {
    fs::path p = served_ / rel;
    fs::create_directories(p.parent_path());
    write_file(p, content);
    ::chmod(p.c_str(), mode);
    sshd_.hand_over(served_);
  }

  test::IsolatedHome home_;
  fs::path served_;
  fs::path keys_;
  test::SshdPeer sshd_;
  test::KeyPair key_;
};

TEST_F(SshdSftp, FirstUseAddsOneLineAndTheNextConnectionWritesNothing) {
  ASSERT_TRUE(backend::list(client(), "/")) << sshd_.log();
  const std::string stored = read_file(app_known_hosts());
  EXPECT_EQ(stored, host_line(sshd_.host_key()) + " added by Vellora\n");
  EXPECT_EQ(test::file_mode(app_known_hosts()) & 077, 0u);
  const auto written = fs::last_write_time(app_known_hosts());

  // A fresh client opens its own session and finds the stored key.
  auto again = backend::list(client(), "/");
  ASSERT_TRUE(again) << again.error().fmt();
  EXPECT_EQ(read_file(app_known_hosts()), stored);
  EXPECT_EQ(fs::last_write_time(app_known_hosts()), written);
}

TEST_F(SshdSftp, KeyKnownToTheUsersFileAddsNothing) {
  fs::create_directories(home_.dir.path() / ".ssh");
  write_file(home_.dir.path() / ".ssh" / "known_hosts",
             "# mine\n" + host_line(sshd_.host_key()) + "\n");
  auto listed = backend::list(client(), "/");
  ASSERT_TRUE(listed) << listed.error().fmt();
  EXPECT_FALSE(fs::exists(app_known_hosts()));
}

std::string changed_text(const fs::path& app_file) {
  return "SFTP: the host key of 127.0.0.1 has changed since the last connection. This can mean "
         "someone is intercepting the connection. If the server was reinstalled, remove its line "
         "from " +
         app_file.string() + " or ~/.ssh/known_hosts.";
}

// Lines for the bare host (the server on port 22) say nothing about this
// server: its key is added, the old lines kept as they were. A key of another
// type stored for this very port does: the server is not the one seen before.
TEST_F(SshdSftp, LinesOfThePort22HostAreNotChangesButOtherKeyTypesAre) {
  auto ecdsa = test::make_key(keys_, "other_ecdsa", "ecdsa");
  auto ed = test::make_key(keys_, "other_ed", "ed25519");
  ASSERT_TRUE(ecdsa && ed);
  const std::string port22 = "127.0.0.1 " + test::public_key_text(ed->pub) + "\n" +
                             "this line means nothing to libssh2\n";
  write_file(app_known_hosts(), port22);
  auto listed = backend::list(client(), "/");
  ASSERT_TRUE(listed) << listed.error().fmt();
  EXPECT_EQ(read_file(app_known_hosts()), port22 + host_line(sshd_.host_key()) + " added by Vellora\n");

  const std::string other_type = host_line(test::public_key_text(ecdsa->pub)) + "\n" + port22;
  write_file(app_known_hosts(), other_type);
  auto refused = backend::list(client(), "/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fmt(), changed_text(app_known_hosts()));
  EXPECT_EQ(read_file(app_known_hosts()), other_type);
}

TEST_F(SshdSftp, ChangedKeyIsRefused) {
  auto other = test::make_key(keys_, "other", "ed25519");
  ASSERT_TRUE(other);
  const std::string before = host_line(test::public_key_text(other->pub)) + " added by Vellora\n";
  write_file(app_known_hosts(), before);
  Backend b = client();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto listed = backend::list(b, "/");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().fmt(), changed_text(app_known_hosts()));
    EXPECT_EQ(listed.error().kind, Error::Kind::Auth);
    EXPECT_FALSE(has_session(b));
  }
  EXPECT_EQ(read_file(app_known_hosts()), before);
}

TEST_F(SshdSftp, UnwritableDataFolderRefusesTheNewKey) {
  ::chmod(home_.data_dir().c_str(), 0555);
  Backend b = client();
  as_unprivileged([&] {
    auto listed = backend::list(b, "/");
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().text.starts_with("SFTP: could not save the host key: "))
        << listed.error().text;
  });
  EXPECT_FALSE(has_session(b));
  EXPECT_FALSE(fs::exists(app_known_hosts()));
  ::chmod(home_.data_dir().c_str(), 0755);
}

TEST_F(SshdSftp, KeysFromAFileItsBookmarkOrTheSecret) {
  // The key file named by the field.
  ASSERT_TRUE(backend::list(client(), "/"));

  // Through the bookmark saved with the connection: the field names a link
  // that is gone by now, the bookmark the file it led to.
  fs::create_symlink(key_.key, home_.dir.path() / "key-link");
  ASSERT_TRUE(config::save_connection(connection("~/key-link")));
  auto saved = config::load_connections();
  ASSERT_TRUE(saved && saved->size() == 1u);
  EXPECT_EQ(base64::decode((*saved)[0].field("key_bookmark")), fs::canonical(key_.key).string());
  fs::remove(home_.dir.path() / "key-link");
  auto bookmarked = backend::list(with_key("~/key-link"), "/");
  EXPECT_TRUE(bookmarked) << bookmarked.error().fmt();
  // Without a bookmark, a missing key file is no error of its own: the
  // secret is tried as a password.
  auto missing = backend::list(with_key("~/no-such-key", "not the password"), "/");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text.starts_with("SFTP auth: [Session(-18)]")) << missing.error().text;
  EXPECT_EQ(missing.error().kind, Error::Kind::Auth);

  // Private keys held in the secret, a newline before the PEM block.
  for (auto [type, pem] : {std::pair{"ecdsa", false}, {"ecdsa", true}, {"ed25519", false}}) {
    auto key = test::make_key(keys_, std::string("mem_") + type + (pem ? "_pem" : ""), type, "", pem);
    ASSERT_TRUE(key);
    ASSERT_TRUE(sshd_.authorize(key->pub));
    auto listed = backend::list(with_key("", "\n" + read_file(key->key)), "/");
    EXPECT_TRUE(listed) << type << (pem ? " PEM: " : ": ") << listed.error().fmt();
  }
}

TEST_F(SshdSftp, PassphraseAndRsaKeysAreRefused) {
  struct Case {
    const char* type;
    const char* passphrase;
    bool pem;
  } cases[] = {{"ed25519", "secret words", false}, {"ecdsa", "secret words", true}, {"rsa", "", false}};
  for (const auto& c : cases) {
    auto key = test::make_key(keys_, std::string("refused_") + c.type, c.type, c.passphrase, c.pem);
    ASSERT_TRUE(key);
    ASSERT_TRUE(sshd_.authorize(key->pub));
    auto from_file = backend::list(with_key(key->key.string()), "/");
    ASSERT_FALSE(from_file) << c.type;
    EXPECT_TRUE(from_file.error().text.starts_with("SFTP auth (key " + key->key.string() + "): [Session("))
        << from_file.error().text;
    EXPECT_EQ(from_file.error().kind, Error::Kind::Auth) << from_file.error().text;
    auto from_secret = backend::list(with_key("", read_file(key->key)), "/");
    ASSERT_FALSE(from_secret) << c.type;
    EXPECT_TRUE(from_secret.error().text.starts_with("SFTP auth (key): [Session("))
        << from_secret.error().text;
  }
}

TEST_F(SshdSftp, RoundTripsAndFolders) {
  Backend b = client();
  ASSERT_TRUE(backend::mkdir(b, "/docs"));
  std::string small = "hello, \xC3\xA9t\xC3\xA9\n";
  std::string several(3 * 262144 + 17, '\0');
  for (std::size_t i = 0; i < several.size(); ++i) several[i] = static_cast<char>(i * 7 + i / 300);
  const std::pair<std::string, std::string> files[] = {
      {"/docs/empty", ""}, {"/docs/small.txt", small}, {"/docs/pieces.bin", several}};
  for (const auto& [path, content] : files) {
    ASSERT_TRUE(backend::write_bytes(b, path, content)) << path;
    EXPECT_EQ(read_file(served_ / path.substr(1)), content) << path;
    auto back = backend::read_bytes(b, path);
    ASSERT_TRUE(back) << back.error().fmt();
    EXPECT_EQ(*back, content) << path;
  }
  // A new file gets 0644; no temporary name stays behind.
  EXPECT_EQ(test::file_mode(served_ / "docs" / "small.txt"), 0644u);
  EXPECT_TRUE(hidden_names(served_ / "docs").empty());

  auto listed = backend::list(b, "/docs/");
  ASSERT_TRUE(listed) << listed.error().fmt();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].path, "/docs/empty");
  EXPECT_EQ((*listed)[1].name, "pieces.bin");
  EXPECT_EQ((*listed)[1].size, several.size());
  EXPECT_EQ((*listed)[2].perms, "-rw-r--r--");
  ASSERT_TRUE((*listed)[2].modified);
  EXPECT_TRUE((*listed)[2].modified->ends_with("+00:00")) << *(*listed)[2].modified;
  auto root = backend::list(b, "/");
  ASSERT_TRUE(root);
  ASSERT_EQ(root->size(), 1u);
  EXPECT_EQ((*root)[0].path, "/docs");
  EXPECT_TRUE((*root)[0].is_dir);
  EXPECT_EQ(backend::probe_root(b), 1u);

  // Upload, download and a copy of a local file.
  const fs::path local = home_.dir.path() / "up.bin";
  write_file(local, several);
  ASSERT_TRUE(backend::upload(b, "/docs/up.bin", local.string()));
  ASSERT_TRUE(backend::copy(b, "/docs/up.bin", "/copy.bin"));
  EXPECT_EQ(read_file(served_ / "copy.bin"), several);
  const fs::path down = home_.dir.path() / "down.bin";
  ASSERT_TRUE(backend::download(b, "/copy.bin", down.string()));
  EXPECT_EQ(read_file(down), several);

  // The cap of a whole-file read.
  auto capped = backend::read_bytes(b, "/docs/pieces.bin", 1000);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().text, backend::size_cap_error(several.size(), 1000).text);
  EXPECT_EQ(backend::read_bytes(b, "/docs/small.txt", small.size()), small);

  ASSERT_TRUE(backend::remove(b, "/docs/empty", false));
  EXPECT_FALSE(fs::exists(served_ / "docs" / "empty"));
  ASSERT_TRUE(backend::mkdir(b, "/docs/sub"));
  ASSERT_TRUE(backend::remove(b, "/docs/sub", true));
  EXPECT_FALSE(fs::exists(served_ / "docs" / "sub"));
}

TEST_F(SshdSftp, OverwriteKeepsTheModeAndLeavesNoHiddenFile) {
  put_local("private.txt", "old secret", 0600);
  Backend b = client();
  ASSERT_TRUE(backend::write_bytes(b, "/private.txt", "new secret")) << sshd_.log();
  EXPECT_EQ(read_file(served_ / "private.txt"), "new secret");
  EXPECT_EQ(test::file_mode(served_ / "private.txt"), 0600u);
  const fs::path local = home_.dir.path() / "local.txt";
  write_file(local, "uploaded");
  ASSERT_TRUE(backend::upload(b, "/private.txt", local.string()));
  EXPECT_EQ(read_file(served_ / "private.txt"), "uploaded");
  EXPECT_EQ(test::file_mode(served_ / "private.txt"), 0600u);
  EXPECT_TRUE(hidden_names(served_).empty());
}

TEST_F(SshdSftp, AMakingOnlyUploadNeverReplacesAFileThere) {
  EXPECT_TRUE(backend::refuses_existing(client()));
  making_only_uploads(client(), served_, home_.dir.path());
}

// A stop while an upload's contents are on their way ends it: the file
// keeps its old contents and the hidden file it was written to goes.
TEST_F(SshdSftp, AStoppedUploadLeavesTheFileWhole) {
  put_local("big.bin", "before");
  Backend b = client();
  const fs::path local = home_.dir.path() / "big.bin";
  ASSERT_TRUE(test::make_sparse_file(local, 64u << 20));
  // A busy machine may let a whole upload through before the stop: it then
  // landed whole, and the next try stops it.
  bool stopped = false;
  for (int attempt = 0; attempt < 3 && !stopped; ++attempt) {
    Result<void> up;
    {
      test::StopAtFirstRead watch(local);
      up = backend::upload(b, "/big.bin", local.string(), watch.token());
    }
    if (up) {
      write_file(served_ / "big.bin", "before");
      continue;
    }
    EXPECT_EQ(up.error().kind, Error::Kind::Cancelled) << up.error().fmt();
    EXPECT_EQ(read_file(served_ / "big.bin"), "before");
    EXPECT_TRUE(hidden_names(served_).empty());
    stopped = true;
  }
  EXPECT_TRUE(stopped);
}

TEST_F(SshdSftp, ListingShowsFoldersAndLinksButNoDotEntries) {
  put_local("sub/inner.txt", "x");
  put_local("file.txt", "12345");
  fs::create_directory_symlink("sub", served_ / "link");
  sshd_.hand_over(served_);
  auto listed = backend::list(client(), "");
  ASSERT_TRUE(listed) << listed.error().fmt();
  ASSERT_EQ(listed->size(), 3u);
  const Entry& sub = (*listed)[0];
  EXPECT_EQ(sub.name, "sub");
  EXPECT_TRUE(sub.is_dir);
  EXPECT_EQ(sub.size, 0u);
  EXPECT_EQ(sub.perms->front(), 'd');
  EXPECT_EQ((*listed)[1].name, "file.txt");
  EXPECT_EQ((*listed)[1].size, 5u);
  const Entry& link = (*listed)[2];
  EXPECT_EQ(link.name, "link");
  EXPECT_FALSE(link.is_dir);  // also when it points to a folder
  EXPECT_EQ(link.perms->front(), 'l');
  EXPECT_EQ(link.path, "/link");
  auto inner = backend::list(client(), "/sub/");
  ASSERT_TRUE(inner);
  ASSERT_EQ(inner->size(), 1u);
  EXPECT_EQ((*inner)[0].path, "/sub/inner.txt");
}

TEST_F(SshdSftp, FailuresNameTheStepAndTheServersStatus) {
  put_local("full/f.txt", "x");
  Backend b = client();
  struct Case {
    std::function<Result<void>()> run;
    std::string text;
    Error::Kind kind;
  } cases[] = {
      {[&] { return outcome(backend::list(b, "/missing")); },
       "SFTP list: [SFTP(2)] no such file", Error::Kind::NotFound},
      {[&] { return outcome(backend::list(b, "/full/f.txt")); },
       "SFTP list: [SFTP(2)] no such file", Error::Kind::NotFound},  // OpenSSH's word for ENOTDIR
      {[&] { return outcome(backend::read_bytes(b, "/missing.txt")); },
       "SFTP open: [SFTP(2)] no such file", Error::Kind::NotFound},
      {[&] { return backend::write_bytes(b, "/no/such/folder.txt", "x"); },
       "SFTP create: [SFTP(2)] no such file", Error::Kind::NotFound},
      {[&] { return backend::mkdir(b, "/full"); }, "SFTP mkdir: [SFTP(4)] failure",
       Error::Kind::Exists},
      {[&] { return backend::remove(b, "/full", true); }, "SFTP remove: [SFTP(4)] failure",
       Error::Kind::Other},
      {[&] { return backend::remove(b, "/missing.txt", false); },
       "SFTP remove: [SFTP(2)] no such file", Error::Kind::NotFound},
  };
  for (const auto& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().fmt(), c.text);
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    // Any failed operation drops the session; the next one connects anew.
    EXPECT_FALSE(has_session(b)) << c.text;
  }
  EXPECT_TRUE(hidden_names(served_ / "full").empty());
  EXPECT_EQ(read_file(served_ / "full" / "f.txt"), "x");

  // A local file that cannot be made fails before the session is touched.
  ASSERT_TRUE(backend::list(b, "/"));
  ASSERT_TRUE(has_session(b));
  const std::string folder = home_.dir.path().string();
  auto down = backend::download(b, "/full/f.txt", folder + "/no/such/dir/f.txt");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().text.starts_with(folder + "/no/such/dir/f.txt: ")) << down.error().text;
  EXPECT_TRUE(has_session(b));
  auto up = backend::upload(b, "/x", folder + "/missing.bin");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().text, folder + "/missing.bin: No such file or directory");
  EXPECT_EQ(up.error().kind, Error::Kind::NotFound);
  EXPECT_TRUE(has_session(b));
}

TEST_F(SshdSftp, MovesAndCopiesOnADrive) { moves_and_copies_on_a_drive(client(), served_); }

TEST_F(SshdSftp, DeadSessionFailsOnceThenReconnects) {
  Backend b = client();
  ASSERT_TRUE(backend::list(b, "/"));
  ASSERT_TRUE(has_session(b));
  sshd_.drop_connections();
  auto broken = backend::list(b, "/");
  ASSERT_FALSE(broken);
  // The kept channel meets the dead connection at the operation's first request.
  EXPECT_TRUE(broken.error().text.starts_with("SFTP list: [Session(")) << broken.error().text;
  EXPECT_EQ(broken.error().kind, Error::Kind::Transport) << broken.error().text;
  EXPECT_FALSE(has_session(b));
  auto again = backend::list(b, "/");
  EXPECT_TRUE(again) << again.error().fmt();
  EXPECT_TRUE(has_session(b));
  // Clones share the session.
  Backend clone = backend::clone_backend(b);
  EXPECT_EQ(std::get<sftp::SftpClient>(clone).slot, std::get<sftp::SftpClient>(b).slot);
}

TEST_F(SshdSftp, DownloadsHandBytesOnBeforeTheEnd) {
  test::check_download_hands_bytes_on_before_the_end(client(), served_, [&] { sshd_.hand_over(served_); });
}

TEST_F(SshdSftp, FullLocalDiskFailsWithTheSftpText) {
  test::check_full_disk_keeps_the_providers_words(client(), served_, home_.dir.path(),
                                                  [&] { sshd_.hand_over(served_); }, "SFTP read");
}

TEST_F(SshdSftp, ServerGoneMidFileFailsTheDownload) {
  test::check_failure_mid_file_fails_the_download(client(), served_, [&] { sshd_.hand_over(served_); },
                                                  [&] { sshd_.drop_connections(); });
}

TEST_F(SshdSftp, RangesSeekAndEndEarly) {
  test::check_ranges_read_only_about_the_range(client(), served_, home_.dir.path(),
                                               [&] { sshd_.hand_over(served_); });
}

TEST_F(SshdSftp, StreamedUploadWritesWhileTheBodyArrives) {
  test::check_streamed_upload_overlaps_and_replaces_only_when_whole(client(), served_,
                                                                    [&] { sshd_.hand_over(served_); });
}

// Uploads are kept several megabytes ahead of the server's answers, in a
// buffer whose bytes move to its front as answers come: every byte of a file
// many times that size arrives in order, from a source that hands out
// uneven pieces and from a local file.
TEST_F(SshdSftp, UploadsKeptAheadArriveWhole) {
  const std::string content = test::pattern(37u << 20, 11);
  Backend b = client();
  std::size_t sent = 0;
  auto read = [&](char* buf, std::size_t max) -> Result<std::size_t> {
    const std::size_t n = std::min<std::size_t>({max, content.size() - sent, 100003 + sent % 7919});
    std::copy_n(content.data() + sent, n, buf);
    sent += n;
    return n;
  };
  ASSERT_TRUE(backend::upload_stream(b, "/streamed.bin", content.size(), read));
  EXPECT_TRUE(read_file(served_ / "streamed.bin") == content) << "the streamed upload differs";

  const fs::path local = home_.dir.path() / "local.bin";
  write_file(local, content);
  ASSERT_TRUE(backend::upload(b, "/uploaded.bin", local.string()));
  EXPECT_TRUE(read_file(served_ / "uploaded.bin") == content) << "the uploaded file differs";
}

// 1 GiB goes up and comes back streamed: the process's peak memory grows by
// far less than the file.
TEST_F(SshdSftp, GigabyteStreamsWithBoundedMemory) {
  VELLORA_SKIP_MEMORY_BOUND_UNDER_SANITIZER();
  constexpr std::uint64_t kSize = 1ull << 30;
  const fs::path local = home_.dir.path() / "gig.bin";
  ASSERT_TRUE(test::make_sparse_file(local, kSize));

  Backend b = client();
  ASSERT_TRUE(backend::list(b, "/"));
  const long before = test::peak_rss_kib();
  ASSERT_TRUE(backend::upload(b, "/gig.bin", local.string()));
  const long after_upload = test::peak_rss_kib();
  EXPECT_LT(after_upload - before, 64 * 1024)
      << "peak RSS grew by " << after_upload - before << " KiB during the upload";
  EXPECT_EQ(fs::file_size(served_ / "gig.bin"), kSize);
  EXPECT_EQ(test::marks_of(served_ / "gig.bin", kSize), "first|middle|last|");
  fs::remove(local);

  const fs::path back = home_.dir.path() / "back.bin";
  ASSERT_TRUE(backend::download(b, "/gig.bin", back.string()));
  EXPECT_LT(test::peak_rss_kib() - before, 64 * 1024) << "peak RSS grew during the download";
  EXPECT_EQ(fs::file_size(back), kSize);
  EXPECT_EQ(test::marks_of(back, kSize), "first|middle|last|");
}

// libssh2 1.10 knows no rsa-sha2 signatures: a server with only an RSA host
// key has nothing in common with it.
TEST(SshdSftpRsaHost, HandshakeFails) {
  test::IsolatedHome home;
  test::SshdPeer sshd;
  auto started = sshd.start("rsa");
  ASSERT_TRUE(started) << started.error();
  Connection c;
  c.id = "rsa";
  c.type = ConnType::Sftp;
  c.endpoint = "127.0.0.1:" + std::to_string(sshd.port());
  c.access_key = sshd.user();
  auto listed = backend::list(backend::build_backend(c, "pw"), "/");
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().text.starts_with("SFTP handshake: [Session(-5)]")) << listed.error().text;
  EXPECT_EQ(listed.error().kind, Error::Kind::Transport);
  EXPECT_FALSE(fs::exists(home.data_dir() / "known_hosts"));
}

TEST(SftpConnect, RefusedPortNamesTheSystemError) {
  test::IsolatedHome home;
  Connection c;
  c.id = "x";
  c.type = ConnType::Sftp;
  c.endpoint = "127.0.0.1";
  c.fields["port"] = std::to_string(test::pick_free_port());
  auto listed = backend::list(backend::build_backend(c, "pw"), "/");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text, "SFTP connect: Connection refused");
  EXPECT_EQ(listed.error().kind, Error::Kind::Transport);
}

// --- asyncssh ----------------------------------------------------------------

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "pass word:with colon";

class AsyncsshSftp : public ::testing::Test {
 protected:
  void start(const test::AsyncsshPeer::Options& options = {}) {
    served_ = home_.dir.path() / "served";
    fs::create_directories(served_);
    auto started = server_.start(served_, kUser, kPassword, options);
    ASSERT_TRUE(started) << started.error();
  }
  Backend with_password(const std::string& password, const std::string& bucket = "") const {
    Connection c;
    c.id = "async";
    c.type = ConnType::Sftp;
    c.endpoint = " 127.0.0.1:" + std::to_string(server_.port()) + " ";
    c.access_key = std::string(" ") + kUser + " ";
    c.bucket = bucket;
    return backend::build_backend(c, password);
  }

  test::IsolatedHome home_;
  fs::path served_;
  test::AsyncsshPeer server_;
};

TEST_F(AsyncsshSftp, RightWrongAndEmptyPasswords) {
  start();
  auto listed = backend::list(with_password(kPassword), "/");
  ASSERT_TRUE(listed) << listed.error().fmt() << server_.log();
  EXPECT_EQ(read_file(home_.data_dir() / "known_hosts"),
            "[127.0.0.1]:" + std::to_string(server_.port()) + " " + server_.host_key() +
                " added by Vellora\n");
  for (const std::string& wrong : {std::string("wrong"), std::string(), std::string(kPassword) + " "}) {
    auto refused = backend::list(with_password(wrong), "/");
    ASSERT_FALSE(refused) << wrong;
    EXPECT_EQ(refused.error().fmt(),
              "SFTP auth: [Session(-18)] Authentication failed (username/password)")
        << wrong;
    EXPECT_EQ(refused.error().kind, Error::Kind::Auth);
  }
}

TEST_F(AsyncsshSftp, EveryOperation) {
  start();
  Backend b = with_password(kPassword);
  ASSERT_TRUE(backend::mkdir(b, "/docs"));
  ASSERT_TRUE(backend::write_bytes(b, "/docs/empty", ""));
  ASSERT_TRUE(backend::write_bytes(b, "/docs/a.txt", "alpha"));
  const fs::path local = home_.dir.path() / "local.bin";
  write_file(local, std::string(700000, 'u'));
  ASSERT_TRUE(backend::upload(b, "/docs/up.bin", local.string()));
  ASSERT_TRUE(backend::copy(b, "/docs/a.txt", "/copy.txt"));
  const fs::path down = home_.dir.path() / "down.bin";
  ASSERT_TRUE(backend::download(b, "/docs/up.bin", down.string()));
  EXPECT_EQ(read_file(down), std::string(700000, 'u'));
  EXPECT_EQ(backend::read_bytes(b, "/copy.txt"), "alpha");
  auto listed = backend::list(b, "/docs");
  ASSERT_TRUE(listed) << listed.error().fmt();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].path, "/docs/a.txt");
  EXPECT_EQ((*listed)[1].size, 0u);
  EXPECT_EQ((*listed)[2].size, 700000u);
  ASSERT_TRUE(backend::remove(b, "/docs/empty", false));
  auto busy = backend::remove(b, "/docs", true);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().text.starts_with("SFTP remove: [SFTP(")) << busy.error().text;
  EXPECT_TRUE(fs::exists(served_ / "docs" / "a.txt"));
  EXPECT_TRUE(hidden_names(served_ / "docs").empty());
}

TEST_F(AsyncsshSftp, MovesAndCopiesOnADrive) {
  start();
  moves_and_copies_on_a_drive(with_password(kPassword), served_);
}

TEST_F(AsyncsshSftp, EcdsaHostKeyAndAStartFolderInTheChroot) {
  start({.host_key_type = "ecdsa-sha2-nistp256"});
  fs::create_directories(served_ / "home" / "ann");
  Backend b = with_password(kPassword, "/home/ann/");
  ASSERT_TRUE(backend::write_bytes(b, "/a.txt", "ann's"));
  EXPECT_EQ(read_file(served_ / "home" / "ann" / "a.txt"), "ann's");
  EXPECT_TRUE(read_file(home_.data_dir() / "known_hosts").find(" ecdsa-sha2-nistp256 ") !=
              std::string::npos);
}

// A server known by its Ed25519 key answers on the same port with an ECDSA
// key only: that is a changed key, refused before any password goes out,
// whether the key was stored by the application or is in the user's own
// file. The same server holding both keys presents the stored one and
// connects.
TEST(AsyncsshHostKeys, KnownHostAnsweringWithAKeyOfAnotherType) {
  for (bool users_file : {false, true}) {
    SCOPED_TRACE(users_file ? "the user's known_hosts" : "the application's known_hosts");
    test::IsolatedHome home;
    test::AsyncsshPeer server;
    const fs::path served = home.dir.path() / "served";
    fs::create_directories(served);
    const fs::path app_file = home.data_dir() / "known_hosts";
    const fs::path user_file = home.dir.path() / ".ssh" / "known_hosts";
    auto connection = [&] {
      Connection c;
      c.id = "async";
      c.type = ConnType::Sftp;
      c.endpoint = "127.0.0.1:" + std::to_string(server.port());
      c.access_key = kUser;
      return backend::build_backend(c, kPassword);
    };

    ASSERT_TRUE(server.start(served, kUser, kPassword, {.host_key_type = "ssh-ed25519"}));
    const std::uint16_t port = server.port();
    if (users_file) {
      fs::create_directories(user_file.parent_path());
      write_file(user_file, "[127.0.0.1]:" + std::to_string(port) + " " + server.host_key() + "\n");
    } else {
      auto first = backend::list(connection(), "/");
      ASSERT_TRUE(first) << first.error().fmt() << server.log();
    }
    const bool app_file_before = fs::exists(app_file);
    const std::string stored = app_file_before ? read_file(app_file) : "";
    EXPECT_EQ(app_file_before, !users_file);

    server.stop();
    auto up = server.start(served, kUser, kPassword, {.host_key_type = "ecdsa-sha2-nistp256", .port = port});
    ASSERT_TRUE(up) << up.error();
    auto refused = backend::list(connection(), "/");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().fmt(), changed_text(app_file));
    EXPECT_EQ(refused.error().kind, Error::Kind::Auth);
    EXPECT_FALSE(server.password_offered());
    EXPECT_EQ(fs::exists(app_file), app_file_before);
    if (app_file_before) {
      EXPECT_EQ(read_file(app_file), stored);
    }

    server.stop();
    up = server.start(served, kUser, kPassword,
                      {.host_key_type = "ecdsa-sha2-nistp256,ssh-ed25519", .port = port});
    ASSERT_TRUE(up) << up.error();
    auto both = backend::list(connection(), "/");
    ASSERT_TRUE(both) << both.error().fmt() << server.log();
    EXPECT_TRUE(server.password_offered());
    EXPECT_EQ(fs::exists(app_file), app_file_before);
    if (app_file_before) {
      EXPECT_EQ(read_file(app_file), stored);
    }
  }
}

// Small files saved through a drive into a full folder: each save looks the
// one item up instead of listing the folder, and every operation of the
// connection goes over the one SFTP channel its first operation opened.
TEST_F(AsyncsshSftp, SmallSavesThroughADriveUseOneChannelAndListNothing) {
  start();
  fs::create_directories(served_ / "full");
  for (int i = 0; i < 40; ++i) write_file(served_ / "full" / ("present-" + std::to_string(i) + ".txt"), "here");
  auto drive = std::make_shared<davfs::CloudFs>(with_password(kPassword));
  for (int i = 0; i < 5; ++i) {
    const std::string path = "/full/new-" + std::to_string(i) + ".txt";
    ASSERT_EQ(drive->metadata(path).error(), dav::FsError::not_found);
    auto file = drive->open(path, dav::OpenOptions{.write = true, .truncate = true, .create = true});
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->write("small " + std::to_string(i)));
    ASSERT_TRUE((*file)->flush());
    auto saved = drive->metadata(path);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->len, 7u);
  }
  auto present = drive->metadata("/full/present-3.txt");
  ASSERT_TRUE(present);
  EXPECT_EQ(present->len, 4u);
  EXPECT_EQ(read_file(served_ / "full" / "new-4.txt"), "small 4");
  EXPECT_EQ(server_.logged("sftp channel"), 1) << server_.log();
  EXPECT_EQ(server_.logged("listdir"), 0) << server_.log();
  // A listing is seen by the server.
  ASSERT_TRUE(drive->read_dir("/full"));
  EXPECT_EQ(server_.logged("listdir"), 1);
}

// The server refuses to rename onto an existing file (SFTP version 3): the
// old file is moved aside, the new one takes its name, the old one goes.
TEST_F(AsyncsshSftp, OverwriteOnAServerThatRefusesRenamingOntoAFile) {
  start();
  write_file(served_ / "doc.txt", "old");
  ::chmod((served_ / "doc.txt").c_str(), 0640);
  Backend b = with_password(kPassword);
  ASSERT_TRUE(backend::write_bytes(b, "/doc.txt", "new")) << server_.log();
  EXPECT_EQ(read_file(served_ / "doc.txt"), "new");
  EXPECT_EQ(test::file_mode(served_ / "doc.txt"), 0640u);
  EXPECT_TRUE(hidden_names(served_).empty());
}

TEST_F(AsyncsshSftp, AMakingOnlyUploadNeverReplacesAFileThere) {
  start();
  making_only_uploads(with_password(kPassword), served_, home_.dir.path());
}

// When the new file cannot take the target's name, the old file is put back:
// at no point is the target lost.
TEST_F(AsyncsshSftp, RefusedLastRenameKeepsTheOldFile) {
  start({.fault = "refuse-placing-new-files"});
  write_file(served_ / "doc.txt", "old");
  Backend b = with_password(kPassword);
  auto written = backend::write_bytes(b, "/doc.txt", "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().fmt(), "SFTP rename: [SFTP(3)] permission denied");
  EXPECT_EQ(read_file(served_ / "doc.txt"), "old");
  EXPECT_TRUE(hidden_names(served_).empty());
  // A new name fails the same way and leaves nothing behind.
  auto fresh = backend::write_bytes(b, "/new.txt", "new");
  ASSERT_FALSE(fresh);
  EXPECT_FALSE(fs::exists(served_ / "new.txt"));
  EXPECT_TRUE(hidden_names(served_).empty());
}

}  // namespace
}  // namespace vellora
