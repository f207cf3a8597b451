// Calling commands through the dispatcher in tests: the reply as the page
// gets it, and tasks run on the test's own thread when it says so.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/commands/commands.h"

namespace vellora::commands::calls {

struct Reply {
  bool called = false;
  bool ok = false;
  std::string json;
  int count = 0;
};

inline platform::InvokeCall make_call(std::string name, std::optional<std::string> args,
                                      Reply& reply) {
  platform::InvokeCall call;
  call.name = std::move(name);
  call.args_json = std::move(args);
  call.window_label = "main";
  call.respond = [&reply](bool ok, std::string json) {
    reply.called = true;
    reply.ok = ok;
    reply.json = std::move(json);
    ++reply.count;
  };
  return call;
}

// Tasks run when the test says so, as the runtime would later.
struct ManualSpawner {
  std::vector<std::function<void()>> pending;
  TaskSpawner spawner() {
    return [this](std::function<Answer()> work, std::function<void(Answer)> done) {
      pending.push_back([work = std::move(work), done = std::move(done)] { done(work()); });
    };
  }
  void run_all() {
    auto jobs = std::move(pending);
    for (auto& j : jobs) j();
  }
};

// One call of a registered command, its task (if any) run at once.
inline Reply call_registered(const std::string& name, std::optional<std::string> args) {
  Reply reply;
  auto call = make_call(name, std::move(args), reply);
  ManualSpawner spawn;
  EXPECT_TRUE(dispatch(registered(), call, spawn.spawner())) << name;
  spawn.run_all();
  return reply;
}

// Records what the commands send to the sync service while it lives.
struct SyncRecorder {
  std::vector<int> sent;
  SyncRecorder() {
    set_sync_sender([this](sync::SyncCommand c) {
      sent.push_back(static_cast<int>(c));
      return true;
    });
  }
  ~SyncRecorder() { set_sync_sender({}); }
};

}  // namespace vellora::commands::calls
