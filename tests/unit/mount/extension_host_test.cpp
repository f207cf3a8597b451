// The application's following of its extension host: a host that ends
// without being asked to is started again while drives need it, but not
// without end when it keeps ending; a mount gives it a new chance.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <sstream>
#include <thread>

#include "src/mount/extension_host.h"
#include "support/temp_env.h"

namespace vellora::mount {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(ExtensionHostLife, AHostThatKeepsEndingIsStartedAgainThreeTimesThenLeftUntilAMount) {
  test::IsolatedHome home;
  // A stand-in host that notes each start and then waits.
  const fs::path program = home.dir.path() / "host.sh";
  const fs::path starts = home.dir.path() / "starts";
  test::write_file(program, "#!/bin/sh\necho $$ >> '" + starts.string() + "'\nexec sleep 600\n");
  fs::permissions(program, fs::perms::owner_all);
  set_extension_host_program_for_test(program);
  std::atomic<int> given_up{0}, asked{0};
  std::atomic<bool> wanted{true};
  set_host_end_handling({.wanted =
                             [&] {
                               ++asked;
                               return wanted.load();
                             },
                         .given_up = [&] { ++given_up; }});
  auto pids = [&] {
    std::vector<pid_t> out;
    std::istringstream in(test::read_file(starts));
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  };

  ensure_extension_host();
  ASSERT_TRUE(eventually([&] { return pids().size() == 1; }));
  for (std::size_t n = 2; n <= 4; ++n) {
    ASSERT_EQ(::kill(pids().back(), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return pids().size() == n; })) << n;
  }
  EXPECT_EQ(given_up.load(), 0);
  ASSERT_EQ(::kill(pids().back(), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return given_up.load() == 1; }));
  EXPECT_EQ(pids().size(), 4u);

  // A mount asks again: started, and followed again.
  ensure_extension_host();
  ASSERT_TRUE(eventually([&] { return pids().size() == 5; }));
  ensure_extension_host();
  EXPECT_EQ(pids().size(), 5u);
  // With no drive left to show, an end is just an end.
  wanted = false;
  const int before = asked;
  ASSERT_EQ(::kill(pids().back(), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return asked > before; }));
  EXPECT_EQ(pids().size(), 5u);
  EXPECT_EQ(given_up.load(), 1);

  // Ended on purpose: nobody is asked.
  wanted = true;
  ensure_extension_host();
  ASSERT_TRUE(eventually([&] { return pids().size() == 6; }));
  const int then = asked;
  stop_extension_host(10s);
  EXPECT_EQ(asked, then);
  EXPECT_EQ(pids().size(), 6u);

  set_host_end_handling({});
  set_extension_host_program_for_test(std::nullopt);
}

}  // namespace
}  // namespace vellora::mount
