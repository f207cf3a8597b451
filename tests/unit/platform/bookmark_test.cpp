/*
 * Checks that a bookmark is the canonical path of a readable regular file, and that resolving it
 * looks at the file again. make_bookmark turns a path into such data or into nothing, while
 * resolve_bookmark gives back the path or an error text that begins with the data. The base64
 * tests cover the encoding in which that data is stored, in both directions and with malformed
 * input.
 */
#include "platform/bookmark.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/base/base64.h"
#include "support/temp_env.h"

namespace vellora {
namespace {

namespace fs = std::filesystem;

TEST(Bookmark, IsTheCanonicalPathOfAReadableFile) {
  test::TempDir dir;
  // The temporary folder may itself lie behind a symbolic link, so the expected path is made
  // canonical as well.
  const fs::path real = fs::canonical(dir.path());
  fs::create_directories(dir / "keys");
  test::write_file(dir / "keys" / "id_ed25519", "key");
  fs::create_symlink(dir / "keys" / "id_ed25519", dir / "link");

  // Every way of naming the file gives the same bookmark.
  for (const fs::path& p : {dir / "keys" / "id_ed25519", dir / "keys" / ".." / "keys" / "id_ed25519",
                            dir / "link"}) {
    SCOPED_TRACE(p.string());
    auto data = platform::make_bookmark(p);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(*data, (real / "keys" / "id_ed25519").string());
    auto resolved = platform::resolve_bookmark(*data);
    ASSERT_TRUE(resolved.has_value()) << resolved.error();
    EXPECT_EQ(*resolved, real / "keys" / "id_ed25519");
  }
}

TEST(Bookmark, NoneForWhatCannotBeRead) {
  test::TempDir dir;
  fs::create_directories(dir / "folder");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  // These are a path with nothing there, a directory, a link to nothing and an empty path.
  for (const fs::path& p : {dir / "missing", dir / "folder", dir / "dangling", fs::path()}) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(platform::make_bookmark(p), std::nullopt);
  }
  if (::geteuid() != 0) {  // root reads any file
    test::write_file(dir / "secret", "x");
    ::chmod((dir / "secret").c_str(), 0);
    EXPECT_EQ(platform::make_bookmark(dir / "secret"), std::nullopt);
  }
}

TEST(Bookmark, ResolveFailsOnceTheFileIsGoneOrReplaced) {
  test::TempDir dir;
  test::write_file(dir / "key", "k");
  auto data = platform::make_bookmark(dir / "key");
  ASSERT_TRUE(data.has_value());

  fs::remove(dir / "key");
  auto gone = platform::resolve_bookmark(*data);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), *data + ": No such file or directory");

  // The name exists again but is now a directory, so the error changes from the system's text to
  // "not a regular file".
  fs::create_directories(dir / "key");
  auto folder = platform::resolve_bookmark(*data);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), *data + ": not a regular file");

  // The explicit length keeps the zero byte inside the string. Without it the literal would end
  // there and test plain "/a".
  for (std::string bad : {std::string(), std::string("relative/key"), std::string("/a\0b", 4)}) {
    EXPECT_FALSE(platform::resolve_bookmark(bad).has_value());
  }
}

// Bookmark data is stored as standard padded base64 in the connection record.
TEST(Base64, KnownVectorsBothWays) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},
  };
  for (const auto& [raw, text] : vectors) {
    EXPECT_EQ(base64::encode(raw), text);
    EXPECT_EQ(base64::decode(text), raw) << text;
  }
  // 256 bytes are 85 groups of three and one left over, so the round trip covers every byte value
  // and a padded end.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(base64::decode(base64::encode(all)), all);
}

TEST(Base64, DecodeIsStrict) {
  // "Zh==" and "Zm9=" have the right shape but carry bits that no byte uses: "f" encodes to
  // "Zg==", and "h" sets one of the four bits that must be zero. The others fail on missing or
  // misplaced padding, white space, or the URL alphabet's "-" and "_".
  for (const char* bad : {"Zg", "Zg=", "Zm9", "Zh==", "Zm9=", "Z===", "====", "Zg==Zg==",
                          "Zm 9v", "Zm9v\n", "Zm-_", "Zg=a", "=Zg="}) {
    EXPECT_EQ(base64::decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace vellora
