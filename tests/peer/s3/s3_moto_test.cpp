// The S3 provider against a real moto_server with signature checking on:
// round trips small and multipart, listings with paging and folders, folder
// markers, tree deletes, bucket lists and the wrong-secret sentence.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "src/base/util.h"
#include "src/storage/http_helpers.h"
#include "src/storage/s3/s3.h"
#include "support/moto_env.h"
#include "support/pattern.h"

namespace vellora {
namespace {

test::MotoEnv* const moto_env =
    static_cast<test::MotoEnv*>(::testing::AddGlobalTestEnvironment(new test::MotoEnv));

class S3Moto : public ::testing::Test {
 protected:
  // A client of the signature-checking server (see moto_peer.h).
  static s3::S3Client client(std::string secret = {}) {
    const auto& m = test::MotoEnv::instance()->signed_server();
    return s3::S3Client::create(m.endpoint(), "us-east-1", m.access_key(),
                                secret.empty() ? m.secret_key() : secret);
  }
  // A client of the server without signature checks, for delimited and
  // prefixed listings and keys with special characters.
  static s3::S3Client open() {
    const auto& m = test::MotoEnv::instance()->open_server();
    return s3::S3Client::create(m.endpoint(), "us-east-1", m.access_key(), m.secret_key());
  }

  // A fresh bucket per test, so that tests do not see each other's objects.
  static std::string make_bucket(const s3::S3Client& c = client()) {
    std::string name = "vellora-" + std::to_string(++counter_) + "-" +
                       std::to_string(::getpid());
    auto r = s3::send(c, "PUT", "/" + name, {}, {});
    EXPECT_TRUE(r.has_value()) << r.error().fmt();
    return name;
  }

  // Every key of the bucket under the prefix (a prefix needs the open server).
  static std::vector<std::string> keys(const s3::S3Client& c, const std::string& bucket,
                                       const std::string& prefix = {}) {
    auto l = s3::list_objects(c, bucket, prefix, false);
    EXPECT_TRUE(l.has_value()) << l.error().fmt();
    std::vector<std::string> out;
    if (l)
      for (const auto& o : l->objects) out.push_back(o.key);
    return out;
  }

  static inline int counter_ = 0;
  test::TempDir dir_;
};

TEST_F(S3Moto, SignatureIsCheckedAndWrongSecretGetsTheHint) {
  std::string bucket = make_bucket();
  ASSERT_TRUE(s3::write(client(), bucket, "/a.txt", "a").has_value());
  auto ok = s3::list_objects(client(), bucket, "", false);
  ASSERT_TRUE(ok.has_value()) << ok.error().fmt();
  EXPECT_EQ(ok->objects.size(), 1u);

  auto wrong = s3::list_objects(client("not-the-secret"), bucket, "", false);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().form, Error::Form::S3);
  EXPECT_EQ(wrong.error().status, 403);
  EXPECT_EQ(wrong.error().kind, Error::Kind::Auth);
  auto sentence = wrong.error().fmt();
  EXPECT_TRUE(sentence.starts_with("SignatureDoesNotMatch (403): ")) << sentence;
  EXPECT_TRUE(sentence.ends_with(" \u2014 the Secret Access Key does not match the Access Key ID"))
      << sentence;
  EXPECT_FALSE(s3::read(client("not-the-secret"), bucket, "/a.txt").has_value());

  const auto& m = test::MotoEnv::instance()->signed_server();
  auto unknown = s3::read(s3::S3Client::create(m.endpoint(), "", "AKIANOSUCHKEY0000000", "x"),
                          bucket, "/a.txt");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().fmt().starts_with("InvalidAccessKeyId (403)"))
      << unknown.error().fmt();
}

// Upload, download and read back on a server that checks every signature:
// an empty file, a small one and one of 64 MiB + 1 byte (two parts).
TEST_F(S3Moto, RoundTripsOfEverySize) {
  std::string bucket = make_bucket();
  struct Case {
    std::string path;
    std::size_t size;
  };
  for (const auto& c : std::vector<Case>{
           {"/empty.bin", 0},
           {"/dir/small file.txt", 13},
           {"/big/multipart.bin", (64u << 20) + 1},
       }) {
    const std::string content = test::pattern(c.size);
    const auto local = (dir_ / "up").string();
    test::write_file(local, content);
    auto up = s3::upload(client(), bucket, c.path, local);
    ASSERT_TRUE(up.has_value()) << c.path << ": " << up.error().fmt();

    const auto back = (dir_ / "down").string();
    test::write_file(back, "stale content to be replaced");
    auto down = s3::download(client(), bucket, c.path, back);
    ASSERT_TRUE(down.has_value()) << c.path << ": " << down.error().fmt();
    EXPECT_TRUE(test::read_file(back) == content) << c.path;
    if (c.size > 10) {
      // A range is asked for alone and lands alone.
      backend::DownloadOptions part{backend::ByteRange{3, c.size - 5}, {}};
      auto n = s3::download(client(), bucket, c.path, back, part);
      ASSERT_TRUE(n.has_value()) << c.path << ": " << n.error().fmt();
      EXPECT_EQ(*n, c.size - 5);
      EXPECT_TRUE(test::read_file(back) == content.substr(3, c.size - 5)) << c.path;
    }

    if (c.size < (1u << 20)) {
      auto bytes = s3::read(client(), bucket, c.path);
      ASSERT_TRUE(bytes.has_value()) << bytes.error().fmt();
      EXPECT_EQ(*bytes, content);
    }
  }
  auto l = s3::list_objects(client(), bucket, "", false);
  ASSERT_TRUE(l.has_value()) << l.error().fmt();
  std::map<std::string, std::uint64_t> sizes;
  for (const auto& o : l->objects) sizes[o.key] = o.size;
  EXPECT_EQ(sizes, (std::map<std::string, std::uint64_t>{{"big/multipart.bin", (64u << 20) + 1},
                                                         {"dir/small file.txt", 13},
                                                         {"empty.bin", 0}}));
}

TEST_F(S3Moto, KeysWithSpecialCharacters) {
  auto c = open();
  std::string bucket = make_bucket(c);
  for (const std::string path : {"/dir/\xC3\xA4 b+c&d=e.txt", "/x/100%.txt", "/a//b/~t.txt"}) {
    const auto local = (dir_ / "up").string();
    test::write_file(local, path);
    ASSERT_TRUE(s3::upload(c, bucket, path, local).has_value()) << path;
    EXPECT_EQ(s3::read(c, bucket, path).value(), path);
  }
  auto all = keys(c, bucket);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"a//b/~t.txt", "dir/\xC3\xA4 b+c&d=e.txt",
                                           "x/100%.txt"}));
}

TEST_F(S3Moto, WriteReadDeleteAndCappedRead) {
  std::string bucket = make_bucket();
  ASSERT_TRUE(s3::write(client(), bucket, "//notes/a.txt", "hello").has_value());
  EXPECT_EQ(keys(client(), bucket), std::vector<std::string>{"notes/a.txt"});
  EXPECT_EQ(s3::read(client(), bucket, "/notes/a.txt").value(), "hello");
  ASSERT_TRUE(s3::write(client(), bucket, "/notes/a.txt", "").has_value());
  EXPECT_EQ(s3::read(client(), bucket, "/notes/a.txt").value(), "");

  ASSERT_TRUE(s3::write(client(), bucket, "/notes/b.txt", std::string(5000, 'b')).has_value());
  EXPECT_EQ(s3::read(client(), bucket, "/notes/b.txt", 1000).error(),
            backend::size_cap_error(5000, 1000));
  EXPECT_EQ(s3::read(client(), bucket, "/notes/b.txt", 5000).value().size(), 5000u);

  ASSERT_TRUE(s3::remove(client(), bucket, "/notes/a.txt", false).has_value());
  EXPECT_EQ(keys(client(), bucket), std::vector<std::string>{"notes/b.txt"});
  // Deleting what is not there is no error on S3.
  EXPECT_TRUE(s3::remove(client(), bucket, "/notes/a.txt", false).has_value());
}

TEST_F(S3Moto, FailedDownloadLeavesAnExistingFileAlone) {
  std::string bucket = make_bucket();
  const auto local = (dir_ / "keep").string();
  test::write_file(local, "precious");
  auto r = s3::download(client(), bucket, "/missing.txt", local);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().form, Error::Form::S3);
  EXPECT_EQ(r.error().status, 404);
  EXPECT_EQ(r.error().kind, Error::Kind::NotFound);
  EXPECT_TRUE(r.error().fmt().starts_with("NoSuchKey (404)")) << r.error().fmt();
  EXPECT_EQ(test::read_file(local), "precious");
}

TEST_F(S3Moto, ListingWithFoldersAndMarkers) {
  auto c = open();
  std::string bucket = make_bucket(c);
  for (auto key : {"a/x.txt", "a/b/y.txt", "top.txt"})
    ASSERT_TRUE(s3::write(c, bucket, key, "1").has_value());
  ASSERT_TRUE(s3::mkdir(c, bucket, "/a/").has_value());  // marker a/
  ASSERT_TRUE(s3::mkdir(c, bucket, "new").has_value());  // marker new/
  ASSERT_TRUE(s3::mkdir(c, bucket, "///").has_value());  // the start folder: nothing
  auto all = keys(c, bucket);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"a/", "a/b/y.txt", "a/x.txt", "new/", "top.txt"}));

  auto root = s3::list(c, bucket, "/");
  ASSERT_TRUE(root.has_value()) << root.error().fmt();
  ASSERT_EQ(root->size(), 3u);
  EXPECT_EQ((*root)[0], (Entry{"top.txt", "/top.txt", false, 1, (*root)[0].modified}));
  EXPECT_TRUE((*root)[0].modified.has_value());
  EXPECT_EQ((*root)[1], (Entry{"a", "/a", true, 0, std::nullopt}));
  EXPECT_EQ((*root)[2], (Entry{"new", "/new", true, 0, std::nullopt}));

  // The folder's own marker is not one of its members.
  auto a = s3::list(c, bucket, "/a");
  ASSERT_TRUE(a.has_value());
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ((*a)[0].path, "/a/x.txt");
  EXPECT_EQ((*a)[1].path, "/a/b");
  EXPECT_TRUE((*a)[1].is_dir);

  // One item alone describes it as its folder's listing does.
  for (const auto& listed : {(*root)[0], (*root)[1], (*root)[2], (*a)[1]}) {
    auto one = s3::stat(c, bucket, listed.path);
    ASSERT_TRUE(one.has_value()) << listed.path << ": " << one.error().fmt();
    EXPECT_EQ(one->name, listed.name);
    EXPECT_EQ(one->path, listed.path);
    EXPECT_EQ(one->is_dir, listed.is_dir);
    EXPECT_EQ(one->size, listed.size);
    EXPECT_EQ(one->modified.has_value(), listed.modified.has_value()) << listed.path;
    if (one->modified && listed.modified) {
      EXPECT_EQ(util::parse_rfc3339(*one->modified), util::parse_rfc3339(*listed.modified));
    }
  }
  for (const char* missing : {"/nope", "/a/nope", "/to"}) {
    auto none = s3::stat(c, bucket, missing);
    ASSERT_FALSE(none.has_value()) << missing;
    EXPECT_EQ(none.error().kind, Error::Kind::NotFound) << missing;
  }

  EXPECT_TRUE(s3::list(c, bucket, "/new")->empty());
  // A path naming a file lists nothing.
  EXPECT_TRUE(s3::list(c, bucket, "/top.txt")->empty());
  EXPECT_EQ(s3::probe(c, bucket).value(), 3u);
}

TEST_F(S3Moto, ManyKeysPageAndATreeDeletesWhole) {
  auto c = open();
  std::string bucket = make_bucket(c);
  constexpr int kKeys = 1005;  // more than one page of 1000
  std::atomic<int> next{0}, failures{0};
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < 8; ++w) {
      writers.emplace_back([&] {
        for (int i; (i = next++) < kKeys;) {
          if (!s3::write(c, bucket, "many/sub/f" + std::to_string(i), "x")) ++failures;
        }
      });
    }
  }
  ASSERT_EQ(failures.load(), 0);
  ASSERT_TRUE(s3::write(c, bucket, "keep/me.txt", "k").has_value());
  ASSERT_TRUE(s3::mkdir(c, bucket, "/many").has_value());

  auto sub = s3::list(c, bucket, "/many/sub");
  ASSERT_TRUE(sub.has_value()) << sub.error().fmt();
  EXPECT_EQ(sub->size(), std::size_t(kKeys));
  EXPECT_EQ(keys(c, bucket, "many/").size(), std::size_t(kKeys + 1));  // with the marker

  ASSERT_TRUE(s3::remove(c, bucket, "/many", true).has_value());
  EXPECT_EQ(keys(c, bucket), std::vector<std::string>{"keep/me.txt"});
}

TEST_F(S3Moto, DeleteFilesAndFolders) {
  auto c = open();
  std::string bucket = make_bucket(c);
  for (auto key : {"a/b/1", "a/b/2", "a/b", "a/c"})
    ASSERT_TRUE(s3::write(c, bucket, key, "1").has_value());

  // Flag clear on a/b: the single object a/b.
  ASSERT_TRUE(s3::remove(c, bucket, "/a/b", false).has_value());
  auto left = keys(c, bucket);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a/b/1", "a/b/2", "a/c"}));

  // A trailing "/" makes a folder even with the flag clear.
  ASSERT_TRUE(s3::remove(c, bucket, "/a/b/", false).has_value());
  EXPECT_EQ(keys(c, bucket), std::vector<std::string>{"a/c"});

  // An empty folder is no error.
  EXPECT_TRUE(s3::remove(c, bucket, "/nothing", true).has_value());

  EXPECT_EQ(s3::remove(c, bucket, "/", true).error(),
            Error::other("won't delete the folder the connection opens at", Error::Kind::Forbidden));
  EXPECT_EQ(keys(c, bucket), std::vector<std::string>{"a/c"});
}

TEST_F(S3Moto, StartFolderInsideTheBucket) {
  auto c = open();
  std::string bucket = make_bucket(c);
  const std::string text = bucket + "/base/inner";
  ASSERT_TRUE(s3::write(c, text, "/x.txt", "x").has_value());
  ASSERT_TRUE(s3::mkdir(c, text, "/d").has_value());
  ASSERT_TRUE(s3::write(c, bucket, "outside.txt", "o").has_value());
  auto all = keys(c, bucket);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"base/inner/d/", "base/inner/x.txt", "outside.txt"}));

  auto root = s3::list(c, text, "/");
  ASSERT_TRUE(root.has_value()) << root.error().fmt();
  ASSERT_EQ(root->size(), 2u);
  EXPECT_EQ((*root)[0].path, "/x.txt");
  EXPECT_EQ((*root)[1].path, "/d");
  EXPECT_EQ(s3::read(c, text, "x.txt").value(), "x");

  ASSERT_TRUE(s3::remove(c, text, "/d", true).has_value());
  EXPECT_EQ(s3::remove(c, text, "", true).error().text,
            "won't delete the folder the connection opens at");
  all = keys(c, bucket);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"base/inner/x.txt", "outside.txt"}));
}

TEST_F(S3Moto, ListBuckets) {
  std::string a = make_bucket(), b = make_bucket();
  auto text = s3::list_buckets(client());
  ASSERT_TRUE(text.has_value()) << text.error().fmt();
  EXPECT_NE(text->find("ListAllMyBucketsResult"), std::string::npos);
  EXPECT_NE(text->find("<Name>" + a + "</Name>"), std::string::npos);
  EXPECT_NE(text->find("<Name>" + b + "</Name>"), std::string::npos);
}

TEST_F(S3Moto, MissingBucketSaysSo) {
  auto r = s3::read(client(), "no-such-bucket-here", "/x.txt");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().fmt().starts_with("NoSuchBucket (404)")) << r.error().fmt();
  EXPECT_TRUE(r.error().fmt().ends_with(
      "that bucket does not exist at this endpoint. Check the bucket name and region"));
}

}  // namespace
}  // namespace vellora
