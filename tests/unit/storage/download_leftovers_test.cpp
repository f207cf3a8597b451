// The hidden files a killed download leaves in the Downloads folder: only
// names of exactly the form the download makes, only files, only ones
// written before this run began, and never through a link.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "src/base/util.h"
#include "src/storage/backend.h"
#include "support/temp_env.h"

namespace vellora::backend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kOurs = ".vellora-0123456789ab4def8123456789abcdef";

TEST(DownloadLeftovers, OnlyTheNamesADownloadMakes) {
  // What the download itself makes, many times over.
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(is_download_sibling_name(".vellora-" + util::uuid_hex()));
  EXPECT_TRUE(is_download_sibling_name(kOurs));
  const std::vector<std::string> others = {
           ".vellora-",
           kOurs.substr(0, kOurs.size() - 1),                       // one digit short
           kOurs + "0",                                              // one too many
           ".vellora-0123456789AB4DEF8123456789ABCDEF",             // upper case
           ".vellora-0123456789ab3def8123456789abcdef",             // not version 4
           ".vellora-0123456789ab4def7123456789abcdef",             // not the variant
           ".vellora-0123456789ab4def8123456789abcdeg",
           ".vellora-upload-0123456789ab4def8123456789abcdef",      // the drive's names
           ".vellora-replaced-0123456789ab4def8123456789abcdef",
           ".vellora-update-Ab12Cd",
           "vellora-0123456789ab4def8123456789abcdef",              // not hidden
           "x" + kOurs,
           ".report.pdf.vellora-0123456789ab4def8123456789abcdef",  // an FTP upload's name
  };
  for (const auto& other : others) EXPECT_FALSE(is_download_sibling_name(other)) << other;
}

void age(const fs::path& p, std::chrono::hours by) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - by);
}

TEST(DownloadLeftovers, ClearsOnlyOldFilesOfThatForm) {
  test::TempDir home;
  const fs::path dl = home / "Downloads";
  fs::create_directories(dl / "sub");
  const std::string old2 = ".vellora-" + util::uuid_hex();
  const std::string newer = ".vellora-" + util::uuid_hex();
  const std::string folder = ".vellora-" + util::uuid_hex();
  const std::string link = ".vellora-" + util::uuid_hex();
  for (const auto& name : {kOurs, old2, newer, std::string("report.pdf"),
                           std::string(".vellora-upload-0123456789ab4def8123456789abcdef")})
    test::write_file(dl / name, "bytes");
  test::write_file(dl / "sub" / kOurs, "bytes");  // the page downloads only into the folder itself
  test::write_file(home / "target", "keep");
  fs::create_directory(dl / folder);
  fs::create_symlink(home / "target", dl / link);
  for (const auto& name : {kOurs, old2, std::string("report.pdf"), folder,
                           std::string(".vellora-upload-0123456789ab4def8123456789abcdef")})
    age(dl / name, 2h);
  age(dl / "sub" / kOurs, 2h);
  age(home / "target", 2h);

  const auto before = fs::file_time_type::clock::now() - 1h;
  EXPECT_EQ(clear_download_leftovers(dl, before), 2u);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dl)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{newer, "report.pdf", ".vellora-upload-0123456789ab4def8123456789abcdef",
                                         folder, link, "sub"}));
  EXPECT_TRUE(fs::is_symlink(dl / link));
  EXPECT_TRUE(fs::exists(dl / "sub" / kOurs));
  EXPECT_EQ(test::read_file(home / "target"), "keep");
  // No Downloads folder: nothing to do.
  EXPECT_EQ(clear_download_leftovers(home / "none", before), 0u);
}

}  // namespace
}  // namespace vellora::backend
