// The vellora-files program: run under a temporary HOME, it serves the
// connected domains of the registry it finds there, follows changes of the
// registry, refuses to run twice for one user, and stops cleanly on SIGTERM.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/fake_fp_host.h"
#include "support/temp_env.h"

namespace vellora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

platform::DomainRecord domain(std::string id, std::string name, bool connected) {
  platform::DomainRecord r;
  r.identifier = std::move(id);
  r.display_name = std::move(name);
  r.connected = connected;
  return r;
}

// Runs the program with its output appended to `log`.
std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args, const fs::path& log) {
  std::vector<std::string> argv{VELLORA_FILES_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = std::make_unique<ChildProcess>();
  auto spawned = p->spawn(argv, {.log = log});
  EXPECT_TRUE(spawned) << spawned.error();
  return p;
}

int exit_code(ChildProcess& p) { return p.wait_exit(60s).value_or(-1); }

// Until the log holds `text` (false when the program ended first or a
// generous limit passed).
bool log_shows(ChildProcess& p, const std::string& text) {
  return p
      .wait_for_line([&](std::string_view line) { return line.find(text) != std::string::npos; },
                     120s)
      .has_value();
}

TEST(VelloraFiles, ServesTheRegistrysDomainsUntilStopped) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  const fs::path group = home.path() / "Library" / "Group Containers" / "K3M9QX7T2R.net.vellora";
  write_registry(group, {domain("c1", "Work", true), domain("c2", "Off", false)});
  const fs::path log = home.path() / "files.log";

  auto files = start({}, log);
  ASSERT_TRUE(log_shows(*files, "serving \"Work\" (c1)")) << read_file(log);
  EXPECT_EQ(read_file(log).find("(c2)"), std::string::npos);

  // One per user: a second one refuses to start.
  const fs::path second_log = home.path() / "second.log";
  EXPECT_EQ(exit_code(*start({}, second_log)), 1);
  EXPECT_NE(read_file(second_log).find("already running"), std::string::npos);

  // The application connects c2 and disconnects c1.
  write_registry(group, {domain("c1", "Work", false), domain("c2", "Off", true)});
  ASSERT_TRUE(log_shows(*files, "serving \"Off\" (c2)")) << read_file(log);
  ASSERT_TRUE(log_shows(*files, "stopped serving c1")) << read_file(log);

  ASSERT_TRUE(files->signal(SIGTERM));
  EXPECT_EQ(exit_code(*files), 0);
  EXPECT_NE(read_file(log).find("stopped serving c2"), std::string::npos) << read_file(log);
}

// The pending uploads the window reads: a killed host's last counts are
// replaced at the next start, and a stopped host leaves none.
TEST(VelloraFiles, PublishesThePendingUploadsFromStartToStop) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  const fs::path group = home.path() / "Library" / "Group Containers" / "K3M9QX7T2R.net.vellora";
  write_registry(group, {domain("c1", "Work", true)});
  write_file(group / "uploads.json", R"({"c1":5})");
  const fs::path log = home.path() / "files.log";
  // Bounded: the host writes its first counts as it starts.
  auto until_empty = [&] {
    for (int i = 0; i < 3000 && read_file(group / "uploads.json") != "{}"; ++i)
      std::this_thread::sleep_for(20ms);
    return read_file(group / "uploads.json") == "{}";
  };

  auto files = start({}, log);
  ASSERT_TRUE(log_shows(*files, "watching ")) << read_file(log);
  EXPECT_TRUE(until_empty()) << read_file(group / "uploads.json");
  write_file(group / "uploads.json", R"({"c1":5})");  // as if a count were still up at the stop
  ASSERT_TRUE(files->signal(SIGTERM));
  EXPECT_EQ(exit_code(*files), 0);
  EXPECT_EQ(read_file(group / "uploads.json"), "{}");
}

// A crash leaves a partial download in the host's temporary folder; the
// next host to start clears it, a host refused as the second one does not.
TEST(VelloraFiles, StartClearsWhatAnEarlierRunLeftInItsTemporaryFolder) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv tmp_env("TMPDIR", (home.path() / "tmp").string());
  const fs::path folder = home.path() / "tmp" / "vellora-files-tmp";
  fs::create_directories(folder / "sub");
  write_file(folder / "0b6c1e4a-partial", std::string(100000, 'p'));
  const fs::path log = home.path() / "files.log";

  auto files = start({}, log);
  ASSERT_TRUE(log_shows(*files, "watching ")) << read_file(log);
  EXPECT_EQ(tree_of(folder), (std::set<std::string>{"sub/"}));

  write_file(folder / "in-use", "a download of the running host");
  EXPECT_EQ(exit_code(*start({}, home.path() / "second.log")), 1);
  EXPECT_TRUE(fs::exists(folder / "in-use"));

  ASSERT_TRUE(files->signal(SIGTERM));
  EXPECT_EQ(exit_code(*files), 0);
}

TEST(VelloraFiles, Arguments) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"--help"}, 0}, {{"--version"}, 0}, {{"--bogus"}, 2}};
  for (const auto& [args, code] : cases) {
    SCOPED_TRACE(args[0]);
    EXPECT_EQ(exit_code(*start(args, home.path() / "args.log")), code);
  }
}

}  // namespace
}  // namespace vellora::test
