// S3 listing answers: the ListObjectsV2 reader (any namespace prefix) and
// the folder members made from a listing.
#include <gtest/gtest.h>

#include "src/storage/s3/s3.h"

namespace vellora {
namespace {

TEST(S3ListPage, ReadsObjectsPrefixesAndPaging) {
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<s:ListBucketResult xmlns:s="http://s3.amazonaws.com/doc/2006-03-01/">
  <s:Name>b</s:Name>
  <s:Prefix>docs/</s:Prefix>
  <s:IsTruncated>true</s:IsTruncated>
  <s:NextContinuationToken>tok/1=</s:NextContinuationToken>
  <s:Contents><s:Key>docs/</s:Key><s:Size>0</s:Size><s:LastModified>2024-01-02T03:04:05.000Z</s:LastModified></s:Contents>
  <s:Contents><s:Key>docs/a &amp; b.txt</s:Key><s:Size>+12</s:Size></s:Contents>
  <s:Contents><s:Size>5</s:Size></s:Contents>
  <s:Contents><s:Key></s:Key></s:Contents>
  <s:CommonPrefixes><s:Prefix>docs/B/</s:Prefix></s:CommonPrefixes>
  <s:CommonPrefixes><s:Prefix></s:Prefix></s:CommonPrefixes>
</s:ListBucketResult>)";
  auto page = s3::parse_list_page(xml);
  ASSERT_TRUE(page.has_value()) << page.error().fmt();
  EXPECT_TRUE(page->truncated);
  EXPECT_EQ(page->next_token, "tok/1=");
  ASSERT_EQ(page->listing.objects.size(), 2u);  // missing and empty keys dropped
  EXPECT_EQ(page->listing.objects[0],
            (s3::Object{"docs/", "2024-01-02T03:04:05.000Z", 0}));
  EXPECT_EQ(page->listing.objects[1], (s3::Object{"docs/a & b.txt", "", 12}));
  EXPECT_EQ(page->listing.prefixes, std::vector<std::string>{"docs/B/"});
}

TEST(S3ListPage, SizeTextsThatAreNotPlainNumbersCountAsZero) {
  struct Case {
    std::string size;
    std::uint64_t value;
  };
  for (const auto& c : std::vector<Case>{{"42", 42},
                                         {"+7", 7},
                                         {"abc", 0},
                                         {"-1", 0},
                                         {"", 0},
                                         {"1.5", 0},
                                         {"99999999999999999999999", 0},
                                         {"18446744073709551615", 18446744073709551615ull}}) {
    auto page = s3::parse_list_page("<L><Contents><Key>k</Key><Size>" + c.size +
                                    "</Size></Contents></L>");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->listing.objects.at(0).size, c.value) << c.size;
  }
}

TEST(S3ListPage, PagingOnlyFromTheRootsChildren) {
  // "true" exactly, and only as a child of the root element.
  for (const auto& [xml, truncated] : std::vector<std::pair<std::string, bool>>{
           {"<L><IsTruncated>true</IsTruncated></L>", true},
           {"<L><IsTruncated>True</IsTruncated></L>", false},
           {"<L><IsTruncated> true</IsTruncated></L>", false},
           {"<L><X><IsTruncated>true</IsTruncated></X></L>", false},
       }) {
    EXPECT_EQ(s3::parse_list_page(xml)->truncated, truncated) << xml;
  }
}

TEST(S3ListPage, NotXmlIsAParseError) {
  for (const auto& body : {std::string(), std::string("not xml"), std::string("<L><open></L>")}) {
    auto page = s3::parse_list_page(body);
    ASSERT_FALSE(page.has_value()) << body;
    EXPECT_EQ(page.error().form, Error::Form::Parse);
    EXPECT_FALSE(page.error().text.empty());
  }
}

s3::Listing listing(std::vector<std::string> keys, std::vector<std::string> prefixes) {
  s3::Listing l;
  for (auto& k : keys) l.objects.push_back({k, "2024-01-01T00:00:00Z", 3});
  l.prefixes = std::move(prefixes);
  return l;
}

TEST(S3Members, FilesThenFoldersWithoutTheMarker) {
  auto m = s3::members_of(listing({"docs/", "docs/a.txt"}, {"docs/B/"}), "docs/", "");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], (Entry{"a.txt", "/docs/a.txt", false, 3, "2024-01-01T00:00:00Z"}));
  EXPECT_EQ(m[1], (Entry{"B", "/docs/B", true, 0, std::nullopt}));
}

TEST(S3Members, SkipsForeignAndEmptyNames) {
  // docs// comes from a key such as docs//x: nothing is listed for it.
  auto m = s3::members_of(listing({"other/x", "docs/y"}, {"docs//", "elsewhere/", "docs/"}),
                          "docs/", "");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].path, "/docs/y");
}

TEST(S3Members, PathsAreRelativeToTheStartFolder) {
  auto m = s3::members_of(listing({"photos/2024/a.jpg"}, {"photos/2024/raw/"}), "photos/2024/",
                          "photos/");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].path, "/2024/a.jpg");
  EXPECT_EQ(m[0].name, "a.jpg");
  EXPECT_EQ(m[1].path, "/2024/raw");
  EXPECT_EQ(m[1].name, "raw");
}

TEST(S3Members, MissingModificationTimeIsAbsent) {
  s3::Listing l;
  l.objects.push_back({"f", "", 1});
  auto m = s3::members_of(l, "", "");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_FALSE(m[0].modified.has_value());
}

}  // namespace
}  // namespace vellora
