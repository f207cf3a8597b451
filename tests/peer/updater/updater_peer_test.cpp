// check_for_updates and install_update through the dispatcher against a
// loopback HTTPS server that serves the manifest and release archives signed
// with Debian's minisign; installs go into a temporary bundle folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <elf.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "src/commands/updates.h"
#include "src/http/http.h"
#include "src/updater/bundle.h"
#include "src/updater/minisign.h"
#include "src/updater/updater.h"
#include "support/command_calls.h"
#include "support/tar_builder.h"
#include "support/temp_env.h"
#include "support/update_peer.h"

namespace vellora::test {
namespace {

namespace fs = std::filesystem;
using commands::calls::call_registered;
using Kind = TarEntry::Kind;
using namespace std::chrono_literals;

// The version this program was built as. The tables below use fixed versions around 1.3.3, so a
// version bump past them means changing those cases too.
constexpr const char* kRunning = VELLORA_VERSION;

// One server and one key for the whole program.
class Peers : public ::testing::Environment {
 public:
  void SetUp() override {
    auto started = server.start();
    ASSERT_TRUE(started) << started.error();
    ASSERT_EQ(key.problem(), "");
    ASSERT_EQ(other_key.problem(), "");
    // The server must have started before its certificate file is used. From here on HTTPS
    // requests accept it, until ca is reset.
    ca = std::make_unique<http::ScopedTrustedCa>(server.ca_file());
  }
  void TearDown() override {
    // Reset here by hand, because the environment object itself lives on until the test framework
    // deletes it after the run.
    ca.reset();
    server.stop();
  }
  UpdatePeer server;
  ReleaseKey key;
  ReleaseKey other_key;
  std::unique_ptr<http::ScopedTrustedCa> ca;
};
// Registered while static objects are set up, but SetUp runs only when the tests start. Until then
// the pointer may be stored and the server not yet used. The framework owns the object.
Peers* const peers = static_cast<Peers*>(::testing::AddGlobalTestEnvironment(new Peers));

std::string manifest(const std::string& version, const std::string& platform_entry) {
  // Joins JSON text without escaping, so platform_entry must already be a complete member such as
  // the result of entry(), and the version must contain no quotes.
  return R"({"version":")" + version + R"(","notes":"Fixes","pub_date":"2026-12-01T10:00:00Z",)" +
         R"("platforms":{)" + platform_entry + "}}";
}
std::string entry(const std::string& target, const std::string& url, const std::string& sig) {
  return "\"" + target + R"(":{"url":")" + url + R"(","signature":")" + sig + "\"}";
}

commands::UpdateConfig config_for(std::vector<std::string> endpoints, fs::path bundle = {}) {
  // The target is fixed to "linux-x86_64" whatever machine runs the tests, so entries must use
  // that name to be found. The bundle stays empty for tests that only check for a version.
  return {{std::move(endpoints), peers->key.public_key(), kRunning, "linux-x86_64"}, std::move(bundle)};
}

// The answer as the page sees it: the JSON on success, else "error: " and
// the error's JSON.
std::string answer(const std::string& command) {
  auto reply = call_registered(command, "{}");
  // A command must reply exactly once; a second reply, or none, fails the test whatever the text
  // says.
  EXPECT_EQ(reply.count, 1);
  return reply.ok ? reply.json : "error: " + reply.json;
}
// Errors reach the page as a JSON string, hence the quotes. The text is not escaped here, so this
// fits only messages without quotes or backslashes.
std::string error_of(std::string_view text) { return "error: \"" + std::string(text) + "\""; }

TEST(CheckForUpdates, AnswersTheNewerVersionOnly) {
  auto& s = peers->server;
  // One signature text serves all the entries: a check only needs it to be present. The archive at
  // the URL isn't put on the server either, since nothing is downloaded.
  const std::string sig = "c2ln";
  const std::string url = s.url("a.tar.gz");
  struct Case {
    std::string name;
    std::string body;  // empty: the path answers 404
    std::string answer;
  };
  // Pre-releases follow version order: 1.3.4-beta.1 is newer than 1.3.3, while 1.3.3-rc.1 comes
  // before 1.3.3 and so is no update. An incomplete entry is an error and must not read as "null",
  // which means up to date.
  const std::vector<Case> cases = {
      {"newer", manifest("1.4.0", entry("linux-x86_64", url, sig)), "\"1.4.0\""},
      {"equal", manifest(kRunning, entry("linux-x86_64", url, sig)), "null"},
      {"older", manifest("1.2.9", entry("linux-x86_64", url, sig)), "null"},
      {"newer pre-release", manifest("1.3.4-beta.1", entry("linux-x86_64", url, sig)),
       "\"1.3.4-beta.1\""},
      {"pre-release of the running version", manifest("1.3.3-rc.1", entry("linux-x86_64", url, sig)),
       "null"},
      {"one archive for every target",
       R"({"version":"2.0.0","url":")" + url + R"(","signature":"c2ln"})", "\"2.0.0\""},
      {"another platform only", manifest("1.4.0", entry("darwin-x86_64", url, sig)),
       error_of("the platform `linux-x86_64` was not found in the response `platforms` object")},
      {"url missing", manifest("1.4.0", R"("linux-x86_64":{"signature":"c2ln"})"),
       error_of(updater::kNoUrl)},
      {"signature missing", manifest("1.4.0", R"("linux-x86_64":{"url":")" + url + "\"}"),
       error_of(updater::kNoSignature)},
      {"not JSON", "<html>502</html>", error_of(updater::kInvalidRelease)},
      {"no version", R"({"platforms":{}})", error_of(updater::kInvalidRelease)},
      {"a version that is none", manifest("latest", entry("linux-x86_64", url, sig)),
       error_of(updater::kInvalidRelease)},
      {"404", "", error_of(updater::kInvalidRelease)},
  };
  for (const auto& c : cases) {
    // The position in the table gives each case its own path, check/0/latest.json,
    // check/1/latest.json and so on, so no case can see the answer of another.
    const std::string path = "check/" + std::to_string(&c - cases.data()) + "/latest.json";
    if (c.body.empty())
      s.set_status(path, 404);
    else
      s.put(path, c.body);
    commands::set_update_config(config_for({s.url(path)}));
    EXPECT_EQ(answer("check_for_updates"), c.answer) << c.name;
  }
}

TEST(CheckForUpdates, RefusesEndpointsItMustNotUse) {
  // The plain http address is refused for what it is: the error names the insecure endpoint and
  // not a failed connection. Both commands must apply the rule.
  commands::set_update_config(config_for({"http://127.0.0.1:1/tools/vellora/latest.json"}));
  EXPECT_EQ(answer("check_for_updates"), error_of(updater::kInsecureEndpoint));
  EXPECT_EQ(answer("install_update"), error_of(updater::kInsecureEndpoint));
  commands::set_update_config(config_for({}));
  EXPECT_EQ(answer("check_for_updates"), error_of(updater::kNoEndpoints));
}

TEST(CheckForUpdates, AServerThatIsGoneIsAFailure) {
  commands::set_update_config(config_for({"https://127.0.0.1:1/latest.json"}));
  auto reply = call_registered("check_for_updates", "{}");
  // Only the failure is checked, because the text comes from the connection attempt and isn't
  // fixed by the updater.
  EXPECT_FALSE(reply.ok);
}

// A bundle folder of the "running" program and a release to install over it.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    // A successful install keeps the lock until the restart, which never comes in a test. Without
    // this release the next test would be told that an install is already running.
    updater::install_lock().release();
    fs::create_directories(bundle_);
    std::ofstream(bundle_ / "vellora") << "old program";
    std::ofstream(bundle_ / "vellora-files") << "old extension";
    // Records the program to restart instead of restarting it. The callback holds `this`, so
    // TearDown has to replace it before the fixture is gone.
    commands::set_restart_request([this](const fs::path& program) { restarted_.push_back(program); });
  }
  void TearDown() override {
    commands::set_restart_request({});
    updater::install_lock().release();
  }

  // Publishes the archive of entries under a fresh name with its manifest,
  // signed for `signed_version`, and points the commands at it.
  void publish(const std::vector<TarEntry>& entries, const std::string& signed_version = "1.4.0",
               const ReleaseKey* key = nullptr) {
    ++releases_;
    // Kept in dir_ and not beside the bundle, so that siblings() sees only what an install leaves
    // there.
    const fs::path archive = dir_ / ("release-" + std::to_string(releases_) + ".tar.gz");
    ASSERT_TRUE(write_tar_gz(archive, entries));
    // The version is part of what is signed, while the manifest below always says 1.4.0. Passing
    // "1.4.1" therefore gives a good signature that belongs to another version.
    auto sig = (key ? *key : peers->key).sign(archive, "version:" + signed_version);
    ASSERT_TRUE(sig) << sig.error();
    archive_path_ = "rel/" + std::to_string(releases_) + "/vellora.tar.gz";
    peers->server.put_file(archive_path_, archive);
    const std::string manifest_path = "rel/" + std::to_string(releases_) + "/latest.json";
    peers->server.put(manifest_path,
                      manifest("1.4.0", entry("linux-x86_64", peers->server.url(archive_path_), *sig)));
    commands::set_update_config(config_for({peers->server.url(manifest_path)}, bundle_));
  }
  static std::vector<TarEntry> good_release() {
    // The program must be a real executable for this machine to pass the installer's check, and
    // /bin/true is one. The second file is plain text, so that check covers only the program.
    return {{"vellora", Kind::File, read_file("/bin/true"), 0755},
            {"vellora-files", Kind::File, "new extension", 0755}};
  }
  // The bundle as it was, and nothing left beside it.
  void expect_unchanged() {
    EXPECT_EQ(read_file(bundle_ / "vellora"), "old program");
    EXPECT_EQ(read_file(bundle_ / "vellora-files"), "old extension");
    EXPECT_EQ(siblings(), std::vector<std::string>{"Vellora"});
    EXPECT_TRUE(restarted_.empty());
  }
  std::vector<std::string> siblings() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(parent_)) out.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }
  bool archive_requested() const {
    // The slash after the number keeps releases apart: "GET /rel/1/vellora.tar.gz" does not occur
    // inside a request for rel/11.
    return peers->server.requests().find("GET /" + archive_path_) != std::string::npos;
  }

  TempDir dir_;
  fs::path parent_ = dir_ / "Applications";
  // Members are initialised in declaration order, so dir_ and parent_ must stay above this one.
  fs::path bundle_ = parent_ / "Vellora";
  std::vector<fs::path> restarted_;
  std::string archive_path_;
  // Across tests, so that the server's request log names each release once.
  static inline int releases_ = 0;
};

TEST_F(Install, InstallsTheSignedReleaseAndAsksForTheRestart) {
  publish(good_release());
  EXPECT_EQ(answer("install_update"), "null");
  EXPECT_EQ(read_file(bundle_ / "vellora"), read_file("/bin/true"));
  EXPECT_EQ(read_file(bundle_ / "vellora-files"), "new extension");
  EXPECT_EQ(siblings(), std::vector<std::string>{"Vellora"});
  ASSERT_EQ(restarted_.size(), 1u);
  // The restart is asked for the program inside the bundle's usual place, not for a copy in a
  // working folder.
  EXPECT_EQ(restarted_[0], bundle_ / "vellora");
  // The old program still runs until the restart: no second install.
  EXPECT_EQ(answer("install_update"), error_of(updater::kAlreadyInstalling));
}

TEST_F(Install, NothingNewerIsNoUpdate) {
  publish(good_release());
  // Takes the place of the manifest just published and offers the running version. Its archive
  // address is never fetched, because the version is compared first.
  peers->server.put("rel/equal.json", manifest(kRunning, entry("linux-x86_64", "https://x/a", "c2ln")));
  commands::set_update_config(config_for({peers->server.url("rel/equal.json")}, bundle_));
  EXPECT_EQ(answer("install_update"), error_of("no update available"));
  expect_unchanged();
}

TEST_F(Install, ArchiveThatIsNotThereFailsWithItsStatus) {
  publish(good_release());
  // Set after publish, so the manifest still offers the update and only the archive's answer
  // changes.
  peers->server.set_status(archive_path_, 404);
  EXPECT_EQ(answer("install_update"), error_of("Download request failed with status: 404 Not Found"));
  expect_unchanged();
}

TEST_F(Install, BadSignaturesInstallNothing) {
  publish(good_release(), "1.4.0", &peers->other_key);
  // The archive itself is intact and properly signed, only with a key other than the configured
  // one, so it is the key that gets it refused.
  EXPECT_EQ(answer("install_update"), error_of(updater::kOtherKey));
  expect_unchanged();
  publish(good_release(), "1.4.1");
  // Compares only the start of the message; rfind with position 0 can match nowhere else.
  EXPECT_EQ(answer("install_update").rfind("error: \"The update was signed for version 1.4.1", 0), 0u);
  expect_unchanged();
}

TEST_F(Install, UnsafeOrUnfitArchivesChangeNothing) {
  std::string other_machine = read_file("/bin/true");
  std::uint16_t machine = 0;
  // In an ELF header the machine type is the two bytes at offset 18, after 16 bytes of
  // identification and 2 of file type. memcpy avoids a misaligned read from the string.
  std::memcpy(&machine, other_machine.data() + 18, 2);
  // Switches to whichever of the two this machine is not, so the program is foreign on x86-64 and
  // on ARM hosts alike.
  machine = machine == EM_X86_64 ? EM_AARCH64 : EM_X86_64;
  std::memcpy(other_machine.data() + 18, &machine, 2);
  const TarEntry program{"vellora", Kind::File, read_file("/bin/true"), 0755};
  struct Case {
    std::string name;
    std::vector<TarEntry> entries;
    std::string error;  // empty: any error
  };
  // The first three archives also contain a valid program, so it is the bad entry that gets them
  // refused and not a missing program. Their messages are left open, while the last three must
  // name the exact reason.
  const std::vector<Case> cases = {
      {"entry ../x", {program, {"../x", Kind::File, "x"}}, ""},
      {"absolute entry", {program, {(dir_ / "abs").string(), Kind::File, "x"}}, ""},
      {"link out", {program, {"out", Kind::Symlink, "../../x"}}, ""},
      {"no program", {{"vellora-files", Kind::File, "x", 0755}}, error_of(updater::kNoBinary)},
      {"program of another machine", {{"vellora", Kind::File, other_machine, 0755}},
       error_of(updater::kBadBinary)},
      {"program that is a script", {{"vellora", Kind::File, "#!/bin/sh\n", 0755}},
       error_of(updater::kBadBinary)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.entries);
    auto got = answer("install_update");
    EXPECT_TRUE(got.starts_with("error: ")) << got;
    if (!c.error.empty()) {
      EXPECT_EQ(got, c.error);
    }
    expect_unchanged();
    // These are the places where the entries could land: "../x" unpacked inside the bundle folder
    // would give parent_/x, one level further up would be dir_/x, and the absolute entry names
    // dir_/abs itself.
    EXPECT_FALSE(fs::exists(dir_ / "x"));
    EXPECT_FALSE(fs::exists(dir_ / "abs"));
    EXPECT_FALSE(fs::exists(parent_ / "x"));
  }
}

TEST_F(Install, FolderThisUserCannotChangeFailsBeforeTheDownload) {
  publish(good_release());
  // Root writes everywhere: an immutable folder stands in for one it may not change.
  const bool root = ::geteuid() == 0;
  if (root) {
    // The tool's output is empty when it worked. Otherwise the test is skipped, since root could
    // write to the folder and there would be nothing to refuse.
    if (!run_tool({"chattr", "+i", bundle_.string()}, dir_ / "chattr.log").empty())
      GTEST_SKIP() << "this file system has no immutable folders";
  } else {
    fs::permissions(bundle_, fs::perms::owner_read | fs::perms::owner_exec);
  }
  // The answer is kept and the folder made writable again before anything is checked, so a failed
  // check cannot leave behind a folder that the cleanup is unable to delete.
  auto got = answer("install_update");
  if (root)
    (void)run_tool({"chattr", "-i", bundle_.string()}, dir_ / "chattr.log");
  else
    fs::permissions(bundle_, fs::perms::owner_all);
  EXPECT_TRUE(got.starts_with("error: \"the application folder " + bundle_.string())) << got;
  // Finding this out first spares the user a whole download that could not be installed.
  EXPECT_FALSE(archive_requested());
  expect_unchanged();
}

TEST_F(Install, OneInstallAtATime) {
  publish(good_release());
  // Holds the archive back for two seconds, leaving time for the second call while the first is
  // still busy. The loop below waits up to 200 × 25 ms = 5 seconds for that download to begin.
  peers->server.set_delay(archive_path_, 2);
  std::string first;
  std::thread t([&] { first = answer("install_update"); });
  // The first call is downloading.
  for (int i = 0; i < 200 && !archive_requested(); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(archive_requested());
  EXPECT_EQ(answer("install_update"), error_of(updater::kAlreadyInstalling));
  // `first` is written by the other thread, so it may be read only after the join.
  t.join();
  EXPECT_EQ(first, "null");
  EXPECT_EQ(restarted_.size(), 1u);
  EXPECT_EQ(read_file(bundle_ / "vellora-files"), "new extension");
}

TEST_F(Install, AFailedInstallLetsTheNextOneRun) {
  publish(good_release());
  peers->server.set_status(archive_path_, 500);
  EXPECT_EQ(answer("install_update"),
            error_of("Download request failed with status: 500 Internal Server Error"));
  // A second release gets its own number and path, so the 500 set for the first archive doesn't
  // apply. That this install succeeds shows that the failed one gave the lock back.
  publish(good_release());
  EXPECT_EQ(answer("install_update"), "null");
}

}  // namespace
}  // namespace vellora::test
