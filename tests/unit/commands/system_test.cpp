// open_path with a recording desktop: web links, downloaded files and the
// refusals; and the bucket list reader.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/workspace.h"
#include "src/commands/commands.h"
#include "support/recording_workspace.h"
#include "support/temp_env.h"
#include "support/command_calls.h"

namespace vellora::commands {
namespace {

using namespace calls;
namespace fs = std::filesystem;

using test::RecordingWorkspace;

// Quoting through the JSON writer keeps the arguments valid when a path holds quotes or
// backslashes.
std::string path_args(const std::string& path) { return R"({"path":)" + json::quote(path) + "}"; }

// One table covers the order of decisions: web links go out as they are, a path must exist, then
// it must resolve to something inside Downloads, and then the kind of file decides between opening
// and showing.
TEST(OpenPath, LinksDownloadsAndRefusals) {
  test::IsolatedHome home;
  RecordingWorkspace desktop;
  // Expected addresses and messages are built from the resolved home, since the command hands the
  // desktop resolved paths.
  const fs::path real_home = fs::canonical(home.dir.path());
  const fs::path downloads = real_home / "Downloads";
  fs::create_directories(downloads / "sub");
  // The name starts with "Downloads", so a plain comparison of text prefixes would wrongly let its
  // files through.
  fs::create_directories(real_home / "Downloads2");
  fs::create_directories(real_home / "elsewhere");
  test::write_file(downloads / "report.pdf", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n");
  test::write_file(downloads / "sub" / "unopenable.pdf", "%PDF-1.4\n");
  // This file and the script below can start programs, so they are expected to be shown in their
  // folder instead of opened.
  test::write_file(downloads / "launcher.desktop",
                   "[Desktop Entry]\nType=Application\nName=x\nExec=/bin/true\n");
  test::write_file(downloads / "run.sh", "#!/bin/sh\necho hi\n");
  test::write_file(real_home / "Downloads2" / "f", "%PDF-1.4\n");
  test::write_file(real_home / "elsewhere" / "secret.pdf", "%PDF-1.4\n");
  // The link sits in Downloads but points elsewhere, so it must be refused by its target.
  fs::create_symlink(real_home / "elsewhere" / "secret.pdf", downloads / "link.pdf");
  // Refusing the address makes the open fail for a file that is otherwise allowed. The command
  // then shows it in its folder and still reports that no app could open it.
  desktop.refuse.insert(platform::file_uri((downloads / "sub" / "unopenable.pdf").string()));
  desktop.refuse.insert("https://refused.example/");

  const std::string refusal =
      "Vellora only opens web links, its Finder locations and downloaded files, not ";
  const std::string missing = (real_home / "missing.pdf").string();
  struct Case {
    std::string path;
    std::string answer;                 // JSON
    std::vector<std::string> ops;       // what the desktop was asked
  };
  const Case cases[] = {
      {"HTTPS://x", "null", {"open HTTPS://x"}},
      {"http://example.com/a?b=c", "null", {"open http://example.com/a?b=c"}},
      {"https://refused.example/", json::quote("macOS could not open https://refused.example/"),
       {"open https://refused.example/"}},
      {"http://[::1", json::quote("not a valid URL: http://[::1"), {}},
      {"https://a%zz/", json::quote("not a valid URL: https://a%zz/"), {}},
      // no slashes: a path (relative, and missing)
      {"https:nowhere", json::quote("https:nowhere: No such file or directory (os error 2)"), {}},
      {missing, json::quote(missing + ": No such file or directory (os error 2)"), {}},
      {(downloads / "report.pdf").string(), "null",
       {"open " + platform::file_uri((downloads / "report.pdf").string())}},
      // a path that resolves into Downloads counts by where it resolves
      {(real_home / "Downloads2" / ".." / "Downloads" / "report.pdf").string(), "null",
       {"open " + platform::file_uri((downloads / "report.pdf").string())}},
      {(downloads / "sub" / "unopenable.pdf").string(),
       json::quote("no app could open " + (downloads / "sub" / "unopenable.pdf").string()),
       {"open " + platform::file_uri((downloads / "sub" / "unopenable.pdf").string()),
        "reveal " + (downloads / "sub" / "unopenable.pdf").string()}},
      // what could run is only shown
      {(downloads / "launcher.desktop").string(), "null",
       {"reveal " + (downloads / "launcher.desktop").string()}},
      {(downloads / "run.sh").string(), "null", {"reveal " + (downloads / "run.sh").string()}},
      {downloads.string(), json::quote(refusal + downloads.string()), {}},
      {(downloads / "").string(), json::quote(refusal + (downloads / "").string()), {}},
      {(real_home / "Downloads2" / "f").string(),
       json::quote(refusal + (real_home / "Downloads2" / "f").string()), {}},
      {(downloads / "link.pdf").string(), json::quote(refusal + (downloads / "link.pdf").string()),
       {}},
      {(real_home / "elsewhere").string(), json::quote(refusal + (real_home / "elsewhere").string()),
       {}},
  };
  for (const auto& c : cases) {
    desktop.ops.clear();
    auto reply = call_registered("open_path", path_args(c.path));
    EXPECT_EQ(reply.json, c.answer) << c.path;
    // A null answer and success go together. Any text is an error for the page to show.
    EXPECT_EQ(reply.ok, c.answer == "null") << c.path;
    // The list is compared in order, so opening must be tried before showing, and a refused path
    // must leave it empty.
    EXPECT_EQ(desktop.ops, c.ops) << c.path;
  }

  // Downloads follows HOME: under another home the same file is refused.
  test::ScopedEnv other_home("HOME", (real_home / "elsewhere").string());
  // Downloads is now looked for under the elsewhere folder. A location remembered from the calls
  // above would still accept this file, so the refusal shows that it is worked out at each call.
  EXPECT_EQ(call_registered("open_path", path_args((downloads / "report.pdf").string())).json,
            json::quote(refusal + (downloads / "report.pdf").string()));
}

// Slashes stay, while the space, # and ? become %20, %23 and %3F. Left as they are, # and ? would
// cut the path short by starting a fragment or a query. The lone byte FF is not valid UTF-8 and
// still becomes %FF, so the work is done by byte and not by character.
TEST(OpenPath, FileUrlsEncodeEveryByteOfThePath) {
  EXPECT_EQ(file_url("/home/u/Downloads/a b#?.txt"), "file:///home/u/Downloads/a%20b%23%3F.txt");
  EXPECT_EQ(file_url("/tmp/\xff"), "file:///tmp/%FF");
}

// Elements are matched by name without their namespace, since a server may send none, a default
// one or a prefix.
TEST(BucketList, ReadsBucketsByLocalName) {
  struct Case {
    const char* label;
    std::string xml;
    // The order is that of the document and not sorted: zeta comes before alpha in the first case.
    // A bucket without a date keeps an empty optional.
    std::vector<BucketInfo> buckets;
  };
  // A bucket is found at any depth, even as the root, but its name must be a direct child. In the
  // nested case outer comes first because its element opens first. A bucket with no name or an
  // empty one is skipped without failing the rest, and of several names the first counts.
  const Case cases[] = {
      {"plain",
       "<ListAllMyBucketsResult><Owner><ID>o</ID></Owner><Buckets>"
       "<Bucket><Name>zeta</Name><CreationDate>2024-01-02T03:04:05.000Z</CreationDate></Bucket>"
       "<Bucket><Name>alpha</Name></Bucket></Buckets></ListAllMyBucketsResult>",
       {{"zeta", "2024-01-02T03:04:05.000Z"}, {"alpha", std::nullopt}}},
      {"default namespace",
       R"(<?xml version="1.0"?><ListAllMyBucketsResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)"
       "<Buckets><Bucket><Name>one</Name></Bucket></Buckets></ListAllMyBucketsResult>",
       {{"one", std::nullopt}}},
      {"prefixed",
       R"(<s:ListAllMyBucketsResult xmlns:s="urn:x"><s:Buckets><s:Bucket><s:Name>p</s:Name>)"
       "</s:Bucket></s:Buckets></s:ListAllMyBucketsResult>",
       {{"p", std::nullopt}}},
      {"no Name and empty Name skipped",
       "<R><Bucket><CreationDate>d</CreationDate></Bucket><Bucket><Name></Name></Bucket>"
       "<Bucket><Name>kept</Name></Bucket></R>",
       {{"kept", std::nullopt}}},
      {"first Name of several",
       "<R><Bucket><Name>first</Name><Name>second</Name></Bucket></R>", {{"first", std::nullopt}}},
      {"nested Bucket counts too, in document order",
       "<R><Bucket><Name>outer</Name><Bucket><Name>inner</Name></Bucket></Bucket></R>",
       {{"outer", std::nullopt}, {"inner", std::nullopt}}},
      {"Name only as a direct child",
       "<R><Bucket><X><Name>deep</Name></X></Bucket></R>", {}},
      {"the root itself", "<Bucket><Name>root</Name></Bucket>", {{"root", std::nullopt}}},
      {"no buckets", "<ListAllMyBucketsResult><Buckets/></ListAllMyBucketsResult>", {}},
  };
  for (const auto& c : cases) {
    auto got = parse_bucket_list(c.xml);
    // This must stop the test on failure, because the next line reads the value.
    ASSERT_TRUE(got) << c.label << ": " << got.error().fmt();
    EXPECT_EQ(*got, c.buckets) << c.label;
  }
  // Text that is not XML, a closing tag that does not match and an empty reply are errors, unlike
  // a well-formed list with no buckets, which gives an empty result.
  for (const char* bad : {"not xml", "<R><Bucket></R>", ""}) {
    auto got = parse_bucket_list(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().form, Error::Form::Parse) << bad;
    // Searching backwards from position 0 can match nowhere but at the start, so this tests the
    // prefix.
    EXPECT_EQ(got.error().fmt().rfind("parse error: ", 0), 0u) << got.error().fmt();
  }
}

}  // namespace
}  // namespace vellora::commands
