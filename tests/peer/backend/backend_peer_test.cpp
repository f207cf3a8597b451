// Backend operations over WebDAV, S3 and FTP connections to real servers.
#include <gtest/gtest.h>

#include <set>
#include <sys/xattr.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>

#include "support/big_file.h"
#include "support/stop_at_read.h"

#include "support/moto_env.h"
#include "src/storage/backend.h"
#include "src/storage/http_helpers.h"
#include "src/storage/temp_files.h"
#include "src/storage/s3/s3.h"
#include "support/apache_peer.h"
#include "support/ftp_peer.h"
#include "support/temp_env.h"

namespace vellora {
namespace {

namespace fs = std::filesystem;

// One WebDAV server for the whole run.
class ApacheEnv : public ::testing::Environment {
 public:
  // Null until SetUp has run. Google Test sets up the global environments before any test, so the
  // fixture may dereference it.
  static ApacheEnv* instance() { return instance_; }
  void SetUp() override {
    instance_ = this;
    root_ = std::make_unique<test::TempDir>();
    fs::create_directories(root_->path() / "share");
    peer_.hand_over(root_->path() / "share");
    auto url = peer_.start(root_->path() / "share", "alice", "s3cret");
    // A fatal failure in a global SetUp makes Google Test run none of the tests, so no test sees
    // an empty url_.
    ASSERT_TRUE(url) << url.error();
    url_ = *url;
  }
  void TearDown() override {
    // The server stops before the folder it serves is deleted. SetUp builds them in the opposite
    // order.
    peer_.stop();
    root_.reset();
  }
  const std::string& url() const { return url_; }

 private:
  static inline ApacheEnv* instance_ = nullptr;
  std::unique_ptr<test::TempDir> root_;
  test::ApachePeer peer_;
  std::string url_;
};

// One vsftpd (anonymous) and one pyftpdlib server (a user with a password)
// for the whole run.
class FtpEnv : public ::testing::Environment {
 public:
  static FtpEnv* instance() { return instance_; }
  void SetUp() override {
    instance_ = this;
    root_ = std::make_unique<test::TempDir>();
    // vsftpd_root() is derived from root_, so root_ has to be set first, and both served folders
    // exist before their servers start.
    fs::create_directories(vsftpd_root());
    fs::create_directories(root_->path() / "pyftpd");
    auto v = vsftpd_.start(vsftpd_root());
    ASSERT_TRUE(v) << v.error();
    auto p = pyftpd_.start(root_->path() / "pyftpd", "alice", "s3cret");
    ASSERT_TRUE(p) << p.error();
  }
  void TearDown() override {
    vsftpd_.stop();
    pyftpd_.stop();
    root_.reset();
  }
  // Dereferences root_, so it can be called only between SetUp's first lines and the end of
  // TearDown.
  fs::path vsftpd_root() const { return root_->path() / "vsftpd"; }
  std::uint16_t vsftpd_port() const { return vsftpd_.port(); }
  std::uint16_t pyftpd_port() const { return pyftpd_.port(); }

 private:
  static inline FtpEnv* instance_ = nullptr;
  std::unique_ptr<test::TempDir> root_;
  test::VsftpdPeer vsftpd_;
  test::PyftpdPeer pyftpd_;
};

enum class Kind { WebDav, S3, Vsftpd, Pyftpd };

// Runs each test once per Kind. The servers are shared by the whole run, so SetUp gives every test
// a new folder or, on S3, a new bucket, and path() places all names below it. The tests then use
// only the common backend calls and ask GetParam() where providers differ.
class BackendPeer : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    Connection c;
    c.id = "c";
    c.name = "peer";
    if (GetParam() == Kind::WebDav) {
      c.type = ConnType::Webdav;
      c.endpoint = ApacheEnv::instance()->url();
      c.access_key = "alice";
      secret_ = "s3cret";
      // Each test works in a folder of its own.
      backend_ = backend::build_backend(c, secret_);
      base_ = "/t-" + util::uuid_hex();
      ASSERT_TRUE(backend::mkdir(*backend_, base_)) << "mkdir";
    } else if (GetParam() == Kind::Vsftpd || GetParam() == Kind::Pyftpd) {
      const auto* env = FtpEnv::instance();
      c.type = ConnType::Ftp;
      c.endpoint = "ftp://127.0.0.1";
      if (GetParam() == Kind::Vsftpd) {
        // The port travels in the fields map; the endpoint above carries only scheme and host.
        c.fields["port"] = std::to_string(env->vsftpd_port());
        // The anonymous server gets the absolute disk path of its folder here and no user name;
        // the other FTP server gets a user and password and leaves bucket empty.
        c.bucket = env->vsftpd_root().string();
      } else {
        c.fields["port"] = std::to_string(env->pyftpd_port());
        c.access_key = "alice";
        secret_ = "s3cret";
      }
      backend_ = backend::build_backend(c, secret_);
      base_ = "/t-" + util::uuid_hex();
      ASSERT_TRUE(backend::mkdir(*backend_, base_)) << "mkdir";
    } else {
      // The unsigned server: moto re-quotes keys with non-ASCII letters or
      // "+" before it checks signatures (see moto_peer.h).
      const auto* moto = &test::MotoEnv::instance()->open_server();
      c.type = ConnType::S3;
      c.endpoint = moto->endpoint();
      c.access_key = moto->access_key();
      secret_ = moto->secret_key();
      // One letter and 20 characters of the id make 21, within the 63 that S3 allows for a bucket
      // name.
      std::string bucket = "b" + util::uuid_hex().substr(0, 20);
      bucket_ = bucket;
      // The connection takes the name between slashes, while bucket_ keeps it bare for building
      // request paths such as "/" + bucket_.
      c.bucket = "/" + bucket + "/";
      auto client = s3::S3Client::create(c.endpoint, "", c.access_key, secret_);
      // The bucket is made with a plain client because the backend built below works inside a
      // bucket that has to exist already.
      ASSERT_TRUE(s3::send(client, "PUT", "/" + bucket, {}, "")) << "create bucket";
      backend_ = backend::build_backend(c, secret_);
      // No mkdir is needed: S3 keys imply their folders, and with a new bucket for each test the
      // fixed name cannot collide.
      base_ = "/t";
    }
  }

  std::string path(const std::string& name) const { return base_ + "/" + name; }
  // S3: no multipart upload of the bucket is left under way.
  void expect_no_multipart_upload() const {
    // std::get throws if the backend holds another provider, so callers check for Kind::S3 first.
    const auto& client = std::get<S3Backend>(*backend_).client;
    // A GET on the bucket with the "uploads" parameter lists multipart uploads that were begun but
    // neither completed nor aborted. Each one carries an UploadId element, so finding none means
    // nothing is pending.
    auto listed = s3::send(client, "GET", "/" + bucket_, {{"uploads", ""}}, "");
    ASSERT_TRUE(listed) << listed.error().fmt();
    auto text = listed->read_all(1 << 20);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("<UploadId>"), std::string::npos) << *text;
  }

  test::IsolatedHome home_;
  // Empty until SetUp has chosen the provider; tests dereference it without checking because a
  // fatal failure in SetUp skips the test body.
  std::optional<Backend> backend_;
  std::string secret_;
  std::string base_;
  std::string bucket_;  // S3
};

TEST_P(BackendPeer, WriteReadListAndRemove) {
  const Backend& b = *backend_;
  ASSERT_TRUE(backend::write_bytes(b, path("a.txt"), "hello"));
  ASSERT_TRUE(backend::write_bytes(b, path("Empty"), ""));
  ASSERT_TRUE(backend::mkdir(b, path("sub")));
  // The accented letters, space, plus and percent sign each have to survive the trip through a URL
  // or an FTP command unchanged.
  auto unicode = backend::write_bytes(b, path("sub/\u00e9t\u00e9 +%.txt"), "x");
  ASSERT_TRUE(unicode) << unicode.error().fmt();

  auto listed = backend::list(b, base_);
  ASSERT_TRUE(listed) << listed.error().fmt();
  std::vector<std::string> names;
  for (const auto& e : *listed) names.push_back(e.name + (e.is_dir ? "/" : ""));
  // Folders come first, then files without regard to case: by plain byte order "Empty" would stand
  // before "a.txt", since 'E' is 0x45 and 'a' is 0x61.
  EXPECT_EQ(names, (std::vector<std::string>{"sub/", "a.txt", "Empty"}));
  // Entries carry the full path from the connection's root, so a listed path can go straight back
  // into another call.
  EXPECT_EQ(listed->at(1).path, path("a.txt"));
  EXPECT_EQ(listed->at(1).size, 5u);

  EXPECT_EQ(backend::read_bytes(b, path("a.txt")).value(), "hello");
  EXPECT_EQ(backend::read_bytes(b, path("Empty")).value(), "");
  // On the shared servers the root may also hold folders of other tests, so only a lower bound can
  // be checked: this test's own folder is there.
  auto count = backend::probe_root(b);
  ASSERT_TRUE(count) << count.error().fmt();
  EXPECT_GE(*count, 1u);

  if (GetParam() == Kind::Vsftpd || GetParam() == Kind::Pyftpd) {
    // An FTP server removes no folder that still holds entries.
    auto full = backend::remove(b, path("sub"), true);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().status, 550);
    // Emptying the folder here lets the removal below succeed on FTP too; on WebDAV and S3 that
    // one call takes the folder together with the file in it.
    ASSERT_TRUE(backend::remove(b, path("sub/\u00e9t\u00e9 +%.txt"), false));
  }
  ASSERT_TRUE(backend::remove(b, path("sub"), true));
  ASSERT_TRUE(backend::remove(b, path("a.txt"), false));
  names.clear();
  auto after = backend::list(b, base_);
  ASSERT_TRUE(after);
  for (const auto& e : *after) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Empty"}));
}

TEST_P(BackendPeer, ReadCapStopsAtTheCap) {
  const Backend& b = *backend_;
  ASSERT_TRUE(backend::write_bytes(b, path("ten"), "0123456789"));
  // The cap is inclusive: ten bytes pass a cap of 10 and fail a cap of 9. The error names the real
  // size, not the number of bytes read before giving up.
  EXPECT_EQ(backend::read_bytes(b, path("ten"), 10).value(), "0123456789");
  auto over = backend::read_bytes(b, path("ten"), 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().fmt(),
            "file is 10 bytes, above the 9 byte cap \u2014 open the full file another way");
}

TEST_P(BackendPeer, FailedDownloadKeepsWhatStoodAtTheTarget) {
  const Backend& b = *backend_;
  auto dir = home_.dir.path() / "dl";
  fs::create_directories(dir);
  auto target = dir / "file.txt";
  test::write_file(target, "precious");

  // The target may be replaced only once the new contents are complete, so a download that fails
  // leaves the old text in place.
  auto missing = backend::download(b, path("missing.txt"), target.string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(test::read_file(target), "precious");

  ASSERT_TRUE(backend::write_bytes(b, path("file.txt"), "fresh"));
  ASSERT_TRUE(backend::download(b, path("file.txt"), target.string()));
  EXPECT_EQ(test::read_file(target), "fresh");
  // Only the target is left: no hidden partial sibling.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  // A name near the system's 255-byte limit still downloads: the hidden
  // sibling's name does not grow with it.
  auto long_target = dir / std::string(250, 'n');
  // With 250 characters taken, a sibling named after the target could add only five more before
  // the file system refused it.
  ASSERT_TRUE(backend::download(b, path("file.txt"), long_target.string()));
  EXPECT_EQ(test::read_file(long_target), "fresh");
  fs::remove(long_target);

  ASSERT_TRUE(backend::download_quarantined(b, path("file.txt"), target.string()));
  char value[64] = {};
  // getxattr returns the value's length and adds no terminator, so the checks below build their
  // strings from exactly n bytes.
  ssize_t n = ::getxattr(target.c_str(), "user.vellora.quarantine", value, sizeof value);
  // Some file systems hold no user attributes. Skipping here still keeps the results of the
  // download checks above.
  if (n < 0 && errno == ENOTSUP) GTEST_SKIP() << "no user extended attributes here";
  ASSERT_GT(n, 0);
  EXPECT_TRUE(std::string(value, n).starts_with("0081;"));
  EXPECT_TRUE(std::string(value, n).ends_with(";Vellora;"));
  auto failed = backend::download_quarantined(b, path("missing.txt"), target.string());
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
}

TEST_P(BackendPeer, CopyGoesThroughATemporaryFileThatNeverStays) {
  const Backend& b = *backend_;
  ASSERT_TRUE(backend::write_bytes(b, path("src.bin"), std::string(100000, 'z')));
  ASSERT_TRUE(backend::write_bytes(b, path("dst.bin"), "old"));
  // The destination already exists, so this also shows that a copy replaces it whole: 100000 bytes
  // in place of three.
  ASSERT_TRUE(backend::copy(b, path("src.bin"), path("dst.bin")));
  EXPECT_EQ(backend::read_bytes(b, path("dst.bin")).value(), std::string(100000, 'z'));
  auto missing = backend::copy(b, path("nope"), path("dst2.bin"));
  ASSERT_FALSE(missing);
  // The scan comes after one copy that worked and one whose source was missing, so it covers the
  // clean-up on both ways out.
  auto folder = backend::temp_folder();
  for (const auto& e : fs::directory_iterator(folder))
    EXPECT_FALSE(e.path().filename().string().starts_with("copy-")) << e.path();
}

TEST_P(BackendPeer, StartFolderIsRefusedWithoutARequest) {
  auto r = backend::remove(*backend_, "/", true);
  ASSERT_FALSE(r);
  // The same sentence is expected from all four providers, as it depends on the path alone and not
  // on a server's answer.
  EXPECT_EQ(r.error().fmt(), "won't delete the folder the connection opens at");
}

// A stop while an upload's contents are on their way ends it and leaves the
// remote file as it was (on S3 with a multipart upload too, which is then
// aborted; over FTP the hidden file it wrote is removed).
TEST_P(BackendPeer, AStoppedUploadLeavesTheRemoteFileWhole) {
  const Backend& b = *backend_;
  const std::string target = path("big.bin");
  ASSERT_TRUE(backend::write_bytes(b, target, "before"));
  const fs::path local = home_.dir.path() / "big.bin";
  // The 64-byte cap makes this a cheap test of which file is there: "before" fits and is returned,
  // while an uploaded file of 16 MiB or more gives an error instead of its contents.
  auto remote = [&] { return backend::read_bytes(b, target, 64); };
  {
    SCOPED_TRACE("stopped before it begins");
    ASSERT_TRUE(test::make_sparse_file(local, 1 << 20));
    std::stop_source stop;
    stop.request_stop();
    auto up = backend::upload(b, target, local.string(), stop.get_token());
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().kind, Error::Kind::Cancelled);
    EXPECT_EQ(remote().value_or("?"), "before");
  }
  // Collects names as a set, since only the presence of a stray file matters and not the order of
  // the listing.
  auto names = [&] {
    std::set<std::string> out;
    if (auto listed = backend::list(b, base_))
      for (const auto& e : *listed) out.insert(e.name);
    return out;
  };
  const auto names_before = names();
  std::vector<std::uint64_t> sizes{16ull << 20};
  // One MiB above the largest single PUT forces the multipart path, which has an upload to abort
  // when it is stopped.
  if (GetParam() == Kind::S3) sizes.push_back(s3::kSinglePutMax + (1 << 20));  // multipart
  for (const std::uint64_t size : sizes) {
    SCOPED_TRACE("stopped while " + std::to_string(size) + " bytes are sent");
    ASSERT_TRUE(test::make_sparse_file(local, size));
    // A busy machine may let a whole upload through before the stop: it
    // then landed whole, and the next try stops it.
    bool stopped = false;
    for (int attempt = 0; attempt < 3 && !stopped; ++attempt) {
      Result<void> up;
      {
        // The watch lives only for this block, so it is gone before the remote file is examined.
        // Its token is what ends the upload, tied to the first read of the local file.
        test::StopAtFirstRead watch(local);
        up = backend::upload(b, target, local.string(), watch.token());
      }
      auto now = remote();
      if (up) {
        EXPECT_FALSE(now);  // the whole new file: larger than the cap
        // Puts the old contents back so that the next attempt starts from the same state and the
        // "before" check keeps its meaning.
        ASSERT_TRUE(backend::write_bytes(b, target, "before"));
        continue;
      }
      EXPECT_EQ(up.error().kind, Error::Kind::Cancelled) << up.error().fmt();
      EXPECT_EQ(now.value_or("?"), "before");
      // Equal names before and after show that no temporary file of the stopped upload stayed in
      // the folder.
      EXPECT_EQ(names(), names_before);
      stopped = true;
    }
    // Fails if all three attempts went through whole, as the stop was then never exercised.
    EXPECT_TRUE(stopped);
    if (GetParam() == Kind::S3) expect_no_multipart_upload();
  }
}

// An upload that must only make its file is refused where the provider can
// refuse in the same request (WebDAV, S3): a file there stays as it was,
// the error says so (kind Exists), and nothing of the upload is left (no
// hidden file, no multipart upload); a free name is made. FTP cannot
// refuse: the server's own look is all it has.
TEST_P(BackendPeer, AMakingOnlyUploadNeverReplacesAFileThere) {
  const Backend& b = *backend_;
  if (!backend::refuses_existing(b)) {
    // Only the FTP servers may take this way out. If WebDAV or S3 stopped offering the refusal,
    // the test would fail here and not just be skipped.
    EXPECT_TRUE(GetParam() == Kind::Vsftpd || GetParam() == Kind::Pyftpd);
    GTEST_SKIP() << "this provider offers no refusal of its own";
  }
  auto names = [&] {
    std::set<std::string> out;
    if (auto listed = backend::list(b, base_))
      for (const auto& e : *listed) out.insert(e.name);
    return out;
  };
  const fs::path local = home_.dir.path() / "ours.bin";
  // The size decides which path an upload takes inside the provider; streamed decides whether the
  // contents come from a file or from a callback.
  struct Case {
    std::string name;
    std::uint64_t size;
    bool streamed;
  };
  std::vector<Case> cases{{"whole", 5, false}};
  if (backend::streams_uploads(b)) cases.push_back({"streamed to a hidden name", 100000, true});
  if (GetParam() == Kind::S3) cases.push_back({"multipart", s3::kSinglePutMax + (1 << 20), false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content(c.size, 'o');
    test::write_file(local, content);
    // Both branches pass Existing::refuse. The empty braces are a stop token without a source, so
    // that upload cannot be stopped.
    auto upload = [&](const std::string& target) {
      if (!c.streamed) return backend::upload(b, target, local.string(), {}, backend::Existing::refuse);
      // Starts at zero for each upload. The callback holds it by reference, which works because
      // upload_stream returns before it goes out of scope.
      std::size_t at = 0;
      return backend::upload_stream(
          b, target, c.size,
          [&](char* buf, std::size_t max) -> Result<std::size_t> {
            // Hands out what is left, at most max bytes. With a 65536-byte buffer the 100000 bytes
            // go as 65536 and 34464, and a further call returns 0.
            const std::size_t n = std::min(max, content.size() - at);
            std::memcpy(buf, content.data() + at, n);
            at += n;
            return n;
          },
          backend::Existing::refuse);
    };
    const std::string taken = path("taken-" + c.name);
    ASSERT_TRUE(backend::write_bytes(b, taken, "theirs"));
    // Taken after the existing file is written, so the refused upload must leave exactly this set,
    // that file included.
    const auto before = names();
    auto refused = upload(taken);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Error::Kind::Exists) << refused.error().fmt();
    EXPECT_EQ(backend::read_bytes(b, taken).value_or("?"), "theirs");
    EXPECT_EQ(names(), before);

    const std::string free_name = path("free-" + c.name);
    auto made = upload(free_name);
    ASSERT_TRUE(made) << made.error().fmt();
    // The size is read from the listing, which checks the multipart object without downloading it
    // again.
    auto listed = backend::list(b, base_);
    ASSERT_TRUE(listed);
    auto it = std::find_if(listed->begin(), listed->end(), [&](const Entry& e) { return e.path == free_name; });
    ASSERT_NE(it, listed->end());
    EXPECT_EQ(it->size, c.size);
  }
  if (GetParam() == Kind::S3) expect_no_multipart_upload();
}

INSTANTIATE_TEST_SUITE_P(Peers, BackendPeer,
                         ::testing::Values(Kind::WebDav, Kind::S3, Kind::Vsftpd, Kind::Pyftpd),
                         [](const auto& info) {
                           // The strings become the last part of the test names, as in
                           // Peers/BackendPeer.ReadCapStopsAtTheCap/WebDav. Google Test requires
                           // them to be unique and made of letters, digits or underscores.
                           switch (info.param) {
                             case Kind::WebDav: return "WebDav";
                             case Kind::S3: return "S3";
                             case Kind::Vsftpd: return "Vsftpd";
                             case Kind::Pyftpd: return "Pyftpd";
                           }
                           return "?";
                         });

}  // namespace
}  // namespace vellora

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new vellora::ApacheEnv);
  ::testing::AddGlobalTestEnvironment(new vellora::test::MotoEnv);
  ::testing::AddGlobalTestEnvironment(new vellora::FtpEnv);
  // The environments have to be registered before this call. Google Test owns them, sets them up
  // in the order added and tears them down in reverse.
  return RUN_ALL_TESTS();
}
