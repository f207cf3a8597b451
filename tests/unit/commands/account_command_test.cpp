// The account commands through the dispatcher.
#include <gtest/gtest.h>

#include "src/commands/commands.h"
#include "src/sync/account.h"
#include "support/temp_env.h"

namespace vellora::commands {
namespace {

// Asks for the account status twice, signed out and then signed in, with both replies compared as
// whole JSON texts, so the order of the members counts too.
TEST(AccountCommands, StatusAnswersThroughTheDispatcher) {
  test::IsolatedHome home;
  // Fixes the device name that appears in both replies.
  test::ScopedEnv device{"VELLORA_DEVICE_NAME", "Desk"};
  auto status = [] {
    std::optional<std::pair<bool, std::string>> reply;
    platform::InvokeCall call;
    call.name = "account_status";
    call.args_json = "{}";
    call.window_label = "main";
    call.respond = [&](bool ok, std::string json) { reply.emplace(ok, std::move(json)); };
    std::vector<std::function<void()>> jobs;
    // Queues the work instead of running it, so the test can count the jobs first and then run
    // them on its own thread. The reply is filled only by the loop below.
    TaskSpawner spawn = [&](std::function<Answer()> work, std::function<void(Answer)> done) {
      jobs.push_back([work, done] { done(work()); });
    };
    EXPECT_TRUE(dispatch(registered(), call, spawn));
    EXPECT_EQ(jobs.size(), 1u);  // a task: the secret store may wait on the keychain
    for (auto& j : jobs) j();
    EXPECT_TRUE(reply && reply->first);
    return reply ? reply->second : std::string();
  };
  EXPECT_EQ(status(),
            R"({"signed_in":false,"email":null,"last_sync":null,"last_error":null,"device_name":"Desk"})");
  // The sync time of 0 still reads as null in the reply below.
  ASSERT_TRUE(sync::save_account("me@example.com", "t", sync::Key32{}, 0));
  EXPECT_EQ(status(),
            R"({"signed_in":true,"email":"me@example.com","last_sync":null,"last_error":null,"device_name":"Desk"})");
}

}  // namespace
}  // namespace vellora::commands
