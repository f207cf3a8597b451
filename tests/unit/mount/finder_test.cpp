// Where the desktop shows a drive: the manager's answer and its cache, the
// scan of ~/Library/CloudStorage, and the default folder name.
#include <gtest/gtest.h>

#include <filesystem>

#include "src/mount/domains.h"
#include "src/mount/finder.h"
#include "support/fake_domains.h"
#include "support/temp_env.h"

namespace vellora::finder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeDomains;
using Op = FakeDomains::Op;
using Answer = FakeDomains::Answer;

// The expected key is what is left once spaces, underscores and punctuation are dropped and
// letters are lower-cased. "Team Files" and "team_files" both become "teamfiles", which lets a
// folder spelled differently still match a drive's name in the scan below. A byte that is not
// valid UTF-8 is dropped rather than failing the name, and a blank name gives an empty key.
TEST(LocationKey, KeepsLettersAndDigitsLowerCased) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Team Files", "teamfiles"},
      {"team_files", "teamfiles"},
      {"Team Files 2", "teamfiles2"},
      {"Ünïcode-Ω!", "ünïcodeω"},
      {"\u216B \u00BD", "\u217B\u00BD"},  // letter-like and fraction numbers stay
      {"  \t", ""},
      {"bad\xff", "bad"},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(location_key(name), key) << name;
}

// The cache and the timings outlive a test, so both are reset on the way in and on the way out.
// The 300 ms limits keep the cases with a silent manager short.
class MountPoint : public ::testing::Test {
 protected:
  MountPoint() {
    Timings t;
    t.list = t.change = t.location = 300ms;
    set_timings_for_test(t);
    clear_mount_point_cache();
  }
  ~MountPoint() override {
    clear_mount_point_cache();
    set_timings_for_test(std::nullopt);
  }

  fs::path cloud() const { return home_.dir.path() / "Library" / "CloudStorage"; }

  test::IsolatedHome home_;
  FakeDomains fake_;
};

TEST_F(MountPoint, ManagersPathIsRememberedUntilCleared) {
  fake_.put({"c1", "Work", false}, "/x/Work");
  EXPECT_EQ(mount_point("Work"), "/x/Work");
  // The manager would now answer /y/Work, so getting /x/Work again shows that the cache replied.
  // The counts below confirm that neither the list nor the location was asked for a second time.
  fake_.set_root("c1", "/y/Work");
  EXPECT_EQ(mount_point("Work"), "/x/Work");
  EXPECT_EQ(fake_.count(Op::get_domains), 1);
  EXPECT_EQ(fake_.count(Op::root), 1);

  clear_mount_point_cache();
  EXPECT_EQ(mount_point("Work"), "/y/Work");
  EXPECT_EQ(fake_.count(Op::root), 2);
}

TEST_F(MountPoint, FallbackScansCloudStorageThenDefaults) {
  struct Case {
    std::vector<std::string> folders;
    std::string name;
    std::string want;  // folder name under CloudStorage
  };
  // Folders match by key after the "Vellora-" prefix. "Vellora-Team Files 2" has the key
  // "teamfiles2" and "Other-Team Files" lacks the prefix, so both end in the default name. That
  // default removes spaces but keeps a tab: "Tab\tName  x" gives "Vellora-Tab\tNamex".
  const std::vector<Case> cases = {
      {{"Vellora-Team Files"}, "Team Files", "Vellora-Team Files"},
      {{"Other", "Vellora-team_files"}, "Team Files", "Vellora-team_files"},
      {{"Vellora-Team Files 2"}, "Team Files", "Vellora-TeamFiles"},
      {{"Other-Team Files"}, "Team Files", "Vellora-TeamFiles"},
      {{}, "Team Files", "Vellora-TeamFiles"},
      {{}, "Tab\tName  x", "Vellora-Tab\tNamex"},
  };
  for (const auto& c : cases) {
    // The cache is not cleared between cases although "Team Files" keeps coming back with other
    // results. A remembered miss therefore must not hold the fallback path: the folder scan has to
    // run again on every call.
    test::TempDir home;
    test::ScopedEnv env("HOME", home.path().string());
    const fs::path base = home.path() / "Library" / "CloudStorage";
    for (const auto& f : c.folders) fs::create_directories(base / f);
    EXPECT_EQ(mount_point(c.name), (base / c.want).string()) << c.name;
  }
  // No CloudStorage folder at all.
  EXPECT_EQ(mount_point("Team Files"), (cloud() / "Vellora-TeamFiles").string());
}

// The domain carries the very name asked for, but its third field marks it as the placeholder. It
// must be passed over before its location is requested, hence the count of zero.
TEST_F(MountPoint, PlaceholderIsNeverTheDrive) {
  fake_.put({"vellora-placeholder", "Vellora", true}, "/placeholder");
  EXPECT_EQ(mount_point("Vellora"), (cloud() / "Vellora-Vellora").string());
  EXPECT_EQ(fake_.count(Op::root), 0);
}

TEST_F(MountPoint, SameDisplayNameGetsTheFirstDomainsLocation) {
  fake_.put({"c1", "Work", false}, "/a/Work");
  fake_.put({"c2", "Work", false}, "/b/Work");
  EXPECT_EQ(mount_point("Work"), "/a/Work");
}

TEST_F(MountPoint, MissesFallBack) {
  struct Case {
    const char* what;
    std::function<void(FakeDomains&)> setup;
  };
  const std::vector<Case> cases = {
      {"no such domain", [](FakeDomains&) {}},
      {"list silent", [](FakeDomains& f) { f.set(Op::get_domains, {Answer::never}); }},
      {"list refused", [](FakeDomains& f) { f.set(Op::get_domains, {Answer::fail}); }},
      {"no manager", [](FakeDomains& f) { f.refuse_manager("c1"); }},
      {"no URL", [](FakeDomains& f) { f.set_root("c1", std::nullopt); }},
      {"URL silent", [](FakeDomains& f) { f.set(Op::root, {Answer::never}); }},
      {"URL dropped", [](FakeDomains& f) { f.set(Op::root, {Answer::drop}); }},
  };
  for (const auto& c : cases) {
    // A miss is remembered, so without this the later cases would be answered by the miss of the
    // first and would not reach their own setup.
    clear_mount_point_cache();
    // A fresh fake for each case keeps refusals and silent answers from carrying over to the next
    // one.
    FakeDomains fake;
    if (std::string(c.what) != "no such domain") fake.put({"c1", "Work", false}, "/x/Work");
    c.setup(fake);
    EXPECT_EQ(mount_point("Work"), (cloud() / "Vellora-Work").string()) << c.what;
  }
}

TEST_F(MountPoint, MissIsBelievedForAWhile) {
  EXPECT_EQ(mount_point("Work"), (cloud() / "Vellora-Work").string());
  EXPECT_EQ(mount_point("Work"), (cloud() / "Vellora-Work").string());
  EXPECT_EQ(fake_.count(Op::get_domains), 1);

  // Once the miss is old enough the manager is asked again, and a path found
  // then is kept.
  Timings t = timings();
  // With a lifetime of zero the miss stored above already counts as old at the next call.
  t.miss_ttl = 0ms;
  set_timings_for_test(t);
  fake_.put({"c1", "Work", false}, "/x/Work");
  EXPECT_EQ(mount_point("Work"), "/x/Work");
  EXPECT_EQ(fake_.count(Op::get_domains), 2);
}

}  // namespace
}  // namespace vellora::finder
