// The connection record commands and the id rule of every command that names
// a connection, through the dispatcher, with a temporary HOME and the file
// secret store.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "src/commands/commands.h"
#include "src/config/config.h"
#include "src/config/secrets.h"
#include "support/temp_env.h"
#include "support/command_calls.h"

namespace vellora::commands {
namespace {

using namespace calls;
namespace fs = std::filesystem;

std::string conn_json(const std::string& id, const std::string& name,
                      const std::string& extra = "") {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","type":"webdav","endpoint":"https://dav.example")" +
         extra + "}";
}

std::string save_args(const std::string& conn, const std::string& secret_member) {
  return R"({"conn":)" + conn + secret_member + "}";
}

std::string stored_secret(const std::string& name) {
  auto s = config::secret_get(name);
  if (!s) return "<error>";
  return s->value_or("<none>");
}

TEST(ConnectionCommands, SaveListAndReadSecrets) {
  test::IsolatedHome home;
  SyncRecorder sync;
  EXPECT_EQ(call_registered("list_connections", "{}").json, "[]");

  // Each row saves, then checks the stored secret and the listed names.
  struct Step {
    std::string args;
    std::string secret_after;       // of id c1
    std::vector<std::string> names; // listed, in order
  };
  const Step steps[] = {
      {save_args(conn_json("c1", "One"), R"(,"secret":"pw")"), "pw", {"One"}},
      // absent and null leave the secret alone; the record is replaced
      {save_args(conn_json("c1", "Uno"), ""), "pw", {"Uno"}},
      {save_args(conn_json("c1", "Eins"), R"(,"secret":null)"), "pw", {"Eins"}},
      // the empty text is a secret like any other
      {save_args(conn_json("c1", "Eins"), R"(,"secret":"")"), "", {"Eins"}},
      // a new id is appended
      {save_args(conn_json("c2", "Two"), R"(,"secret":"two")"), "", {"Eins", "Two"}},
  };
  for (const auto& step : steps) {
    auto reply = call_registered("save_connection", step.args);
    EXPECT_TRUE(reply.ok) << step.args << " " << reply.json;
    EXPECT_EQ(reply.json, "null");
    EXPECT_EQ(stored_secret("c1"), step.secret_after) << step.args;
    auto listed = nlohmann::json::parse(call_registered("list_connections", "{}").json);
    std::vector<std::string> names;
    for (const auto& c : listed) names.push_back(c["name"]);
    EXPECT_EQ(names, step.names) << step.args;
  }
  EXPECT_EQ(sync.sent, (std::vector<int>{1, 1, 1, 1, 1}));

  // Members in record order; empty texts written, the times only when set.
  auto listed = nlohmann::ordered_json::parse(call_registered("list_connections", "{}").json);
  std::vector<std::string> keys;
  for (const auto& [k, v] : listed[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "type", "endpoint", "region",
                                            "access_key", "bucket", "fields", "updated_at"}));
  EXPECT_TRUE(listed[0]["fields"].is_object());

  struct Read {
    const char* command;
    std::string args;
    std::string answer;
  };
  ASSERT_TRUE(config::secret_set("c2#client_secret", "cs").has_value());
  const Read reads[] = {
      {"get_secret", R"({"id":"c2"})", "\"two\""},
      {"get_secret", R"({"id":"c1"})", "\"\""},
      {"get_secret", R"({"id":"nobody"})", "null"},
      {"get_field_secret", R"({"id":"c2","key":"client_secret"})", "\"cs\""},
      {"get_field_secret", R"({"id":"c1","key":"client_secret"})", "null"},
      {"get_field_secret", R"({"id":"c2","key":"CLIENT_SECRET"})", "null"},
      {"get_field_secret", R"({"id":"c2","key":"secret"})", "null"},
      {"get_field_secret", R"({"id":"c2"})",
       "\"invalid args `key` for command `get_field_secret`: command get_field_secret missing "
       "required key key\""},
  };
  for (const auto& r : reads) EXPECT_EQ(call_registered(r.command, r.args).json, r.answer) << r.args;
}

TEST(ConnectionCommands, FailuresOfTheStores) {
  test::IsolatedHome home;
  SyncRecorder sync;
  // A directory where the writer puts its temporary file makes each write fail.
  fs::create_directory(home.data_dir() / "secrets.tmp");
  auto refused = call_registered("save_connection", save_args(conn_json("c1", "One"), R"(,"secret":"pw")"));
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.json.find("secrets.tmp"), std::string::npos) << refused.json;
  EXPECT_FALSE(fs::exists(home.data_dir() / "config.json"));
  fs::remove(home.data_dir() / "secrets.tmp");

  fs::create_directory(home.data_dir() / "config.tmp");
  auto unsaved = call_registered("save_connection", save_args(conn_json("c1", "One"), R"(,"secret":"pw")"));
  EXPECT_FALSE(unsaved.ok);
  EXPECT_NE(unsaved.json.find("config.tmp"), std::string::npos) << unsaved.json;
  EXPECT_EQ(stored_secret("c1"), "pw");  // the secret stored first stays
  EXPECT_TRUE(sync.sent.empty());

  test::write_file(home.data_dir() / "config.json", "{not json");
  auto list = call_registered("list_connections", "{}");
  EXPECT_FALSE(list.ok);
  EXPECT_NE(list.json.find("line 1 column"), std::string::npos) << list.json;
}

TEST(ConnectionCommands, NothingIsSentBeforeTheSyncServiceStarts) {
  test::IsolatedHome home;
  ASSERT_FALSE(sync::notify(sync::SyncCommand::SyncNow));  // not started in this program
  EXPECT_EQ(call_registered("save_connection", save_args(conn_json("c1", "One"), "")).json, "null");
  EXPECT_EQ(call_registered("delete_connection", R"({"id":"c1"})").json, "null");
}

// Secret names come from ids: an id that is empty, "account" or holds "#"
// would reach the sign-in or a client secret.
TEST(ConnectionIds, EveryCommandRefusesAnIdThatNamesAnotherSecret) {
  test::IsolatedHome home;
  SyncRecorder sync;
  ASSERT_TRUE(config::secret_set("account", "sign-in").has_value());
  ASSERT_TRUE(config::secret_set("c1#client_secret", "cs").has_value());
  const std::string secrets_before = test::read_file(home.data_dir() / "secrets.json");

  for (const std::string id : {"", "account", "c1#client_secret", "#"}) {
    const std::string conn = conn_json(id, "Trap");
    const std::pair<const char*, std::string> calls[] = {
        {"save_connection", save_args(conn, R"(,"secret":"stolen")")},
        {"save_connection", save_args(conn, "")},
        {"get_secret", R"({"id":")" + id + R"("})"},
        {"get_field_secret", R"({"id":")" + id + R"(","key":"client_secret"})"},
        {"delete_connection", R"({"id":")" + id + R"("})"},
        {"test_connection", save_args(conn, R"(,"secret":"x")")},
        {"list_buckets", save_args(conn, R"(,"secret":"x")")},
        {"mount_connection", R"({"id":")" + id + R"("})"},
        {"unmount_connection", R"({"id":")" + id + R"("})"},
    };
    for (const auto& [command, args] : calls) {
      auto reply = call_registered(command, args);
      EXPECT_FALSE(reply.ok) << command << " " << args;
      EXPECT_EQ(reply.json, "\"invalid connection id\"") << command << " " << args;
    }
    EXPECT_EQ(find_connection(id).error(), "invalid connection id");
  }
  EXPECT_EQ(test::read_file(home.data_dir() / "secrets.json"), secrets_before);
  EXPECT_FALSE(fs::exists(home.data_dir() / "config.json"));
  EXPECT_FALSE(fs::exists(home.data_dir() / "tombstones.json"));
  EXPECT_TRUE(sync.sent.empty());

  // Argument errors still come first.
  EXPECT_EQ(call_registered("get_secret", "{}").json,
            "\"invalid args `id` for command `get_secret`: command get_secret missing required key "
            "id\"");
  // Ids merely close to the reserved ones are ordinary.
  for (const std::string id : {"Account", "account2", "c1 client_secret"})
    EXPECT_EQ(call_registered("get_secret", R"({"id":")" + id + R"("})").json, "null") << id;
}

}  // namespace
}  // namespace vellora::commands
