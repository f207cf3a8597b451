// delete_connection without a drive: the record, both secrets and the
// tombstone, the failures that stop it and those that do not; and the
// tombstone retention as a table.
#include <gtest/gtest.h>

#include <filesystem>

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
