// The child-process class under every test launcher: what the child gets
// (arguments, environment, folder, input), what the test learns (exit codes,
// lines, failures with the child's output) and that stopping leaves nothing
// behind.
#include "support/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "support/temp_env.h"

namespace vellora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether a process is gone (a zombie left to another parent counts as
// gone), given the moment a SIGKILL takes to land.
bool gone(pid_t pid) {
  // A thousand tries with 10 ms of sleep give a killed process at least ten seconds to disappear
  // before the answer is false.
  for (int i = 0; i < 1000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, comm, state;
    // In a stat line the state is the third field. Three reads split at blanks reach it as long as
    // the command name has no space, as with sh and sleep. A file that cannot be opened or read
    // fails the first read, which means the pid is gone.
    if (!(stat >> pid_field >> comm >> state) || state == "Z" || state == "X") return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Returns the first line the script prints, or the error text, so a failed spawn or wait appears
// as a readable mismatch in the caller's EXPECT_EQ. The trailing END gives a silent script a line
// to find.
std::string sh_output(const std::string& script, ChildOptions options = {}) {
  ChildProcess p;
  auto spawned = p.spawn({"sh", "-c", script + "; echo END"}, options);
  if (!spawned) return spawned.error();
  auto line = p.wait_for_line([](std::string_view) { return true; }, 60s);
  return line.value_or(line.error());
}

TEST(ChildProcess, ChildGetsEnvironmentFolderAndInput) {
  TempDir dir;
  ScopedEnv inherited("VELLORA_CHILD_TEST_KEPT", "kept");
  ScopedEnv removed("VELLORA_CHILD_TEST_GONE", "here");
  // The form ${NAME-unset} prints "unset" when the variable does not exist, but nothing when it is
  // merely empty, so removal can be told from blanking.
  const char* show = "echo \"$VELLORA_CHILD_TEST_KEPT ${VELLORA_CHILD_TEST_GONE-unset} $NEW\"";
  // An env entry without an equals sign takes the inherited variable away, while NAME=value adds
  // one.
  EXPECT_EQ(sh_output(show, {.env = {"VELLORA_CHILD_TEST_GONE", "NEW=new"}}), "kept unset new");
  EXPECT_EQ(sh_output(show, {.env = {"NEW=only"}, .inherit_env = false}), " unset only");
  EXPECT_EQ(sh_output("pwd", {.dir = dir.path()}), fs::canonical(dir.path()).string());
  EXPECT_EQ(sh_output("read -r x; echo \"got $x\"", {.input = "secret\n"}), "got secret");
  // With no input given, read meets end of file at once and fails with x empty, instead of waiting
  // on the test's own stdin.
  EXPECT_EQ(sh_output("read -r x || echo \"nothing ${x}\""), "nothing ");
}

TEST(ChildProcess, ExitCodesAndRunProgram) {
  ChildProcess p;
  ASSERT_TRUE(p.spawn({"sh", "-c", "exit 3"}));
  EXPECT_EQ(p.wait_exit(60s), 3);
  EXPECT_FALSE(p.running());

  ASSERT_TRUE(p.spawn({"sleep", "1000"}));
  EXPECT_TRUE(p.running());
  // A zero timeout is a plain poll: nullopt means still running, and the child is left alive for
  // the signal that follows.
  EXPECT_EQ(p.wait_exit(0ms), std::nullopt);
  EXPECT_TRUE(p.signal(SIGTERM));
  // Death by a signal is reported the way a shell does it, so SIGTERM, number 15, gives 143.
  EXPECT_EQ(p.wait_exit(60s), 128 + SIGTERM);

  EXPECT_EQ(run_program({"sh", "-c", "read -r x; [ \"$x\" = pw ]"}, std::string("pw\n")), 0);
  EXPECT_EQ(run_program({"false"}), 1);
  // No exit status is negative, so -1 separates a program that never started from one that failed,
  // like false above.
  EXPECT_EQ(run_program({"/no/such/program"}), -1);
}

TEST(ChildProcess, FailuresNameTheProgramAndShowItsOutput) {
  ChildProcess p;
  auto missing = p.spawn({"vellora-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("cannot run vellora-no-such-program"), std::string::npos)
      << missing.error();

  ASSERT_TRUE(p.spawn({"sh", "-c", "echo about to fail; exit 4"}));
  // The child exits without ever printing READY, so the wait has to end with the child, and its
  // error carries both the status and the output so far.
  auto line = p.wait_for_line("READY", 60s);
  ASSERT_FALSE(line);
  EXPECT_NE(line.error().find("ended (status 4)"), std::string::npos) << line.error();
  EXPECT_NE(line.error().find("about to fail"), std::string::npos) << line.error();

  ASSERT_TRUE(p.spawn({"sleep", "1000"}));
  auto port = p.wait_for_port(1, 50ms);
  ASSERT_FALSE(port);
  EXPECT_NE(port.error().find("sleep did not get to listening on 127.0.0.1:1"), std::string::npos)
      << port.error();
}

TEST(ChildProcess, LinesAreReadFromThisSpawnOnly) {
  TempDir dir;
  const fs::path log = dir.path() / "shared.log";
  ChildProcess p;
  // PART is written without a newline and the rest comes 0.2 s later, so a reader that handed out
  // unfinished lines would fail the next check.
  ASSERT_TRUE(p.spawn({"sh", "-c", "echo PORT 1; printf 'PART'; sleep 0.2; echo 'IAL'"}, {.log = log}));
  EXPECT_EQ(p.wait_for_line("PARTIAL", 60s).value_or(""), "PARTIAL");
  EXPECT_EQ(p.wait_exit(60s), 0);
  // A second run appends to the same log: its lines alone count.
  ASSERT_TRUE(p.spawn({"sh", "-c", "echo PORT 2"}, {.log = log}));
  EXPECT_EQ(p.wait_for_line("PORT ", 60s).value_or(""), "PORT 2");
  EXPECT_EQ(read_file(log), "PORT 1\nPARTIAL\nPORT 2\n");
}

TEST(ChildProcess, StopEndsTheChildAndEverythingItStarted) {
  // The pid in $! is that of the background sleep, and wait keeps the shell alive beside it. An
  // ignored signal stays ignored across fork and exec, so in the second case the sleep ignores
  // SIGTERM too. In the third only the subshell does, and exec keeps its pid, so $! still names
  // the sleep.
  const struct {
    const char* name;
    const char* script;
  } cases[] = {
      {"both end on SIGTERM", "sleep 1000 & echo \"CHILD $!\"; wait"},
      {"the child ignores SIGTERM", "trap '' TERM; sleep 1000 & echo \"CHILD $!\"; wait"},
      {"what it started ignores SIGTERM",
       "(trap '' TERM; exec sleep 1000) & echo \"CHILD $!\"; wait"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess p;
    ASSERT_TRUE(p.spawn({"sh", "-c", c.script}));
    auto line = p.wait_for_line("CHILD ", 60s);
    ASSERT_TRUE(line) << line.error();
    // The number starts after the six characters of "CHILD ".
    const pid_t grandchild = std::stoi(line->substr(6));
    // Taken before stop, because pid() is -1 afterwards.
    const pid_t pid = p.pid();
    p.stop(200ms);
    EXPECT_TRUE(gone(pid));
    // The sleep would last 1000 s, far beyond the patience of gone, so it cannot pass by ending on
    // its own.
    EXPECT_TRUE(gone(grandchild));
    EXPECT_EQ(p.pid(), -1);
  }
}

}  // namespace
}  // namespace vellora::test
