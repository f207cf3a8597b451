/*
 * Checks how the pCloud provider picks a host, splits paths and reads answers, using canned
 * responses instead of a connection. The service can report a failure inside an HTTP 200, so
 * parse_answer has three outcomes: a JSON value, a refusal with pCloud's own code, or an error for
 * a bad status or unreadable body. api_error then turns such a code into the application's error
 * kinds.
 */
#include <gtest/gtest.h>

#include "src/storage/api_bases.h"
#include "src/storage/pcloud/pcloud.h"

namespace vellora {
namespace {

TEST(Pcloud, ApiBaseMapsWebAddressesToRegions) {
  backend::ApiBases bases;
  bases.pcloud_us = "http://127.0.0.1:1";
  bases.pcloud_eu = "http://127.0.0.1:2";
  // Two different ports make the regions distinguishable; the override ends with the test.
  backend::ScopedApiBases scoped(bases);
  struct Case {
    std::string endpoint, base;
  } cases[] = {
      {"", bases.pcloud_us},
      {"www.pcloud.com", bases.pcloud_us},
      {"https://my.pcloud.com/", bases.pcloud_us},
      {"e1.pcloud.com", bases.pcloud_eu},
      {"https://e.pcloud.com", bases.pcloud_eu},
      {"api.example.net", "https://api.example.net"},
      {"http://127.0.0.1:9000/", "http://127.0.0.1:9000"},
  };
  for (const auto& c : cases) EXPECT_EQ(pcloud::api_base(c.endpoint), c.base) << c.endpoint;
  // Trailing "/" go before the emptiness check: "/" alone is the US host.
  EXPECT_EQ(pcloud::api_base("  / "), bases.pcloud_us);
  EXPECT_EQ(pcloud::other_region(bases.pcloud_us), bases.pcloud_eu);
  EXPECT_EQ(pcloud::other_region(bases.pcloud_eu), bases.pcloud_us);
  // A base that is neither region gets the EU host as its other one.
  EXPECT_EQ(pcloud::other_region("https://elsewhere"), bases.pcloud_eu);
}

TEST(Pcloud, RegionHostsOfTheBuild) {
  backend::ApiBases bases;
  EXPECT_EQ(bases.pcloud_us.size(), 22u);
  EXPECT_EQ(bases.pcloud_eu.size(), 23u);
}

TEST(Pcloud, FullPathAndUploadSplit) {
  // With an empty path the start folder itself is the target, so "/Docs" splits into "/" and
  // "Docs". The root has no name at all.
  struct Case {
    std::string base, path, full, folder, name;
  } cases[] = {
      {"/", "", "/", "/", ""},
      {"/", "/a.txt", "/a.txt", "/", "a.txt"},
      {"/", "//x/y/", "/x/y", "/x", "y"},
      {"/Docs", "/", "/Docs", "/", "Docs"},
      {"/Docs", "a/b.bin", "/Docs/a/b.bin", "/Docs/a", "b.bin"},
      {"/Docs", "/say \"hi\".txt", "/Docs/say \"hi\".txt", "/Docs", "say \"hi\".txt"},
  };
  for (const auto& c : cases) {
    const std::string full = pcloud::full_path(c.base, c.path);
    EXPECT_EQ(full, c.full) << c.base << " " << c.path;
    // split_upload_path gets what full_path returned, which starts with a slash and ends in none
    // except for the root.
    auto [folder, name] = pcloud::split_upload_path(full);
    EXPECT_EQ(folder, c.folder) << full;
    EXPECT_EQ(name, c.name) << full;
  }
}

TEST(Pcloud, DispositionNameHidesQuotesAndLineBreaks) {
  // A quote would end the quoted header value and a line break would end the header line. Each
  // such byte becomes one "_", so CR LF gives two; the é passes unchanged.
  EXPECT_EQ(pcloud::disposition_name("say \"hi\".txt"), "say _hi_.txt");
  EXPECT_EQ(pcloud::disposition_name("a\r\nb"), "a__b");
  EXPECT_EQ(pcloud::disposition_name("plain é.bin"), "plain é.bin");
}

TEST(Pcloud, ApiErrors) {
  // Every row has the same message, so the kind can only come from the code. The status field has
  // 16 bits: 65535 still fits, while larger codes give 0 rather than a wrapped number (70000 would
  // become 4464). The text keeps the full code either way.
  struct Case {
    std::int64_t code;
    std::uint16_t status;
    std::string text;
    Error::Kind kind;
  } cases[] = {
      {2009, 2009, "File not found. (code 2009)", Error::Kind::NotFound},
      {2005, 2005, "File not found. (code 2005)", Error::Kind::NotFound},
      {2004, 2004, "File not found. (code 2004)", Error::Kind::Exists},
      {2000, 2000, "File not found. (code 2000)", Error::Kind::Auth},
      {2001, 2001, "File not found. (code 2001)", Error::Kind::Invalid},
      {65535, 65535, "File not found. (code 65535)", Error::Kind::Other},
      {65536, 0, "File not found. (code 65536)", Error::Kind::Other},
      {70000, 0, "File not found. (code 70000)", Error::Kind::Other},
  };
  for (const auto& c : cases) {
    Error e = pcloud::api_error(c.code, "File not found.");
    EXPECT_EQ(e.form, Error::Form::Api);
    EXPECT_EQ(e.provider, "pCloud");
    EXPECT_EQ(e.status, c.status) << c.code;
    EXPECT_EQ(e.text, c.text);
    EXPECT_EQ(e.kind, c.kind) << c.code;
  }
}

TEST(Pcloud, ParseAnswer) {
  using Headers = http::Headers;
  // Success: result 0, missing, not an integer, or no object at all.
  for (std::string body : {R"({"result":0,"auth":"t"})", R"({"auth":"t"})", R"({"result":"x"})", "[1]"}) {
    auto a = pcloud::parse_answer(http::Response::canned(200, Headers{}, body));
    ASSERT_TRUE(a) << body;
    EXPECT_TRUE(std::holds_alternative<json::Value>(*a)) << body;
  }
  // A non-zero result is not an error of the call: parse_answer succeeds and holds a Refusal, so a
  // caller can look at the code before giving up. An error field that is missing or no string
  // becomes "unknown error".
  struct Refused {
    std::string body;
    std::int64_t code;
    std::string text;
  } refused[] = {
      {R"({"result":2094,"error":"Invalid 'auth' provided."})", 2094, "Invalid 'auth' provided."},
      {R"({"result":2321})", 2321, "unknown error"},
      {R"({"result":1,"error":7})", 1, "unknown error"},
  };
  for (const auto& r : refused) {
    auto a = pcloud::parse_answer(http::Response::canned(200, Headers{}, r.body));
    ASSERT_TRUE(a) << r.body;
    auto* got = std::get_if<pcloud::Refusal>(&*a);
    ASSERT_NE(got, nullptr) << r.body;
    EXPECT_EQ(got->code, r.code);
    EXPECT_EQ(got->text, r.text);
  }
  // The status is judged before the body: "gateway" is no JSON either, yet this is an Api error
  // with the raw body, not a Parse error.
  auto bad_status = pcloud::parse_answer(http::Response::canned(502, Headers{}, "gateway"));
  ASSERT_FALSE(bad_status);
  EXPECT_EQ(bad_status.error().form, Error::Form::Api);
  EXPECT_EQ(bad_status.error().status, 502);
  EXPECT_EQ(bad_status.error().text, "gateway");
  auto not_json = pcloud::parse_answer(http::Response::canned(200, Headers{}, "<html>"));
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().form, Error::Form::Parse);
}

TEST(Pcloud, DownloadLinks) {
  auto link = [](std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return pcloud::link_of(*v);
  };
  auto good = link(R"({"hosts":["c1.pcloud.com","c2.pcloud.com"],"path":"/D/x.bin"})");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, "https://c1.pcloud.com/D/x.bin");
  auto with_port = link(R"({"hosts":["127.0.0.1:4443"],"path":"/f/1"})");
  ASSERT_TRUE(with_port);
  EXPECT_EQ(*with_port, "https://127.0.0.1:4443/f/1");
  for (std::string_view bad : {R"({"path":"/x"})", R"({"hosts":[],"path":"/x"})", R"({"hosts":["h"]})",
                               R"({"hosts":[1],"path":"/x"})", R"({"hosts":["evil.com/a?"],"path":"/x"})",
                               R"({"hosts":["u@evil.com"],"path":"/x"})", R"({"hosts":["h"],"path":"x"})"}) {
    auto l = link(bad);
    ASSERT_FALSE(l) << bad;
    EXPECT_EQ(l.error().form, Error::Form::Parse);
    EXPECT_EQ(l.error().text, "pCloud: no download link in the reply");
  }
}

}  // namespace
}  // namespace vellora
