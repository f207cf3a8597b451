// The local names of downloads: which name a remote path gives, and the
// numbered names tried when it is taken.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include "src/commands/bodies.h"
#include "support/temp_env.h"

namespace vellora::commands {
namespace {

TEST(DownloadNames, LastPartOrDownload) {
  const struct {
    std::string cloud_path;
    const char* name;
  } cases[] = {
      {"/docs/report.pdf", "report.pdf"}, {"report.pdf", "report.pdf"}, {"/.profile", ".profile"},
      {"", "download"},                   {"/x/", "download"},          {"/..", "download"},
      {"/a/.", "download"},               {"/a\\b", "download"},        {std::string("/a\0b", 4), "download"},
  };
  for (const auto& c : cases) EXPECT_EQ(download_name(c.cloud_path), c.name) << c.cloud_path;
}

TEST(DownloadNames, Numbered) {
  const struct {
    const char* name;
    unsigned n;
    const char* numbered;
  } cases[] = {
      {"report.pdf", 2, "report 2.pdf"},         {"report.pdf", 3, "report 3.pdf"},
      {"photo.2024.jpg", 2, "photo.2024 2.jpg"}, {"notes", 2, "notes 2"},
      {".profile", 2, ".profile 2"},             {"download", 11, "download 11"},
      {"a.", 2, "a 2."},
  };
  for (const auto& c : cases) EXPECT_EQ(backend::numbered_name(c.name, c.n), c.numbered) << c.name;
}

// Downloads go to HOME's folder; an empty HOME falls back to the user database.
TEST(DownloadNames, DownloadsFolderOfTheHome) {
  {
    test::ScopedEnv home("HOME", "/some/home");
    EXPECT_EQ(downloads_dir(), "/some/home/Downloads");
  }
  const passwd* user = ::getpwuid(::getuid());
  ASSERT_NE(user, nullptr);
  for (std::optional<std::string> value : {std::optional<std::string>(""), std::optional<std::string>()}) {
    test::ScopedEnv home("HOME", value);
    EXPECT_EQ(downloads_dir(), std::string(user->pw_dir) + "/Downloads");
  }
}

}  // namespace
}  // namespace vellora::commands
