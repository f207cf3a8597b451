// The pure parts of the Swift provider: Keystone bodies and the catalog walk,
// paths, segment plans and manifests, listing pages and deletion answers.
// The requests themselves are tested against a real Swift (tests/peer/swift).
#include <gtest/gtest.h>

#include "src/storage/swift/keystone.h"
#include "src/storage/swift/large_objects.h"
#include "src/storage/swift/listing.h"
#include "src/storage/swift/operations.h"
#include "src/storage/swift/swift.h"

namespace vellora::swift {
namespace {

using json::Value;

Value parsed(std::string_view text) { return json::parse(text).value(); }

TEST(SwiftKeystone, BodiesAreCompactWithMembersInByteOrder) {
  struct Case {
    std::string project, user_domain, project_domain, body;
  } cases[] = {
      {"", "", "",
       R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"name":"alice","password":"p\"w"}}},)"
       R"("scope":{"project":{}}}})"},
      {"proj", "Default", "Default",
       R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"domain":{"name":"Default"},)"
       R"("name":"alice","password":"p\"w"}}},"scope":{"project":{"domain":{"name":"Default"},"name":"proj"}}}})"},
      {"proj", "", "",
       R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"name":"alice","password":"p\"w"}}},)"
       R"("scope":{"project":{"name":"proj"}}}})"},
      {"", "", "dom",
       R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"name":"alice","password":"p\"w"}}},)"
       R"("scope":{"project":{"domain":{"name":"dom"}}}}})"},
  };
  for (const auto& c : cases) {
    SwiftClient client;
    client.user = "alice";
    client.password = "p\"w";
    client.project = c.project;
    client.user_domain = c.user_domain;
    client.project_domain = c.project_domain;
    EXPECT_EQ(keystone_body(client), c.body) << c.project << "/" << c.user_domain;
  }
}

TEST(SwiftKeystone, PickEndpoint) {
  const Value endpoints = parsed(R"([
    {"interface": "internal", "region": "R1", "url": "internal"},
    {"interface": "admin", "url": "admin"},
    {"interface": "public", "region": "R2", "url": "r2"},
    {"region": "R1", "url": "r1-no-interface"},
    {"interface": "public", "url": "no-region"}
  ])");
  struct Case {
    bool must_match;
    std::string region;
    std::optional<std::size_t> picked;
  } cases[] = {
      {true, "R1", 3},   // the first public (or unnamed) entry of R1
      {true, "R2", 2},
      {true, "", 4},     // no region configured: only entries without one
      {true, "R9", 4},
      {false, "R9", 2},  // any region: the first public entry
      {false, "", 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pick_endpoint(endpoints, c.must_match, c.region), c.picked) << c.region;
  EXPECT_EQ(pick_endpoint(parsed(R"([{"interface":"internal"}])"), false, ""), std::nullopt);
  EXPECT_EQ(pick_endpoint(parsed(R"(["bare text"])"), true, "R1"), 0u);
  EXPECT_EQ(pick_endpoint(parsed("{}"), false, ""), std::nullopt);
}

TEST(SwiftKeystone, CatalogWalk) {
  auto body = [](const std::string& services) {
    return R"({"token":{"catalog":)" + services + "}}";
  };
  const std::string catalog_error = std::string(kNoEndpoint);
  struct Case {
    std::string name, body, region;
    std::string url;  // empty: an error is expected
    Error::Form form = Error::Form::Api;
  } cases[] = {
      {"object-store, trailing slashes removed",
       body(R"({"services":[{"type":"object-store","endpoints":[{"interface":"public","url":"https://s/v1/AUTH_a//"}]}]})"),
       "", "https://s/v1/AUTH_a"},
      {"region preferred over order",
       body(R"({"services":[{"type":"object-store","endpoints":[
           {"interface":"public","region":"R1","url":"u1"},{"interface":"public","region":"R2","url":"u2"}]}]})"),
       "R2", "u2"},
      {"unknown region takes the first public",
       body(R"({"services":[{"type":"object-store","endpoints":[
           {"interface":"internal","region":"R1","url":"i"},{"interface":"public","region":"R1","url":"u1"}]}]})"),
       "R7", "u1"},
      {"first qualifying service without endpoints fails at once",
       body(R"({"services":[{"type":"object-store"},{"type":"object-store","endpoints":[{"url":"u"}]}]})"), "",
       ""},
      {"internal-only service passed over",
       body(R"({"services":[{"type":"object-store","endpoints":[{"interface":"internal","url":"i"}]},
           {"type":"object-store","endpoints":[{"interface":"public","url":"second"}]}]})"),
       "", "second"},
      {"name with SWIFT in capitals qualifies",
       body(R"({"services":[{"type":"storage","name":"MySWIFTStore","endpoints":[{"url":"named"}]}]})"), "",
       "named"},
      {"other type and name do not",
       body(R"({"services":[{"type":"compute","name":"nova","endpoints":[{"url":"x"}]}]})"), "", ""},
      {"bare text endpoint chosen, then refused",
       body(R"({"services":[{"type":"object-store","endpoints":["text",{"url":"later"}]}]})"), "", ""},
      {"url not a text", body(R"({"services":[{"type":"object-store","endpoints":[{"url":7}]}]})"), "", ""},
      {"empty and non-object services skipped",
       body(R"({"services":[{}, 3, {"type":"object-store","endpoints":[{"url":"u"}]}]})"), "", "u"},
      {"services not an array", body(R"({"services":{}})"), "", ""},
      {"no catalog", R"({"token":{}})", "", ""},
      {"not JSON", "<html>", "", "", Error::Form::Parse},
      {"Keystone's own form: the catalog is the array of services",
       R"({"token":{"catalog":[{"type":"identity","endpoints":[{"url":"k"}]},)"
       R"({"type":"object-store","endpoints":[{"interface":"public","url":"v3"}]}]}})",
       "", "v3"},
  };
  for (const auto& c : cases) {
    auto url = catalog_url(c.body, c.region);
    if (c.url.empty()) {
      ASSERT_FALSE(url.has_value()) << c.name << ": " << *url;
      EXPECT_EQ(url.error().form, c.form) << c.name;
      if (c.form == Error::Form::Api) {
        EXPECT_EQ(url.error().status, 0) << c.name;
        EXPECT_EQ(url.error().text, catalog_error) << c.name;
        EXPECT_EQ(url.error().fmt(), "OpenStack API error (status 0): " + catalog_error);
      }
    } else {
      ASSERT_TRUE(url.has_value()) << c.name << ": " << url.error().fmt();
      EXPECT_EQ(*url, c.url) << c.name;
    }
  }
}

TEST(SwiftKeystone, OnlyVisibleAsciiTokensAreKept) {
  EXPECT_EQ(usable_token(std::nullopt), std::nullopt);
  EXPECT_EQ(usable_token("gAAAA-token_1"), "gAAAA-token_1");
  EXPECT_EQ(usable_token("with\ttab and space"), "with\ttab and space");
  EXPECT_EQ(usable_token("caf\xC3\xA9"), std::nullopt);
  EXPECT_EQ(usable_token(std::string_view("a\x7F", 2)), std::nullopt);
}

TEST(SwiftPaths, SplitAndEncode) {
  struct Split {
    std::string container, path, want_container, want_object;
  } splits[] = {
      {"", "/photos/2024/a.jpg", "photos", "2024/a.jpg"},
      {"", "/photos", "photos", ""},
      {"", "///photos/a/", "photos", "a/"},
      {"", "/", "", ""},
      {"photos", "/2024/a.jpg", "photos", "2024/a.jpg"},
      {"photos", "/", "photos", ""},
      {"photos", "//x//y/", "photos", "x//y/"},
  };
  for (const auto& s : splits)
    EXPECT_EQ(split_path(s.container, s.path), std::make_pair(s.want_container, s.want_object))
        << s.container << " " << s.path;

  struct Encode {
    std::string text, encoded;
  } encodes[] = {
      {"2024/a b.jpg", "/2024/a%20b.jpg"},
      {"/folder/", "/folder/"},
      {"//", ""},
      {"", ""},
      {"\xC3\xA9", "/%C3%A9"},
      {"a//b", "/a//b"},
      {"x+y&z=~-._", "/x%2By%26z%3D~-._"},
  };
  for (const auto& e : encodes) EXPECT_EQ(encode_object(e.text), e.encoded) << e.text;
  EXPECT_EQ(encode_object("photos") + encode_object("2024/a b.jpg"), "/photos/2024/a%20b.jpg");

  EXPECT_EQ(exact_path("c", "/lead//double/"), "/c//lead//double/");
  EXPECT_EQ(exact_path("my c", ""), "/my%20c");
}

TEST(SwiftLargeObjects, SegmentPlans) {
  const Limits limits;
  struct Case {
    std::uint64_t size, segment, count;
  } cases[] = {
      {5'368'709'121, 1'073'741'824, 6},
      {1'073'741'824'000, 1'073'741'824, 1000},
      {1'073'741'824'001, 1'074'790'400, 1000},
  };
  for (const auto& c : cases) {
    std::uint64_t seg = segment_size(c.size, limits);
    EXPECT_EQ(seg, c.segment) << c.size;
    EXPECT_EQ((c.size + seg - 1) / seg, c.count) << c.size;
  }
  EXPECT_LE(5'368'709'120u, limits.slo_threshold);  // exactly 5 GiB is one PUT
  EXPECT_GT(5'368'709'121u, limits.slo_threshold);

  Limits small{.slo_threshold = 3, .segment_min = 2, .max_segments = 1000, .segment_round = 1};
  EXPECT_EQ(segment_size(7, small), 2u);
}

TEST(SwiftLargeObjects, NamesAndManifests) {
  EXPECT_EQ(segment_name("/dir/big file.bin/", "1700000000.0a1b2c3d", 6, 5, 0),
            "dir/big file.bin/slo/1700000000.0a1b2c3d/6/5/00000000");
  EXPECT_EQ(segment_name("f", "id", 6, 5, 12), "f/slo/id/6/5/00000012");
  std::string id = upload_id();
  auto dot = id.find('.');
  ASSERT_NE(dot, std::string::npos);
  EXPECT_EQ(id.size() - dot - 1, 8u);
  EXPECT_GT(std::stoll(id.substr(0, dot)), 1'600'000'000);

  EXPECT_EQ(manifest_json({{"/c_segments/f/slo/id/6/5/00000000", "abc", 5},
                           {"/c_segments/f/slo/id/6/5/00000001", std::nullopt, 1}}),
            R"([{"etag":"abc","path":"/c_segments/f/slo/id/6/5/00000000","size_bytes":5},)"
            R"({"etag":null,"path":"/c_segments/f/slo/id/6/5/00000001","size_bytes":1}])");
  EXPECT_EQ(manifest_json({}), "[]");

  EXPECT_EQ(manifest_etag("\"d41d8cd98f00b204e9800998ecf8427e\""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(manifest_etag("plain"), "plain");
  EXPECT_EQ(manifest_etag("\xC3\xA9"), std::nullopt);
  EXPECT_EQ(manifest_etag(std::nullopt), std::nullopt);

  EXPECT_EQ(parse_manifest(parsed(R"([{"path":"/a/1"}, 5, {"path":7}, {"name":"x"}, {"path":"/a/2"}])")),
            (std::vector<std::string>{"/a/1", "/a/2"}));
  EXPECT_TRUE(parse_manifest(parsed(R"({"path":"/a/1"})")).empty());

  for (auto [value, slo] : std::vector<std::pair<std::optional<std::string_view>, bool>>{
           {"True", true}, {"true", true}, {"TRUE", true}, {"yes", false}, {"true ", false},
           {std::nullopt, false}})
    EXPECT_EQ(is_static_large_object(value), slo) << value.value_or("(none)");
}

TEST(SwiftDeletion, BulkDeleteAnswers) {
  struct Case {
    std::string answer;
    bool ok;
    std::uint16_t status;
  } cases[] = {
      {R"({"Response Status":"200 OK","Errors":[],"Number Deleted":3})", true, 0},
      {R"({"Response Status":"200 OK","Number Deleted":3})", true, 0},
      {R"({"Response Status":"400 Bad Request","Errors":[["/c/o","412 Precondition Failed"]]})", false, 400},
      {R"({"Response Status":"200 OK","Errors":[["/c/o","409 Conflict"]]})", false, 200},
      {R"({"Response Body":"x"})", false, 0},
      {R"({"Response Status":"+502 Bad Gateway"})", false, 502},
      {R"({"Response Status":"99999 Huge"})", false, 0},
      {R"({"Response Status":"abc"})", false, 0},
      {R"([1,2])", false, 0},
  };
  for (const auto& c : cases) {
    auto r = check_bulk_delete(parsed(c.answer), c.answer);
    EXPECT_EQ(r.has_value(), c.ok) << c.answer;
    if (!r) {
      EXPECT_EQ(r.error().form, Error::Form::Api);
      EXPECT_EQ(r.error().provider, "OpenStack");
      EXPECT_EQ(r.error().status, c.status) << c.answer;
      EXPECT_EQ(r.error().text, c.answer) << c.answer;
    }
  }
}

TEST(SwiftDeletion, TokenRefusalsInsideABatch) {
  struct Case {
    std::string answer;
    bool refused;
  } cases[] = {
      {R"({"Response Status":"401 Unauthorized","Errors":[]})", true},
      {R"({"Response Status":"400 Bad Request","Errors":[["/c/a","401 Unauthorized"],["/c/b","409 Conflict"]]})",
       true},
      {R"({"Response Status":"400 Bad Request","Errors":[["/c/b","409 Conflict"]]})", false},
      {R"({"Response Status":"200 OK","Errors":[]})", false},
      {R"({"Errors":[["/c/a"]]})", false},
      {R"([["/c/a","401 Unauthorized"]])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(refused_for_token(parsed(c.answer)), c.refused) << c.answer;
}

TEST(SwiftDeletion, InfoDocument) {
  EXPECT_EQ(info_url("http://127.0.0.1:8080/v1/AUTH_test"), "http://127.0.0.1:8080/info");
  EXPECT_EQ(info_url("https://s.example/swift/v1/AUTH_x"), "https://s.example/swift/info");
  EXPECT_EQ(info_url("https://s.example"), "https://s.example/info");
  EXPECT_EQ(info_url("https://s.example/v1"), "https://s.example/info");

  EXPECT_EQ(bulk_delete_limit(parsed(R"({"bulk_delete":{"max_deletes_per_request":250}})")), 250u);
  EXPECT_EQ(bulk_delete_limit(parsed(R"({"bulk_delete":{}})")), 1000u);
  EXPECT_EQ(bulk_delete_limit(parsed(R"({"swift":{}})")), std::nullopt);
}

TEST(SwiftListing, PagesOfObjectsContainersAndSubdirs) {
  auto page = parse_listing_page(R"([
    {"name":"a.txt","bytes":5,"last_modified":"2024-01-02T03:04:05.123456","hash":"x"},
    {"subdir":"dir/"},
    {"name":"big","bytes":9,"slo_etag":"\"e\""},
    {"name":"","bytes":1}, {"name":7}, 42, {"bytes":-1,"name":"neg"},
    {"subdir":""}
  ])");
  ASSERT_TRUE(page.has_value()) << page.error().fmt();
  EXPECT_EQ(page->items, (std::vector<Listed>{{"a.txt", 5, "2024-01-02T03:04:05.123456Z", false},
                                              {"big", 9, std::nullopt, true},
                                              {"neg", 0, std::nullopt, false}}));
  EXPECT_EQ(page->subdirs, (std::vector<std::string>{"dir/"}));
  EXPECT_EQ(page->last, "neg");

  auto subdir_last = parse_listing_page(R"([{"name":"a"},{"subdir":"b/"}])");
  ASSERT_TRUE(subdir_last.has_value());
  EXPECT_EQ(subdir_last->last, "b/");

  // Times that carry a zone, or that are no times, stay as sent.
  auto times = parse_listing_page(
      R"([{"name":"z","last_modified":"2024-01-02T03:04:05Z"},{"name":"x","last_modified":"yesterday"}])");
  ASSERT_TRUE(times.has_value());
  EXPECT_EQ(times->items[0].last_modified, "2024-01-02T03:04:05Z");
  EXPECT_EQ(times->items[1].last_modified, "yesterday");

  auto empty = parse_listing_page("[]");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->last, std::nullopt);

  for (const char* bad : {R"({"objects":[]})", "not json", ""}) {
    auto r = parse_listing_page(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().form, Error::Form::Parse) << bad;
  }
}

TEST(SwiftListing, FolderEntries) {
  Listing l;
  l.items = {{"dir/", 0, std::nullopt, false},
             {"dir/a.txt", 3, "t", false},
             {"dir/B.txt", 4, std::nullopt, false},
             {"other/x", 1, std::nullopt, false}};
  l.subdirs = {"dir/sub/", "dir/", "elsewhere/"};

  // Without a fixed container: paths carry the container.
  auto at_account = folder_entries(l, "", "photos", "dir/");
  ASSERT_EQ(at_account.size(), 3u);
  EXPECT_EQ(at_account[0], (Entry{"sub", "/photos/dir/sub", true, 0, std::nullopt, std::nullopt}));
  EXPECT_EQ(at_account[1], (Entry{"a.txt", "/photos/dir/a.txt", false, 3, "t", std::nullopt}));
  EXPECT_EQ(at_account[2].path, "/photos/dir/B.txt");

  // A fixed container and no prefix: markers and nothing else hidden.
  Listing root;
  root.items = {{"f", 1, std::nullopt, false}, {"m/", 0, std::nullopt, false}};
  root.subdirs = {"m/"};
  auto fixed = folder_entries(root, "photos", "photos", "");
  ASSERT_EQ(fixed.size(), 2u);
  EXPECT_EQ(fixed[0], (Entry{"m", "/m", true, 0, std::nullopt, std::nullopt}));
  EXPECT_EQ(fixed[1], (Entry{"f", "/f", false, 1, std::nullopt, std::nullopt}));
}

TEST(SwiftListing, ContainersHideTheirSegmentContainers) {
  auto entries = container_entries({{"photos", 10, std::nullopt, false},
                                    {"photos_segments", 99, std::nullopt, false},
                                    {"x_segments", 1, std::nullopt, false},
                                    {"_segments", 0, std::nullopt, false},
                                    {"Alpha", 0, std::nullopt, false}});
  std::vector<std::string> names;
  for (const auto& e : entries) {
    names.push_back(e.name);
    EXPECT_TRUE(e.is_dir);
    EXPECT_EQ(e.path, "/" + e.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"_segments", "Alpha", "photos", "x_segments"}));
  EXPECT_EQ(entries[2].size, 10u);
}

// File operations on a path that names a container (or the account) are
// refused before anything is sent: the Keystone address is unreachable, so a
// sign-in attempt would show as a transport error.
TEST(SwiftOperations, FilesNeedAnObjectName) {
  SwiftClient account;
  account.keystone_url = "http://127.0.0.1:1";
  SwiftClient fixed = account;
  fixed.container = "photos";
  struct Case {
    const SwiftClient* client;
    std::string path;
  } cases[] = {{&account, "/file.txt"}, {&account, "/photos/"}, {&account, "/"}, {&fixed, "/"}};
  for (const auto& c : cases) {
    auto w = write(*c.client, c.path, "bytes");
    ASSERT_FALSE(w.has_value()) << c.path;
    EXPECT_EQ(w.error().form, Error::Form::Other) << c.path;
    EXPECT_EQ(w.error().kind, Error::Kind::Forbidden) << c.path;
    auto u = upload(*c.client, c.path, "/dev/null");
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().kind, Error::Kind::Forbidden);
    auto r = read(*c.client, c.path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().form, Error::Form::Other) << c.path;
    EXPECT_EQ(r.error().kind, Error::Kind::NotFound);
    auto d = download(*c.client, c.path, "/nonexistent/never-written");
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().form, Error::Form::Other);
  }
  EXPECT_TRUE(mkdir(account, "/").has_value());  // the start folder: nothing to send
  EXPECT_FALSE(remove(fixed, "/", true).has_value());
  // An object path does reach the network (and fails there).
  auto reached = read(fixed, "/a.txt");
  ASSERT_FALSE(reached.has_value());
  EXPECT_EQ(reached.error().form, Error::Form::Http);
}

}  // namespace
}  // namespace vellora::swift
