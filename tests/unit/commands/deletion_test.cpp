// delete_connection without a drive: the record, both secrets and the
// tombstone, the failures that stop it and those that do not; and the
// tombstone retention as a table.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <map>
#include <set>

#include "platform/fuse/journal.h"
#include "platform/fuse/presenter.h"
#include "platform/fuse/recovery.h"
#include "src/appgroup/notices.h"
#include "src/appgroup/retired.h"
#include "src/base/util.h"
#include "src/commands/commands.h"
#include "src/config/config.h"
#include "src/config/secrets.h"
#include "support/temp_env.h"
#include "support/command_calls.h"

namespace vellora::commands {
namespace {

using namespace calls;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

Connection conn(std::string id, std::string name) {
  Connection c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.type = ConnType::Webdav;
  c.endpoint = "https://dav.example";
  return c;
}

std::vector<std::string> saved_names() {
  std::vector<std::string> names;
  // Held in a local: a range over the temporary's value() would dangle.
  const auto saved = config::load_connections();
  for (const auto& c : saved.value()) names.push_back(c.name);
  return names;
}

TEST(Tombstones, RetentionKeepsTheCutOffAndDropsOlderOrUnreadableTimes) {
  const auto now = *util::parse_rfc3339("2026-05-01T12:00:00.000Z");
  const auto cutoff = now - kTombstoneRetention;
  struct Case {
    std::string time;
    bool kept;
  };
  const Case cases[] = {
      {util::format_rfc3339(cutoff), true},
      {util::format_rfc3339(cutoff - 1ms), false},
      {util::format_rfc3339(cutoff + 1ms), true},
      {"2026-01-31T14:00:00+02:00", true},   // any offset
      {"2026-01-31T12:00:00-02:00", true},   // exactly the cut-off, written in another zone
      {"2026-01-31T09:59:59.999-02:00", false},
      {"yesterday", false},
      {"", false},
  };
  ASSERT_EQ(util::format_rfc3339(cutoff), "2026-01-31T12:00:00.000Z");
  for (const auto& c : cases) {
    config::Tombstones t{{"old", c.time}};
    record_tombstone(t, "gone", now);
    EXPECT_EQ(t.contains("old"), c.kept) << c.time;
    EXPECT_EQ(t.at("gone"), "2026-05-01T12:00:00.000Z");
  }
  // A later deletion of the same id replaces its time.
  config::Tombstones t{{"gone", "2026-04-01T00:00:00.000Z"}};
  record_tombstone(t, "gone", now);
  EXPECT_EQ(t, (config::Tombstones{{"gone", "2026-05-01T12:00:00.000Z"}}));
}

TEST(Deletion, RemovesEveryRecordOfTheIdItsSecretsAndRecordsOneTombstone) {
  test::IsolatedHome home;
  SyncRecorder sync;
  ASSERT_TRUE(config::save_connections({conn("a", "A1"), conn("b", "B"), conn("a", "A2")}).has_value());
  for (const char* name : {"a", "a#client_secret", "b", "account"})
    ASSERT_TRUE(config::secret_set(name, std::string("s-") + name).has_value());

  for (int round = 0; round < 2; ++round) {
    auto reply = call_registered("delete_connection", R"({"id":"a"})");
    EXPECT_TRUE(reply.ok) << reply.json;
    EXPECT_EQ(reply.json, "null");
  }
  EXPECT_EQ(saved_names(), std::vector<std::string>{"B"});
  EXPECT_EQ(config::secret_get("a").value(), std::nullopt);
  EXPECT_EQ(config::secret_get("a#client_secret").value(), std::nullopt);
  EXPECT_EQ(config::secret_get("b").value(), "s-b");
  EXPECT_EQ(config::secret_get("account").value(), "s-account");
  const auto tombstones = config::load_tombstones();
  ASSERT_EQ(tombstones.size(), 1u);
  EXPECT_TRUE(util::parse_rfc3339(tombstones.at("a")).has_value());
  EXPECT_EQ(sync.sent, (std::vector<int>{1, 1}));

  // An id no connection has: the list is written unchanged, a tombstone kept.
  EXPECT_EQ(call_registered("delete_connection", R"({"id":"never"})").json, "null");
  EXPECT_EQ(saved_names(), std::vector<std::string>{"B"});
  EXPECT_TRUE(config::load_tombstones().contains("never"));
}

// A deleted connection's drive may still hold files it has not sent (the
// user chose Remove Now, or a sync removed it). No later mount reads its
// store, so once the host lets the drive go it keeps them in the recovery
// folder under the drive's name, with a notice each, and the store goes.
TEST(Deletion, WhatTheDriveHasNotSentGoesToTheRecoveryFolderWithANotice) {
  test::IsolatedHome home;
  SyncRecorder sync;
  ASSERT_TRUE(config::save_connections({conn("c1", "Team Files"), conn("c2", "Other")}).has_value());
  // What a drive stopped with uploads pending leaves in its store.
  auto leave_store = [](const std::string& id, const std::vector<std::array<std::string, 3>>& uploads) {
    const fs::path store = platform::fp::replica_store_dir(id);
    fs::create_directories(store / "work");
    auto journal = platform::fp::fuse::Journal::open(store / "pending.log");
    ASSERT_TRUE(journal) << journal.error();
    for (const auto& [copy, folder, name] : uploads) {
      test::write_file(store / "work" / copy, "bytes of " + name);
      ASSERT_EQ((*journal)->put("upload:" + copy, {{"id", "i-" + copy}, {"parent", "p"}, {"path", folder},
                                                   {"name", name}, {"new", "1"}, {"closed", "1"}}),
                0);
    }
  };
  leave_store("c1", {{"w1", "docs", "plan.txt"}, {"w2", "", "notes.txt"}});
  leave_store("c2", {{"w3", "", "kept.txt"}});

  ASSERT_EQ(call_registered("delete_connection", R"({"id":"c1"})").json, "null");
  // The host's side, once it no longer serves the drive.
  appgroup::tell_window_of_kept_files();
  appgroup::keep_retired({}, [](const std::string& id, const std::string& name) {
    return platform::fp::keep_left_uploads(id, name, "its connection was deleted");
  });
  platform::fp::fuse::set_recovery_listener(nullptr);

  const fs::path recovered = home.dir.path() / "Vellora Recovered Files" / "Team Files";
  EXPECT_EQ(test::read_file(recovered / "docs" / "plan.txt"), "bytes of plan.txt");
  EXPECT_EQ(test::read_file(recovered / "notes.txt"), "bytes of notes.txt");
  EXPECT_FALSE(fs::exists(platform::fp::replica_store_dir("c1")));
  EXPECT_TRUE(fs::exists(platform::fp::replica_store_dir("c2") / "work" / "w3"));  // not deleted
  std::set<std::string> told;
  for (const auto& n : appgroup::take_notices()) {
    EXPECT_EQ(n.drive, "Team Files");
    EXPECT_EQ(n.reason, "its connection was deleted");
    told.insert(n.path);
  }
  EXPECT_EQ(told, (std::set<std::string>{"docs/plan.txt", "notes.txt"}));
  EXPECT_TRUE(appgroup::retired_drives().empty());
}

// Drives the host still serves wait; one whose files cannot be kept yet
// stays listed for the next try.
TEST(Deletion, RetiredDrivesWaitWhileServedOrUntilKept) {
  test::IsolatedHome home;
  ASSERT_TRUE(appgroup::retire_drive("a", "A"));
  ASSERT_TRUE(appgroup::retire_drive("b", "B"));
  ASSERT_TRUE(appgroup::retire_drive("c", ""));
  std::vector<std::string> asked;
  appgroup::keep_retired({"a"}, [&](const std::string& id, const std::string& name) {
    asked.push_back(id + "=" + name);
    return id == "c";
  });
  EXPECT_EQ(asked, (std::vector<std::string>{"b=B", "c="}));
  EXPECT_EQ(appgroup::retired_drives(), (std::map<std::string, std::string>{{"a", "A"}, {"b", "B"}}));
}

TEST(Deletion, AnUnwritableConnectionFileKeepsSecretsAndTombstones) {
  test::IsolatedHome home;
  SyncRecorder sync;
  ASSERT_TRUE(config::save_connections({conn("a", "A")}).has_value());
  ASSERT_TRUE(config::secret_set("a", "pw").has_value());
  // The writer's temporary file cannot be made where a directory stands.
  fs::create_directory(home.data_dir() / "config.tmp");
  auto reply = call_registered("delete_connection", R"({"id":"a"})");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.json, "\"" + (home.data_dir() / "config.tmp").string() + ": Is a directory\"");
  EXPECT_EQ(saved_names(), std::vector<std::string>{"A"});
  EXPECT_EQ(config::secret_get("a").value(), "pw");
  EXPECT_FALSE(fs::exists(home.data_dir() / "tombstones.json"));
  EXPECT_TRUE(sync.sent.empty());

  test::write_file(home.data_dir() / "config.json", "[");
  auto unreadable = call_registered("delete_connection", R"({"id":"a"})");
  EXPECT_FALSE(unreadable.ok);
  EXPECT_EQ(config::secret_get("a").value(), "pw");
}

TEST(Deletion, AnUnwritableTombstoneFileIsLoggedAndTheDeletionStands) {
  test::IsolatedHome home;
  SyncRecorder sync;
  ASSERT_TRUE(config::save_connections({conn("a", "A")}).has_value());
  ASSERT_TRUE(config::secret_set("a", "pw").has_value());
  fs::create_directory(home.data_dir() / "tombstones.tmp");
  ::testing::internal::CaptureStderr();
  auto reply = call_registered("delete_connection", R"({"id":"a"})");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply.json, "null");
  EXPECT_NE(err.find("[vellora] could not record the deleted connection for sync: " +
                     (home.data_dir() / "tombstones.tmp").string() + ": Is a directory\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(saved_names().empty());
  EXPECT_EQ(config::secret_get("a").value(), std::nullopt);
  EXPECT_FALSE(fs::exists(home.data_dir() / "tombstones.json"));
  EXPECT_EQ(sync.sent, std::vector<int>{1});
}

}  // namespace
}  // namespace vellora::commands
