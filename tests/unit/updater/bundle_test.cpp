// Unpacking a release archive into the staging folder, checking the new
// program and swapping the bundle folders.
#include "src/updater/bundle.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "support/tar_builder.h"
#include "support/temp_env.h"

namespace vellora::updater {
namespace {

namespace fs = std::filesystem;
using test::TarEntry;
using Kind = TarEntry::Kind;

// A real executable of the host, so its ELF header matches the machine running the tests; the
// CheckProgram cases are made by altering these bytes.
std::string program_bytes() { return test::read_file("/bin/true"); }

// Every path below root, relative, sorted.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  // The default iterator lists a symlink but doesn't descend into it, so a link to a folder shows
  // up as one entry and links can't cause a loop.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    out.push_back(it->path().lexically_relative(root).string());
  // Directory iteration order is unspecified; sorting lets callers compare with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

class Extract : public ::testing::Test {
 protected:
  // Writes the entries as an archive and extracts it. The target folder is made on each call
  // because some tests delete the whole staging folder between rounds.
  Result<fs::path> unpack(const std::vector<TarEntry>& entries) {
    EXPECT_TRUE(test::write_tar_gz(archive_, entries));
    fs::create_directories(into_);
    return extract(archive_, into_);
  }
  // Must stay declared before the two paths below, whose initializers use it.
  test::TempDir dir_;
  fs::path archive_ = dir_ / "update.tar.gz";
  fs::path into_ = dir_ / "staging" / "new";
};

TEST_F(Extract, RefusesEntriesThatLeaveTheFolder) {
  const TarEntry program{"vellora", Kind::File, program_bytes(), 0755};
  struct Case {
    std::string name;
    std::vector<TarEntry> entries;
  };
  // Targets resolve from the folder holding the link. From staging/new, "../../x" is x in the temp
  // folder; from staging/new/sub the same text gives staging/x. In the chains, y resolves to
  // staging/new itself, so "y/.." is staging, although the text alone seems to stay inside.
  const std::vector<Case> cases = {
      {"parent", {{"../x", Kind::File, "x"}}},
      {"parent inside the name", {{"a/../../x", Kind::File, "x"}}},
      {"absolute", {{(dir_ / "abs").string(), Kind::File, "x"}}},
      {"link to an absolute path", {{"etc", Kind::Symlink, "/etc"}}},
      {"link up and out", {{"up", Kind::Symlink, "../../x"}}},
      {"link out from a subfolder", {{"sub/up", Kind::Symlink, "../../x"}}},
      {"hard link out", {{"hard", Kind::Hardlink, "../outside"}}},
      {"hard link to an absolute path", {{"hard", Kind::Hardlink, "/etc/passwd"}}},
      {"fifo", {{"pipe", Kind::Fifo, ""}}},
      // Each link alone stays inside; followed through the other, x leaves.
      {"chain of links", {{"y", Kind::Symlink, "."}, {"x", Kind::Symlink, "y/.."}}},
      {"chain unpacked backwards", {{"x", Kind::Symlink, "y/.."}, {"y", Kind::Symlink, "."}}},
      {"chain through a subfolder",
       {{"sub/y", Kind::Symlink, ".."}, {"z", Kind::Symlink, "sub/y/../outside"}}},
      {"chain of three", {{"a", Kind::Symlink, "b"}, {"b", Kind::Symlink, "."}, {"c", Kind::Symlink, "a/.."}}},
      {"links in a circle", {{"p", Kind::Symlink, "q"}, {"q", Kind::Symlink, "p"}}},
  };
  // A sentinel beside staging, not in it, so it survives the cleanup in each round and shows
  // whether an extraction touched it.
  std::ofstream(dir_ / "outside") << "keep";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "staging");
    // The valid program comes first, so a refusal can't be put down to a bundle without its
    // binary.
    std::vector<TarEntry> entries{program};
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    auto done = unpack(entries);
    ASSERT_FALSE(done);
    EXPECT_FALSE(fs::exists(dir_ / "x"));
    EXPECT_FALSE(fs::exists(dir_ / "abs"));
    // One level above the target, where "../x" and "a/../../x" would land.
    EXPECT_FALSE(fs::exists(dir_ / "staging" / "x"));
    EXPECT_EQ(test::read_file(dir_ / "outside"), "keep");
  }
}

TEST_F(Extract, RefusesWritingThroughALink) {
  fs::create_directories(dir_ / "elsewhere");
  // A link that stays inside, then a file written through it.
  auto done = unpack({{"vellora", Kind::File, program_bytes(), 0755},
                      {"here", Kind::Symlink, "."},
                      {"here/x", Kind::File, "x"}});
  EXPECT_FALSE(done);
}

TEST_F(Extract, UnpacksAFlatBundleWithLinksInside) {
  // The symlink target "v1" is relative to lib, while the hard link target is a path from the
  // archive root. No entry exists for lib/v1, so its folders have to be created for the file.
  auto done = unpack({{"./", Kind::Folder, "", 0755},
                      {"./vellora", Kind::File, program_bytes(), 04755},
                      {"./vellora-files", Kind::File, program_bytes(), 0777},
                      {"./lib/v1/data", Kind::File, "d"},
                      {"./lib/current", Kind::Symlink, "v1"},
                      {"./lib/same", Kind::Hardlink, "lib/v1/data"}});
  ASSERT_TRUE(done) << done.error().fmt();
  // The result is a resolved path, so the expected one is resolved too, in case the temp folder is
  // itself reached through a link.
  EXPECT_EQ(*done, fs::weakly_canonical(into_));
  EXPECT_EQ(tree(into_), (std::vector<std::string>{"lib", "lib/current", "lib/same", "lib/v1",
                                                    "lib/v1/data", "vellora", "vellora-files"}));
  // No set-id bit, nothing writable by others.
  EXPECT_EQ(fs::status(into_ / "vellora").permissions() & fs::perms::set_uid, fs::perms::none);
  EXPECT_EQ(fs::status(into_ / "vellora-files").permissions() & fs::perms::others_write,
            fs::perms::none);
  // Reads lib/v1/data through the link, which proves that current still points to v1.
  EXPECT_EQ(test::read_file(into_ / "lib" / "current" / "data"), "d");
}

TEST_F(Extract, FindsTheBundleInItsOneFolder) {
  auto done = unpack({{"Vellora/vellora", Kind::File, program_bytes(), 0755}});
  ASSERT_TRUE(done) << done.error().fmt();
  EXPECT_EQ(*done, fs::weakly_canonical(into_) / "Vellora");
}

TEST_F(Extract, WithoutTheProgramNoBundleIsFound) {
  // A similar name doesn't count as the program, and two folders that each hold one are ambiguous;
  // both give the same error.
  for (const auto& entries : std::vector<std::vector<TarEntry>>{
           {{"vellora-files", Kind::File, program_bytes(), 0755}},
           {{"a/vellora", Kind::File, "x"}, {"b/vellora", Kind::File, "x"}}}) {
    fs::remove_all(dir_ / "staging");
    auto done = unpack(entries);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().fmt(), kNoBinary);
  }
}

TEST_F(Extract, ArchiveThatIsNoTarFails) {
  // The temporary stream closes at the end of this statement, so the bytes are on disk before
  // extract reads them.
  std::ofstream(archive_) << "not an archive";
  fs::create_directories(into_);
  EXPECT_FALSE(extract(archive_, into_));
}

// Each refused variant of the real program differs from the accepted one in a single property, so
// a wrong result points to one check.
TEST(CheckProgram, OnlyAnExecutableElfOfThisMachinePasses) {
  test::TempDir dir;
  const std::string elf = program_bytes();
  std::string other_machine = elf;
  std::uint16_t machine = 0;
  // The machine field follows 16 identification bytes and a 2-byte type, hence offset 18. It is
  // copied with memcpy because a string's buffer promises no alignment for a 16-bit read.
  std::memcpy(&machine, elf.data() + 18, 2);
  const std::uint16_t arm = machine == EM_X86_64 ? EM_AARCH64 : EM_X86_64;
  std::memcpy(other_machine.data() + 18, &arm, 2);
  std::string thirty_two = elf;
  thirty_two[EI_CLASS] = ELFCLASS32;
  struct Case {
    std::string name;
    std::string bytes;
    int mode;
    bool ok;
  };
  // The short case has the right magic but ends after 4 bytes, before the machine field. Its
  // literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape.
  const std::vector<Case> cases = {
      {"this machine's program", elf, 0755, true},
      {"another machine", other_machine, 0755, false},
      {"32-bit", thirty_two, 0755, false},
      {"a script", "#!/bin/sh\nexit 0\n", 0755, false},
      {"not executable", elf, 0644, false},
      {"too short", "\x7f" "ELF", 0755, false},
  };
  for (const auto& c : cases) {
    const fs::path p = dir / c.name;
    std::ofstream(p, std::ios::binary) << c.bytes;
    // A newly created file has no execute bit, so the mode must be set explicitly for the 0755
    // cases.
    fs::permissions(p, static_cast<fs::perms>(c.mode));
    auto done = check_program(p);
    EXPECT_EQ(done.has_value(), c.ok) << c.name;
    if (!done) {
      EXPECT_EQ(done.error().fmt(), kBadBinary) << c.name;
    }
  }
}

// Both calls share one set of folders: the failed swap must leave bundle and previous as they
// were, because the second call starts from that state.
TEST(Swap, ReplacesTheFolderAndUndoesAFailedSecondStep) {
  test::TempDir dir;
  const fs::path bundle = dir / "Vellora";
  fs::create_directories(bundle);
  std::ofstream(bundle / "vellora") << "old";
  fs::create_directories(dir / "new");
  std::ofstream(dir / "new" / "vellora") << "new";

  // The new folder is missing: the old bundle goes back.
  auto failed = swap(bundle, dir / "missing", dir / "previous");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().fmt(), kMoveFailed);
  EXPECT_EQ(test::read_file(bundle / "vellora"), "old");
  // The old bundle had been moved here before the second step failed; moving it back frees the
  // name for the next swap.
  EXPECT_FALSE(fs::exists(dir / "previous"));

  ASSERT_TRUE(swap(bundle, dir / "new", dir / "previous"));
  EXPECT_EQ(test::read_file(bundle / "vellora"), "new");
  // After a successful swap the old bundle is kept under previous, not deleted.
  EXPECT_EQ(test::read_file(dir / "previous" / "vellora"), "old");
}

}  // namespace
}  // namespace vellora::updater
