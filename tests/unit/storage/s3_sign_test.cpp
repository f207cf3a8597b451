// S3 request signing against Amazon's published SigV4 examples, and the pure
// pieces around it: client set-up, encodings, paths and queries.
#include <gtest/gtest.h>

#include "src/storage/s3/s3.h"

namespace vellora {
namespace {

using namespace std::chrono;

const std::string kAccess = "AKIAIOSFODNN7EXAMPLE";
const std::string kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const util::SystemTime k20130524 = sys_days{year{2013} / May / 24};

s3::SigningInput example(std::string method, std::string path, std::string query,
                         std::vector<std::pair<std::string, std::string>> extra,
                         std::string payload = std::string(s3::kEmptySha256)) {
  s3::SigningInput in;
  in.method = std::move(method);
  in.path = std::move(path);
  in.query = std::move(query);
  in.headers = {{"host", "examplebucket.s3.amazonaws.com"},
                {"x-amz-content-sha256", payload},
                {"x-amz-date", "20130524T000000Z"}};
  for (auto& h : extra) in.headers.push_back(std::move(h));
  in.payload_hash = payload;
  in.time = k20130524;
  in.region = "us-east-1";
  in.access_key = kAccess;
  in.secret_key = kSecret;
  return in;
}

TEST(S3SignV4, AmazonPublishedExamples) {
  struct Case {
    std::string name;
    s3::SigningInput in;
    std::string signature;
  };
  const std::vector<Case> cases{
      {"GET object with Range",
       example("GET", "/test.txt", "", {{"range", "bytes=0-9"}}),
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT object",
       example("PUT", "/test%24file.text", "",
               {{"date", "Fri, 24 May 2013 00:00:00 GMT"},
                {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
               "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"),
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET bucket lifecycle", example("GET", "/", "lifecycle=", {}),
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"GET bucket (list objects)", example("GET", "/", "max-keys=2&prefix=J", {}),
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) EXPECT_EQ(s3::sign_v4(c.in).signature, c.signature) << c.name;
}

TEST(S3SignV4, PayloadHashOfThePutExample) {
  EXPECT_EQ(s3::sha256_hex("Welcome to Amazon S3."),
            "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  EXPECT_EQ(s3::sha256_hex(""), s3::kEmptySha256);
}

TEST(S3Sign, ListExampleThroughTheClientSigner) {
  auto c = s3::S3Client::create("https://examplebucket.s3.amazonaws.com", "us-east-1", kAccess,
                                kSecret);
  auto req = s3::sign(c, "GET", "/", {{"prefix", "J"}, {"max-keys", "2"}}, s3::kEmptySha256,
                      k20130524);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.url, "https://examplebucket.s3.amazonaws.com/?max-keys=2&prefix=J");
  ASSERT_GE(req.headers.size(), 4u);
  // The four signing headers, in this order and in lower case.
  EXPECT_EQ(req.headers[0], (http::Header{"host", "examplebucket.s3.amazonaws.com"}));
  EXPECT_EQ(req.headers[1], (http::Header{"x-amz-content-sha256", std::string(s3::kEmptySha256)}));
  EXPECT_EQ(req.headers[2], (http::Header{"x-amz-date", "20130524T000000Z"}));
  EXPECT_EQ(req.headers[3],
            (http::Header{"authorization",
                          "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
                          "aws4_request, SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
                          "Signature=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"}));
}

TEST(S3Sign, CanonicalRequestAndStringToSign) {
  auto s = s3::sign_v4(example("GET", "/", "max-keys=2&prefix=J", {}));
  EXPECT_EQ(s.canonical_request,
            "GET\n/\nmax-keys=2&prefix=J\nhost:examplebucket.s3.amazonaws.com\n"
            "x-amz-content-sha256:" + std::string(s3::kEmptySha256) +
                "\nx-amz-date:20130524T000000Z\n\nhost;x-amz-content-sha256;x-amz-date\n" +
                std::string(s3::kEmptySha256));
  EXPECT_EQ(s.string_to_sign,
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "df57d21db20da04d7fa30298dd4488ba3a2b47ca3a489c74750e0f1e7df1b9b7");
}

TEST(S3Sign, NoQueryMeansNoQuestionMarkAndEmptyThirdLine) {
  auto c = s3::S3Client::create("http://10.0.0.5:9000/", "", "ak", "sk");
  auto t = k20130524 + hours(3) + minutes(4) + seconds(5);
  auto req = s3::sign(c, "PUT", "/bucket/a%20b", {}, s3::kUnsignedPayload, t);
  EXPECT_EQ(req.url, "http://10.0.0.5:9000/bucket/a%20b");
  EXPECT_EQ(req.headers[0].value, "10.0.0.5:9000");
  EXPECT_EQ(req.headers[2].value, "20130524T030405Z");
  EXPECT_NE(req.headers[3].value.find("/20130524/us-east-1/s3/aws4_request"), std::string::npos);

  s3::SigningInput in;
  in.method = "PUT";
  in.path = "/bucket/a%20b";
  auto canonical = s3::sign_v4(in).canonical_request;
  EXPECT_TRUE(canonical.starts_with("PUT\n/bucket/a%20b\n\n")) << canonical;

  // Another second gives another date header and signature.
  auto later = s3::sign(c, "PUT", "/bucket/a%20b", {}, s3::kUnsignedPayload, t + seconds(1));
  EXPECT_NE(later.headers[2].value, req.headers[2].value);
  EXPECT_NE(later.headers[3].value, req.headers[3].value);

  // An invalid method name falls back to GET.
  EXPECT_EQ(s3::sign(c, "BAD METHOD", "/", {}, s3::kEmptySha256, t).method, "GET");
}

TEST(S3Client, CreateNormalisesItsTexts) {
  struct Case {
    std::string endpoint, region, endpoint_out, region_out;
  };
  for (const auto& c : std::vector<Case>{
           {"", "", "https://s3.amazonaws.com", "us-east-1"},
           {"   ", "   ", "https://s3.amazonaws.com", "us-east-1"},
           {"10.0.0.5:9000/", "eu-west-1", "https://10.0.0.5:9000", "eu-west-1"},
           {"http://10.0.0.5:9000/", " us-west-0 ", "http://10.0.0.5:9000", "us-west-0"},
           {" https://minio.local// ", "x", "https://minio.local", "x"},
       }) {
    auto client = s3::S3Client::create(c.endpoint, c.region, " key ", "\tsecret\n");
    EXPECT_EQ(client.endpoint, c.endpoint_out) << c.endpoint;
    EXPECT_EQ(client.region, c.region_out) << c.region;
    EXPECT_EQ(client.access_key, "key");
    EXPECT_EQ(client.secret_key, "secret");
    EXPECT_EQ(client.client.options().total_timeout, http::timeouts().client_short);
  }
  EXPECT_EQ(s3::host_of("https://10.0.0.5:9000"), "10.0.0.5:9000");
  EXPECT_EQ(s3::host_of("https://s3.amazonaws.com/x"), "s3.amazonaws.com");
  EXPECT_EQ(s3::host_of("minio:9000/path"), "minio:9000");
}

TEST(S3Paths, KeyPath) {
  struct Case {
    std::string key, path;
  };
  for (const auto& c : std::vector<Case>{
           {"", ""},
           {"///", ""},
           {"/docs/a b.txt", "/docs/a%20b.txt"},
           {"docs/", "/docs/"},
           {"a//b", "/a//b"},
           {"\xC3\xBC", "/%C3%BC"},
           {"a+b=c&d", "/a%2Bb%3Dc%26d"},
           {"x/y/z.txt", "/x/y/z.txt"},
       }) {
    EXPECT_EQ(s3::key_path(c.key), c.path) << c.key;
  }
}

TEST(S3Paths, UriEncode) {
  EXPECT_EQ(s3::uri_encode("AZaz09-._~", true), "AZaz09-._~");
  EXPECT_EQ(s3::uri_encode("a/b c", false), "a/b%20c");
  EXPECT_EQ(s3::uri_encode("a/b c", true), "a%2Fb%20c");
  EXPECT_EQ(s3::uri_encode("\xE2\x82\xAC", true), "%E2%82%AC");
  EXPECT_EQ(s3::uri_encode("", true), "");
}

TEST(S3Paths, CanonicalQuerySortsEncodedPairs) {
  EXPECT_EQ(s3::canonical_query({}), "");
  EXPECT_EQ(s3::canonical_query({{"uploads", ""}}), "uploads=");
  EXPECT_EQ(s3::canonical_query({{"prefix", "a b/"},
                                 {"list-type", "2"},
                                 {"delimiter", "/"},
                                 {"continuation-token", "t+k="}}),
            "continuation-token=t%2Bk%3D&delimiter=%2F&list-type=2&prefix=a%20b%2F");
  EXPECT_EQ(s3::canonical_query({{"uploadId", "x"}, {"partNumber", "2"}}),
            "partNumber=2&uploadId=x");
}

TEST(S3Paths, SplitBucket) {
  struct Case {
    std::string text;
    s3::Bucket bucket;
  };
  for (const auto& c : std::vector<Case>{
           {"media", {"media", ""}},
           {"media/photos", {"media", "photos/"}},
           {"/media/photos/2024//", {"media", "photos/2024/"}},
           {"", {"", ""}},
       }) {
    EXPECT_EQ(s3::split_bucket(c.text), c.bucket) << c.text;
  }
}

TEST(S3Upload, PartSize) {
  struct Case {
    std::uint64_t size, part;
  };
  for (auto c : {Case{67'108'865, 67'108'864}, Case{1'000'000'000'000, 100'663'296},
                 Case{671'088'640'000, 67'108'864}, Case{671'088'640'001, 68'157'440}}) {
    EXPECT_EQ(s3::part_size(c.size), c.part) << c.size;
  }
  // 1,000,000,000,000 bytes in 96 MiB parts: 9935 of them.
  auto p = s3::part_size(1'000'000'000'000);
  EXPECT_EQ((1'000'000'000'000 + p - 1) / p, 9935u);
}

TEST(S3Upload, CompleteXml) {
  EXPECT_EQ(s3::complete_xml({"\"abc\"", "<&'>"}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><CompleteMultipartUpload "
            "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Part><PartNumber>1</PartNumber>"
            "<ETag>&quot;abc&quot;</ETag></Part><Part><PartNumber>2</PartNumber>"
            "<ETag>&lt;&amp;&apos;&gt;</ETag></Part></CompleteMultipartUpload>");
}

}  // namespace
}  // namespace vellora
