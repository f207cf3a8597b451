#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "src/base/json.h"
#include "src/http/http.h"
#include "src/storage/api_bases.h"
#include "src/storage/backend.h"
#include "support/big_file.h"
#include "support/command_calls.h"
#include "support/fake_body_checks.h"
#include "support/pattern.h"
#include "support/pcloud_peer.h"
#include "support/sanitizer.h"
#include "support/temp_env.h"

namespace vellora::test {
namespace {

namespace fs = std::filesystem;

class PcloudFake : public ::testing::Test {
 protected:
  void SetUp() override {
    auto up = cloud_.start();
    ASSERT_TRUE(up) << up.error();
    backend::ApiBases b;
    b.pcloud_us = cloud_.us_url();
    b.pcloud_eu = cloud_.eu_url();
    bases_.emplace(b);
    ca_.emplace(cloud_.ca_file());
  }

  std::string control(const std::string& op) {
    auto r = cloud_.control(op);
    EXPECT_TRUE(r) << op << ": " << r.error();
    return r.value_or("");
  }
  // stats: logins at one region, or calls of one method.
  std::uint64_t stat(std::string_view group, std::string_view key) {
    auto v = json::parse(control("stats"));
    if (!v) return 0;
    const json::Value* g = v->find(group);
    const json::Value* n = g ? g->find(key) : nullptr;
    return n ? n->u64().value_or(0) : 0;
  }

  Connection connection(std::string endpoint = "", std::string bucket = "") {
    Connection c;
    c.id = "pc-1";
    c.name = "pCloud";
    c.type = ConnType::Pcloud;
    c.endpoint = std::move(endpoint);
    c.bucket = std::move(bucket);
    c.access_key = std::string(" ") + PcloudPeer::kUser + " ";
    return c;
  }
  Backend backend_for(std::string endpoint = "", std::string bucket = "") {
    return backend::build_backend(connection(std::move(endpoint), std::move(bucket)), PcloudPeer::kPassword);
  }

  PcloudPeer cloud_;
  std::optional<backend::ScopedApiBases> bases_;
  std::optional<http::ScopedTrustedCa> ca_;
  TempDir tmp_;
};

// The account lives on the EU region; the default endpoint is the US one, so
// the first sign-in is told 2321 and moves, and stays moved.
TEST_F(PcloudFake, SignInSwitchesRegionAndKeepsIt) {
  Backend b = backend_for();
  auto listed = backend::list(b, "/");
  ASSERT_TRUE(listed) << listed.error().fmt();
  EXPECT_TRUE(listed->empty());
  ASSERT_TRUE(backend::mkdir(b, "/Docs"));
  Backend clone = backend::clone_backend(b);
  ASSERT_TRUE(backend::list(clone, "/Docs"));
  EXPECT_EQ(stat("logins", "us"), 1u);
  EXPECT_EQ(stat("logins", "eu"), 1u);

  // An account on neither region the client can reach: 2321 twice.
  control("set?home=nowhere");
  Backend lost = backend_for();
  auto refused = backend::list(lost, "/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().form, Error::Form::Api);
  EXPECT_EQ(refused.error().status, 2321);
  EXPECT_EQ(refused.error().text, "the account's API host could not be found (code 2321)");
}

TEST_F(PcloudFake, EuEndpointSignsInDirectly) {
  control("set?home=eu");
  backend::ApiBases b = backend::api_bases();
  Backend eu = backend_for(b.pcloud_eu);
  ASSERT_TRUE(backend::list(eu, "/"));
  EXPECT_EQ(stat("logins", "us"), 0u);
  EXPECT_EQ(stat("logins", "eu"), 1u);
}

TEST_F(PcloudFake, WrongPasswordIsReported) {
  Backend b = backend::build_backend(connection(), "not it");
  auto r = backend::list(b, "/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 2000);
  EXPECT_EQ(r.error().kind, Error::Kind::Auth);
}

TEST_F(PcloudFake, RoundTripsAndOperations) {
  Backend b = backend_for("", "/Base/");
  control("set?home=us");
  {
    Backend root = backend_for();
    ASSERT_TRUE(backend::mkdir(root, "/Base"));
  }
  struct Case {
    std::string name;
    std::uint64_t size;
  } cases[] = {{"empty.bin", 0}, {"big.bin", 52'428'800}, {"bigger.bin", 52'428'801}};
  for (const auto& c : cases) {
    const fs::path src = tmp_.path() / ("src-" + c.name);
    ASSERT_TRUE(make_sparse_file(src, std::max<std::uint64_t>(c.size, 16)));
    if (c.size == 0) fs::resize_file(src, 0);
    ASSERT_TRUE(backend::upload(b, "/" + c.name, src.string())) << c.name;
    const fs::path back = tmp_.path() / ("back-" + c.name);
    auto got = backend::download(b, "/" + c.name, back.string());
    ASSERT_TRUE(got) << got.error().fmt();
    EXPECT_EQ(fs::file_size(back), c.size) << c.name;
    if (c.size > 0) {
      EXPECT_EQ(marks_of(back, c.size), "first|middle|last|");
    }
  }
  // Whole-file writes and reads, a quote in the name, a folder and deletion.
  const std::string quoted = "/Sub/say \"hi\" & 100%.txt";
  ASSERT_TRUE(backend::mkdir(b, "/Sub"));
  ASSERT_TRUE(backend::write_bytes(b, quoted, "hello pCloud"));
  auto text = backend::read_bytes(b, quoted);
  ASSERT_TRUE(text) << text.error().fmt();
  EXPECT_EQ(*text, "hello pCloud");
  auto capped = backend::read_bytes(b, quoted, 5);
  ASSERT_FALSE(capped);
  auto listed = backend::list(b, "/Sub/");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "say \"hi\" & 100%.txt");
  EXPECT_EQ((*listed)[0].path, quoted);
  EXPECT_EQ((*listed)[0].size, 12u);
  EXPECT_TRUE((*listed)[0].modified);

  auto top = backend::list(b, "/");
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 4u);
  EXPECT_TRUE((*top)[0].is_dir);  // folders first
  EXPECT_EQ((*top)[0].name, "Sub");
  EXPECT_EQ((*top)[2].name, "bigger.bin");
  EXPECT_EQ((*top)[2].size, 52'428'801u);

  ASSERT_TRUE(backend::copy(b, quoted, "/copy.txt"));
  EXPECT_EQ(backend::read_bytes(b, "/copy.txt").value_or(""), "hello pCloud");

  auto exists = backend::mkdir(b, "/Sub");
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().kind, Error::Kind::Exists);
  auto missing = backend::read_bytes(b, "/nope.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Error::Kind::NotFound);
  auto no_folder = backend::write_bytes(b, "/Nowhere/x.txt", "x");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().kind, Error::Kind::NotFound);

  ASSERT_TRUE(backend::remove(b, "/Sub", true));
  ASSERT_TRUE(backend::remove(b, "/copy.txt", false));
  auto gone = backend::list(b, "/Sub");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, Error::Kind::NotFound);
  EXPECT_FALSE(backend::remove(b, "/", true));  // the start folder stays

  // The connection's folders for list_buckets, from the account's top.
  auto names = pcloud::list_buckets(std::get<pcloud::PcloudClient>(b));
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"Base"});
}

// The list_buckets command answers the top folders, sorted, whatever the
// connection's own start folder.
TEST_F(PcloudFake, ListBucketsCommand) {
  control("set?home=us");
  Backend root = backend_for();
  for (const char* folder : {"/Zeta", "/alpha", "/Mid"}) ASSERT_TRUE(backend::mkdir(root, folder));
  ASSERT_TRUE(backend::write_bytes(root, "/file.txt", "x"));
  Connection c = connection("", "/Mid");
  const std::string args =
      R"({"conn":)" + c.serialize() + R"(,"secret":)" + json::quote(PcloudPeer::kPassword) + "}";
  auto reply = commands::calls::call_registered("list_buckets", args);
  ASSERT_TRUE(reply.ok) << reply.json;
  EXPECT_EQ(reply.json, R"(["Mid","Zeta","alpha"])");
}

// A gibibyte up and down in a fresh process: both directions stream, so the
// peak resident memory grows by far less than the file.
TEST_F(PcloudFake, GibibyteStreamsBothWays) {
  constexpr std::uint64_t kSize = 1ull << 30;
  control("set?home=us");
  Backend b = backend_for();
  const fs::path src = tmp_.path() / "gib.bin";
  ASSERT_TRUE(make_sparse_file(src, kSize));
  const long before = peak_rss_kib();
  ASSERT_TRUE(backend::upload(b, "/gib.bin", src.string()));
  fs::remove(src);
  const fs::path back = tmp_.path() / "gib-back.bin";
  auto got = backend::download(b, "/gib.bin", back.string());
  ASSERT_TRUE(got) << got.error().fmt();
  const long after = peak_rss_kib();
  EXPECT_EQ(fs::file_size(back), kSize);
  EXPECT_EQ(marks_of(back, kSize), "first|middle|last|");
  ASSERT_GT(before, 0);
  // A sanitizer's quarantine and shadow memory make the bound meaningless.
  if (!kMemorySanitized) {
    EXPECT_LT(after - before, 64 * 1024) << "peak RSS grew by " << (after - before) << " KiB";
  }
}

TEST_F(PcloudFake, ExpiredTokenSignsInAgainOnce) {
  control("set?home=us");
  Backend b = backend_for();
  ASSERT_TRUE(backend::list(b, "/"));
  control("expire");
  ASSERT_TRUE(backend::mkdir(b, "/A"));
  EXPECT_EQ(stat("logins", "us"), 2u);

  // One refusal of 1000 on an upload: one new sign-in, then it goes through.
  control("refuse?n=1&code=1000");
  ASSERT_TRUE(backend::write_bytes(b, "/A/x.txt", "x"));
  EXPECT_EQ(stat("logins", "us"), 3u);

  // 2094 twice: the second one is reported.
  control("refuse?n=2&code=2094");
  auto r = backend::list(b, "/A");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 2094);
  EXPECT_EQ(r.error().kind, Error::Kind::Auth);
  EXPECT_EQ(stat("logins", "us"), 4u);
  // A fault that is not about the token is not retried.
  control("refuse?n=1&code=2003");
  auto denied = backend::list(b, "/A");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind, Error::Kind::Forbidden);
  EXPECT_EQ(stat("logins", "us"), 4u);
}

TEST_F(PcloudFake, FileHostNeedsTheTrustedCa) {
  control("set?home=us");
  Backend b = backend_for();
  ASSERT_TRUE(backend::write_bytes(b, "/t.txt", "tls"));
  EXPECT_EQ(backend::read_bytes(b, "/t.txt").value_or(""), "tls");
  ca_.reset();  // back to the system's CAs: the fixture's certificate is refused
  http::drop_idle_connections();
  auto refused = backend::read_bytes(b, "/t.txt");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().form, Error::Form::Http);
}


// Downloads hand bytes on as they arrive, ask for a range alone and fail
// when the body is cut short.
TEST_F(PcloudFake, DownloadsStreamTakeRangesAndFailShort) {
  control("set?home=us");
  Backend b = backend_for();
  const std::string content = test::pattern(3u << 20, 5);
  test::write_file(tmp_.path() / "in", content);
  ASSERT_TRUE(backend::upload(b, "/s.bin", (tmp_.path() / "in").string()));
  test::check_fake_downloads(b, "/s.bin", content, tmp_.path(), [&](const std::string& q) {
    return nlohmann::json::parse(control(q.empty() ? "bodies" : "bodies?" + q));
  });
}

}  // namespace
}  // namespace vellora::test
