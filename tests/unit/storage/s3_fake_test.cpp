// S3 behaviour a real store does not show on demand, against the scripted
// loopback server: a failed completion inside a 200 answer, a continuation
// token that repeats, capped reads, and refusals that send nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "src/storage/http_helpers.h"
#include "src/storage/s3/s3.h"
#include "support/temp_env.h"
#include "support/http_fake_server.h"

namespace vellora {
namespace {

class S3Fake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new test::FakeHttpServer();
    ASSERT_TRUE(server_->start()) << "cannot start tests/scripts/http_fake_server.py";
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  s3::S3Client client() const {
    return s3::S3Client::create("http://127.0.0.1:" + std::to_string(server_->port()), "", "ak",
                                "sk");
  }

  // How often each route was asked for so far.
  static nlohmann::json counts() {
    auto r = http::Client().send(http::Request("GET", server_->url("/count")));
    return nlohmann::json::parse(r.value().read_all(http::kMaxAnswerBody).value());
  }
  static int count(const nlohmann::json& j, const std::string& name) {
    return j.contains(name) ? j[name].get<int>() : 0;
  }

  static inline test::FakeHttpServer* server_ = nullptr;
};

TEST_F(S3Fake, CompletionErrorInsideA200FailsAndAborts) {
  test::TempDir dir;
  const std::string file = (dir / "big").string();
  {
    // 64 MiB + 1: two parts (sparse, so it costs no disk).
    test::write_file(file, "");
    ASSERT_EQ(::truncate(file.c_str(), (64 << 20) + 1), 0);
  }
  auto before = counts();
  auto r = s3::upload_file(client(), "s3", "dir/big.bin", file);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().form, Error::Form::S3);
  EXPECT_EQ(r.error().status, 200);
  EXPECT_NE(r.error().text.find("<Code>InternalError</Code>"), std::string::npos);
  EXPECT_EQ(r.error().fmt(), "InternalError (200): We encountered an internal error.");

  auto after = counts();
  EXPECT_EQ(count(after, "s3-start") - count(before, "s3-start"), 1);
  EXPECT_EQ(count(after, "s3-part") - count(before, "s3-part"), 2);
  EXPECT_EQ(count(after, "s3-complete") - count(before, "s3-complete"), 1);
  EXPECT_EQ(count(after, "s3-abort") - count(before, "s3-abort"), 1);
  // The ETags go back quoted and escaped, in part order.
  std::string body = after["s3-complete-body"];
  EXPECT_NE(body.find("<Part><PartNumber>1</PartNumber><ETag>&quot;etag-1&quot;</ETag></Part>"
                      "<Part><PartNumber>2</PartNumber><ETag>&quot;etag-2&quot;</ETag></Part>"),
            std::string::npos)
      << body;
}

TEST_F(S3Fake, RepeatedContinuationTokenEndsTheListing) {
  auto before = counts();
  auto l = s3::list_objects(client(), "s3", "", true);
  ASSERT_TRUE(l.has_value()) << l.error().fmt();
  auto after = counts();
  // The first page hands out "same", the second hands it out again: stop.
  EXPECT_EQ(count(after, "s3-list") - count(before, "s3-list"), 2);
  EXPECT_EQ(l->objects.size(), 2u);
}

TEST_F(S3Fake, RootDeleteIsRefusedWithoutARequest) {
  auto before = counts();
  for (const auto& path : {"", "/", "///"}) {
    for (bool is_dir : {true, false}) {
      auto r = s3::remove(client(), "s3", path, is_dir);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), Error::other("won't delete the folder the connection opens at",
                                        Error::Kind::Forbidden));
      // Also with a start folder inside the bucket.
      EXPECT_EQ(s3::remove(client(), "s3/some/prefix", path, is_dir).error(), r.error());
    }
  }
  EXPECT_EQ(counts(), before);
}

TEST_F(S3Fake, CappedReadRefusesLargeObjects) {
  auto c = client();
  struct Case {
    std::string path;
    std::optional<std::uint64_t> cap;
    std::optional<std::uint64_t> size;  // refused with this size when set
    std::size_t length = 0;             // read otherwise
  };
  for (const auto& k : std::vector<Case>{
           {"/big-100", 100, std::nullopt, 100},
           {"/big-101", 100, 101, 0},                     // Content-Length says so
           {"/big-5000", std::nullopt, std::nullopt, 5000},  // no cap
           {"/stream-50", 100, std::nullopt, 50},
       }) {
    auto r = s3::read(c, "s3", k.path, k.cap);
    if (k.size) {
      ASSERT_FALSE(r.has_value()) << k.path;
      EXPECT_EQ(r.error(), backend::size_cap_error(*k.size, *k.cap)) << k.path;
    } else {
      ASSERT_TRUE(r.has_value()) << k.path << ": " << r.error().fmt();
      EXPECT_EQ(r->size(), k.length) << k.path;
    }
  }
  // Without a Content-Length the bytes seen past the cap are reported.
  auto r = s3::read(c, "s3", "/stream-300000", 1000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().form, Error::Form::Other);
  EXPECT_TRUE(r.error().text.starts_with("file is ")) << r.error().text;
  EXPECT_TRUE(r.error().text.ends_with(
      " bytes, above the 1000 byte cap \u2014 open the full file another way"));
}

TEST_F(S3Fake, StatusErrorsCarryTheBody) {
  auto r = s3::read(client(), "s3", "/missing.txt");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::s3(404, "<Error><Code>NoSuchKey</Code></Error>"));
}

TEST_F(S3Fake, MissingLocalFileFailsBeforeAnyRequest) {
  test::TempDir dir;
  const std::string missing = (dir / "nope").string();
  auto before = counts();
  auto r = s3::upload(client(), "s3", "/a.txt", missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::other(missing + ": No such file or directory", Error::Kind::NotFound));
  EXPECT_EQ(counts(), before);
}

}  // namespace
}  // namespace vellora
