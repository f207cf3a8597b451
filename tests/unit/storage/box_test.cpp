// The pure parts of the Box provider: the session's part plan, the commit's
// waits, the attributes and the multipart framing of a simple upload.
#include <gtest/gtest.h>

#include "src/storage/api_bases.h"
#include "src/storage/box/box.h"

namespace vellora {
namespace {

// Feeds the Box helpers literal values and compares the pieces, waits and strings they return, so
// no request is sent. Each test stands alone and needs no order. The part-plan test joins two
// helpers: the plan cuts a size into pieces, and each piece's range text is built from its offset,
// its length and the total. The only shared state is the set of API bases, which the URL test
// replaces before it builds any address.
TEST(BoxSession, PartPlan) {
  struct Case {
    std::uint64_t size, part_size;
    std::size_t parts;
    boxprovider::Piece last;
    std::string last_range;
  };
  const Case cases[] = {
      {52'428'801, 8'388'608, 7, {50'331'648, 2'097'153}, "bytes 50331648-52428800/52428801"},
      {16'777'216, 8'388'608, 2, {8'388'608, 8'388'608}, "bytes 8388608-16777215/16777216"},
      {3, 0, 3, {2, 1}, "bytes 2-2/3"},  // a part size of 0 counts as 1
      {5, 100, 1, {0, 5}, "bytes 0-4/5"},
  };
  for (const auto& c : cases) {
    // In the first case six full parts of 8'388'608 reach 50'331'648, and the remaining 2'097'153
    // bytes make the seventh. An exact multiple such as 16'777'216 gets no empty part at the end.
    auto plan = boxprovider::part_plan(c.size, c.part_size);
    ASSERT_EQ(plan.size(), c.parts) << c.size;
    EXPECT_EQ(plan.back().offset, c.last.offset);
    EXPECT_EQ(plan.back().length, c.last.length);
    EXPECT_EQ(boxprovider::content_range(plan.back(), c.size), c.last_range);
    // The pieces must follow each other without gap or overlap, and their lengths must add up to
    // the size.
    std::uint64_t at = 0;
    for (const auto& p : plan) {
      EXPECT_EQ(p.offset, at);
      at += p.length;
    }
    EXPECT_EQ(at, c.size);
  }
  EXPECT_TRUE(boxprovider::part_plan(0, 8).empty());
}

TEST(BoxSession, CommitWaits) {
  struct Case {
    std::optional<std::string_view> header;
    int seconds;
  };
  // Whole seconds are held between 1 and 30, so 45 gives 30 and 0 gives 1. A missing header or one
  // that is not all digits after an optional plus gives 2, while digits too many for an integer
  // still count as large and give 30.
  const Case cases[] = {
      {"45", 30}, {"0", 1},   {std::nullopt, 2}, {"soon", 2}, {"7", 7},     {"+5", 5},  {"30", 30},
      {"1", 1},   {"", 2},    {"-3", 2},         {"5 ", 2},   {"1.5", 2},   {"+", 2},
      {"99999999999999999999999", 30},           {"Wed, 21 Oct 2015 07:28:00 GMT", 2}, {"5\x7f", 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(boxprovider::commit_wait(c.header).count(), c.seconds) << c.header.value_or("(none)");
}

TEST(BoxSession, DigestHeader) {
  EXPECT_EQ(boxprovider::base64(""), "");
  EXPECT_EQ(boxprovider::base64("ab"), "YWI=");
  // SHA-1 of "abc".
  const std::string sha("\xa9\x99\x3e\x36\x47\x06\x81\x6a\xba\x3e\x25\x71\x78\x50\xc2\x6c\x9c\xd0\xd8\x9d", 20);
  // The encoding takes the 20 raw bytes, not their hex text: 18 bytes give 24 characters and the
  // last two give three and one "=".
  EXPECT_EQ(boxprovider::digest_header(sha), "sha=qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
}

TEST(BoxUpload, AttributesAndFraming) {
  EXPECT_EQ(boxprovider::attributes_json("a.txt", std::nullopt), R"({"name":"a.txt"})");
  EXPECT_EQ(boxprovider::attributes_json("it's \"q\"", "123"),
            R"({"name":"it's \"q\"","parent":{"id":"123"}})");
  // The file's bytes go between the two strings, so the head ends with the blank line after the
  // part's headers and the tail starts with the line break that closes the content.
  auto [head, tail] = boxprovider::multipart_body("vellora-b", R"({"name":"x"})");
  EXPECT_EQ(head,
            "--vellora-b\r\nContent-Disposition: form-data; name=\"attributes\"\r\n\r\n{\"name\":\"x\"}\r\n"
            "--vellora-b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"upload\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n");
  EXPECT_EQ(tail, "\r\n--vellora-b--\r\n");
}

TEST(BoxPaths, SplitParentAndUrls) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(boxprovider::split_parent("/a/b/c.txt/"), (P{"a/b", "c.txt"}));
  EXPECT_EQ(boxprovider::split_parent("/c.txt"), (P{"/", "c.txt"}));
  EXPECT_EQ(boxprovider::split_parent("/"), (P{"/", ""}));
  backend::ScopedApiBases bases(backend::all_at("http://h"));
  EXPECT_EQ(boxprovider::api_base(), "http://h/2.0");
  EXPECT_EQ(boxprovider::upload_base(), "http://h/api/2.0");
  // Without usemarker Box pages by offset and never sends next_marker; without
  // fields items come without size and date.
  EXPECT_EQ(boxprovider::items_url("a b"),
            "http://h/2.0/folders/a%20b/items?limit=1000&usemarker=true&fields=id,type,name,size,"
            "content_modified_at");
}

}  // namespace
}  // namespace vellora
