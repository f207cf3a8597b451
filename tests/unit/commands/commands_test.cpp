// The command dispatcher: exact names, main-thread and task commands, the
// argument errors word for word, and the commands registered so far.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/mount_support.h"
#include "src/mount/automount.h"
#include "src/commands/commands.h"
#include "src/config/config.h"
#include "support/fake_desktop.h"
#include "support/temp_env.h"
#include "support/command_calls.h"

namespace vellora::commands {
namespace {

using namespace calls;

// A table that echoes what it read, to check argument extraction.
std::vector<Command> echo_table() {
  // Turns a reader of arguments into a command handler. The reader is captured by value because
  // the handler outlives this call. An error is wrapped in quotes without escaping what is inside,
  // so the expected texts further down hold plain inner quotes.
  auto echo = [](std::function<std::expected<std::string, std::string>(const Args&)> read) {
    return [read](const Args& args, const platform::InvokeCall&) -> Answer {
      auto v = read(args);
      if (!v) return std::unexpected("\"" + v.error() + "\"");
      return *v;
    };
  };
  // The flag after each name picks the path through dispatch: true answers before dispatch
  // returns, false hands the work to the spawner as a task. remove_entry is the only task in this
  // table.
  return {
      {"get_secret", true, echo([](const Args& a) -> std::expected<std::string, std::string> {
         auto id = a.text("id");
         if (!id) return std::unexpected(id.error());
         return "\"" + *id + "\"";
       })},
      {"remove_entry", false,
       echo([](const Args& a) -> std::expected<std::string, std::string> {
         // The order of these reads decides which error is reported: id, then path, then isDir,
         // and the first failure returns.
         auto id = a.text("id");
         if (!id) return std::unexpected(id.error());
         auto path = a.text("path");
         if (!path) return std::unexpected(path.error());
         auto dir = a.boolean("isDir");
         if (!dir) return std::unexpected(dir.error());
         return *dir ? "true" : "false";
       })},
      {"read_text", true, echo([](const Args& a) -> std::expected<std::string, std::string> {
         // Two layers: the outer one fails on a wrong type or a negative number, the inner one is
         // empty when the key is absent or null. Hence the double dereference two lines down.
         auto max = a.optional_uint("maxBytes");
         if (!max) return std::unexpected(max.error());
         return *max ? std::to_string(**max) : "null";
       })},
      {"save_connection", true,
       echo([](const Args& a) -> std::expected<std::string, std::string> {
         auto conn = a.connection("conn");
         if (!conn) return std::unexpected(conn.error());
         auto secret = a.optional_text("secret");
         if (!secret) return std::unexpected(secret.error());
         return "\"" + conn->id + ":" + secret->value_or("<none>") + "\"";
       })},
      {"upload_paths", true, echo([](const Args& a) -> std::expected<std::string, std::string> {
         auto paths = a.text_list("paths");
         if (!paths) return std::unexpected(paths.error());
         return std::to_string(paths->size());
       })},
  };
}

// Near misses of a real name: other case, one letter short, a space on either side, a hyphen,
// nothing at all, and longer text that begins with the name.
TEST(Dispatch, NamesMatchExactly) {
  ManualSpawner spawn;
  const auto table = echo_table();
  for (const char* name : {"Browse", "get_secreT", "get_secre", "get_secret ", " get_secret",
                           "get-secret", "", "xxxxxxx", "get_secretget_secretgets"}) {
    Reply reply;
    auto call = make_call(name, "{}", reply);
    // For an unknown name dispatch answers false and leaves the responder alone, so the caller can
    // tell it from a command that failed.
    EXPECT_FALSE(dispatch(table, call, spawn.spawner())) << name;
    EXPECT_FALSE(reply.called) << name;
  }
}

// A main-thread command must have answered when dispatch returns and must leave nothing with the
// spawner. A task must not answer until the spawner runs it.
TEST(Dispatch, MainThreadCommandsAnswerBeforeReturningAndTasksLater) {
  ManualSpawner spawn;
  const auto table = echo_table();
  Reply main_reply;
  auto main_call = make_call("get_secret", R"({"id":"c1"})", main_reply);
  ASSERT_TRUE(dispatch(table, main_call, spawn.spawner()));
  EXPECT_TRUE(main_reply.called);
  EXPECT_EQ(main_reply.json, "\"c1\"");
  EXPECT_TRUE(spawn.pending.empty());

  Reply task_reply;
  {
    // The inner scope destroys the call before the task runs. A task that kept a reference to it,
    // and not the call itself, would use a dead object.
    auto task_call = make_call("remove_entry", R"({"id":"c1","path":"/a","isDir":true})", task_reply);
    ASSERT_TRUE(dispatch(table, task_call, spawn.spawner()));
  }  // the call itself has moved into the task
  EXPECT_FALSE(task_reply.called);
  spawn.run_all();
  EXPECT_TRUE(task_reply.ok);
  EXPECT_EQ(task_reply.json, "true");
  // The responder is called once and not again.
  EXPECT_EQ(task_reply.count, 1);
}

// One call and its expected reply. A successful answer is compared as it stands, a failed one
// after quotes are put around it.
struct ArgCase {
  const char* command;
  std::optional<std::string> args;  // none: bytes payload
  bool ok;
  std::string answer;               // the result, or the error text without quotes
};

TEST(Dispatch, ArgumentErrorsAreWordedExactly) {
  // Errors have the form "invalid args `key` for command `name`: reason". Keys are case-sensitive,
  // unknown members are ignored, and of a repeated key the last value counts: "a" then "b" gives
  // "b". For a required argument, a missing key and a null are different errors; for an optional
  // one both mean no value. Arguments that are valid JSON but not an object, such as "[]", read as
  // if the key were missing.
  const ArgCase cases[] = {
      {"get_secret", "{}", false,
       "invalid args `id` for command `get_secret`: command get_secret missing required key id"},
      {"get_secret", R"({"id":5})", false,
       "invalid args `id` for command `get_secret`: invalid type: integer `5`, expected a string"},
      {"get_secret", R"({"id":null})", false,
       "invalid args `id` for command `get_secret`: invalid type: null, expected a string"},
      {"get_secret", R"({"id":[1]})", false,
       "invalid args `id` for command `get_secret`: invalid type: sequence, expected a string"},
      {"get_secret", R"({"id":{}})", false,
       "invalid args `id` for command `get_secret`: invalid type: map, expected a string"},
      {"get_secret", R"({"id":1.5})", false,
       "invalid args `id` for command `get_secret`: invalid type: floating point `1.5`, expected a "
       "string"},
      {"get_secret", R"({"ID":"c1"})", false,
       "invalid args `id` for command `get_secret`: command get_secret missing required key id"},
      {"get_secret", "[]", false,
       "invalid args `id` for command `get_secret`: command get_secret missing required key id"},
      {"get_secret", std::nullopt, false,
       "invalid args `id` for command `get_secret`: command get_secret expected a value for key id "
       "but the IPC call used a bytes payload"},
      {"get_secret", R"({"id":"c1","extra":1})", true, "\"c1\""},
      {"get_secret", R"({"id":"a","id":"b"})", true, "\"b\""},
      {"remove_entry", R"({"id":"c","path":"/x","isDir":"true"})", false,
       "invalid args `isDir` for command `remove_entry`: invalid type: string \"true\", expected a "
       "boolean"},
      {"remove_entry", R"({"id":"c","path":"/x","is_dir":true})", false,
       "invalid args `isDir` for command `remove_entry`: command remove_entry missing required key "
       "isDir"},
      {"remove_entry", R"({"id":"c","path":"/x","is_dir":false,"isDir":false})", true, "false"},
      // The first failing argument ends the call; later ones are not looked at.
      {"remove_entry", R"({"isDir":"no"})", false,
       "invalid args `id` for command `remove_entry`: command remove_entry missing required key id"},
      {"read_text", "{}", true, "null"},
      {"read_text", R"({"maxBytes":null})", true, "null"},
      {"read_text", R"({"maxBytes":4096})", true, "4096"},
      {"read_text", R"({"maxBytes":-1})", false,
       "invalid args `maxBytes` for command `read_text`: invalid value: integer `-1`, expected u64"},
      {"read_text", R"({"maxBytes":"10"})", false,
       "invalid args `maxBytes` for command `read_text`: invalid type: string \"10\", expected u64"},
      {"save_connection", "{}", false,
       "invalid args `conn` for command `save_connection`: command save_connection missing "
       "required key conn"},
      {"save_connection", R"({"conn":{"id":"c1","name":"N","type":"webdav","endpoint":"e"}})", true,
       "\"c1:<none>\""},
      {"save_connection",
       R"({"conn":{"id":"c1","name":"N","type":"webdav","endpoint":"e"},"secret":null})", true,
       "\"c1:<none>\""},
      {"save_connection",
       R"({"conn":{"id":"c1","name":"N","type":"webdav","endpoint":"e"},"secret":"pw"})", true,
       "\"c1:pw\""},
      {"save_connection", R"({"conn":{"name":"N","type":"webdav","endpoint":"e"}})", false,
       "invalid args `conn` for command `save_connection`: missing field `id`"},
      {"save_connection", R"({"conn":{"id":"c1","name":"N","type":"ftps","endpoint":"e"}})", false,
       "invalid args `conn` for command `save_connection`: " + unknown_variant_error("ftps")},
      {"upload_paths", R"({"paths":["/a","/b"]})", true, "2"},
      {"upload_paths", R"({"paths":"/a"})", false,
       "invalid args `paths` for command `upload_paths`: invalid type: string \"/a\", expected a "
       "sequence"},
      {"upload_paths", R"({"paths":["/a",3]})", false,
       "invalid args `paths` for command `upload_paths`: invalid type: integer `3`, expected a "
       "string"},
  };
  ManualSpawner spawn;
  const auto table = echo_table();
  for (const auto& c : cases) {
    Reply reply;
    auto call = make_call(c.command, c.args, reply);
    // True even for bad arguments: the command was found, and the error travels through the reply.
    ASSERT_TRUE(dispatch(table, call, spawn.spawner()));
    // Does the work of remove_entry; the other commands in the table have answered by now.
    spawn.run_all();
    const std::string label = std::string(c.command) + " " + c.args.value_or("<bytes>");
    ASSERT_TRUE(reply.called) << label;
    EXPECT_EQ(reply.ok, c.ok) << label;
    EXPECT_EQ(reply.json, c.ok ? c.answer : "\"" + c.answer + "\"") << label;
  }
}

// Checks that the object is split into members while each value stays as raw JSON text, to be read
// later by whichever command needs it.
TEST(Arguments, ObjectMembersKeepEachValuesText) {
  // The "}" inside a string must not close the nested object, and the escaped quote must not end
  // its string. White space around a value is dropped.
  auto m = object_members(R"( { "a" : {"x":[1,2,{"y":"}"}]} , "b":"q\"uote", "c":-1.5e3 } )");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->at("a"), R"({"x":[1,2,{"y":"}"}]})");
  EXPECT_EQ(m->at("b"), R"("q\"uote")");
  EXPECT_EQ(m->at("c"), "-1.5e3");
  EXPECT_EQ(object_members(R"({"k\u0041":1})")->count("kA"), 1u);
  // Besides other JSON types, the list has a cut-off object, a missing value, a trailing comma and
  // text after the closing brace.
  for (const char* bad : {"", "[]", "null", "{", R"({"a":})", R"({"a":1,})", R"({"a":1} x)"})
    EXPECT_FALSE(object_members(bad).has_value()) << bad;
}

// ---- registered commands ----

TEST(Registered, SettingsAndSystemCommands) {
  // Keeps the settings saved here apart from the real home; with nothing saved yet, the memory
  // limit reads as 512.
  test::IsolatedHome home;
  EXPECT_EQ(call_registered("functional_types", "{}").json,
            R"(["s3","webdav","dropbox","onedrive","googledrive","box","mega","backblaze",)"
            R"("openstack","ftp","sftp","pcloud"])");
  EXPECT_EQ(call_registered("get_settings", "{}").json, R"({"memory_limit_mb":512})");
  {
    // Drives show where FUSE can be used; elsewhere the note names the package.
    test::TempDir dev;
    // An empty ordinary file is enough for the probe to report that drives are available.
    test::write_file(dev / "fuse", "");
    // Each row gives a probe and the two answers that must agree with it: the flag and the note
    // shown to the user.
    const struct {
      platform::MountSupportProbe probe;
      const char* available;
      std::string note;
    } cases[] = {
        {{(dev / "fuse").string(), "", true}, "true",
         "\"Mounted connections appear in Finder's sidebar under Locations.\""},
        {{(dev / "missing").string(), "", true}, "false",
         "\"Drives cannot be shown in the file manager on this computer: they need FUSE. "
         "Install the fuse3 package and make sure /dev/fuse is usable.\""},
    };
    for (const auto& c : cases) {
      // The probe is an override for the whole process, so it must be dropped again after the
      // loop; otherwise later tests would look for a file in a deleted directory.
      platform::set_mount_support_probe_for_test(c.probe);
      // The command reads no arguments, so a call with a bytes payload works as well.
      EXPECT_EQ(call_registered("mount_available", std::nullopt).json, c.available);
      EXPECT_EQ(call_registered("mount_availability_note", "{}").json, c.note);
    }
    platform::set_mount_support_probe_for_test(std::nullopt);
  }

  // The new settings come back as the answer, can be read again, and change the live limit that
  // memory_usage reports.
  auto set = call_registered("set_settings", R"({"settings":{"memory_limit_mb":1024}})");
  EXPECT_TRUE(set.ok);
  EXPECT_EQ(set.json, R"({"memory_limit_mb":1024})");
  EXPECT_EQ(call_registered("get_settings", "{}").json, R"({"memory_limit_mb":1024})");
  auto usage = call_registered("memory_usage", "{}");
  // Only this member is looked for, as the measured numbers in the reply vary from run to run.
  EXPECT_NE(usage.json.find(R"("limit_mb":1024)"), std::string::npos);

  // 100 is below the lower bound of 128. The error is a plain sentence for the user, unlike the
  // argument errors below.
  auto range = call_registered("set_settings", R"({"settings":{"memory_limit_mb":100}})");
  EXPECT_FALSE(range.ok);
  EXPECT_EQ(range.json, "\"The memory limit must be between 128 and 4096 MB.\"");
  auto missing = call_registered("set_settings", "{}");
  EXPECT_EQ(missing.json,
            "\"invalid args `settings` for command `set_settings`: command set_settings missing "
            "required key settings\"");
  auto wrong = call_registered("set_settings", R"({"settings":"big"})");
  EXPECT_FALSE(wrong.ok);
  // A prefix check: rfind with position 0 matches only at the start. The reason after the colon is
  // left open here.
  EXPECT_EQ(wrong.json.rfind("\"invalid args `settings` for command `set_settings`: ", 0), 0u);
  // Put the live limit back for the rest of the binary.
  call_registered("set_settings", R"({"settings":{"memory_limit_mb":512}})");
}

TEST(Registered, MountErrorsAreTakenOnce) {
  (void)automount::take_mount_errors();
  // The list is shared by the whole process. The call above empties it first, so errors left by
  // earlier tests cannot mix with these two.
  automount::append_mount_errors({"Photos: first", "Backup: second"});
  // Taking the errors returns them in the order they were added and empties the list, so the
  // second call answers an empty array.
  EXPECT_EQ(call_registered("take_mount_errors", "{}").json, R"(["Photos: first","Backup: second"])");
  EXPECT_EQ(call_registered("take_mount_errors", "{}").json, "[]");
}

TEST(Registered, LoginItemCommands) {
  // Takes the place of the system's login item, so the test does not change what starts at login
  // on this machine.
  test::FakeLoginItem fake;
  EXPECT_EQ(call_registered("get_launch_at_login", "{}").json, "false");
  auto on = call_registered("set_launch_at_login", R"({"enabled":true})");
  EXPECT_TRUE(on.ok);
  // Success without a result is answered as JSON null.
  EXPECT_EQ(on.json, "null");
  EXPECT_EQ(call_registered("get_launch_at_login", "{}").json, "true");
  // Goes back to the unregistered state, so that the next attempt to switch it on has to register
  // and meets the error set below. That text reaches the reply unchanged.
  fake.state = platform::LoginItemStatus::NotRegistered;
  fake.register_error = "Read-only file system";
  auto failed = call_registered("set_launch_at_login", R"({"enabled":true})");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.json, "\"Read-only file system\"");
  // Here the quotes around yes are escaped, since registered commands answer with proper JSON
  // strings; the echo table above only wraps its text.
  EXPECT_EQ(call_registered("set_launch_at_login", R"({"enabled":"yes"})").json,
            "\"invalid args `enabled` for command `set_launch_at_login`: invalid type: string "
            "\\\"yes\\\", expected a boolean\"");
}

// An id that matches no saved connection is an error of the command, while a missing id is already
// refused when the arguments are read. Neither leaves an entry in the list of mounted connections.
TEST(Registered, MountingAnUnknownConnectionAnswersNotFound) {
  test::IsolatedHome home;
  auto reply = call_registered("mount_connection", R"({"id":"nope"})");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.json, "\"connection not found\"");
  EXPECT_EQ(call_registered("mount_connection", "{}").json,
            "\"invalid args `id` for command `mount_connection`: command mount_connection missing "
            "required key id\"");
  EXPECT_EQ(call_registered("list_mounted", "{}").json, "[]");
}

TEST(SharedFunctions, FindConnectionTakesTheFirstOfAnId) {
  test::IsolatedHome home;
  Connection a;
  a.id = "dup";
  a.name = "First";
  a.type = ConnType::Webdav;
  // A copy with the same id and another name, so the name tells which of the two was found.
  Connection b = a;
  b.name = "Second";
  // Saving accepts the repeated id, so the lookup has to settle which one counts: the first in
  // saved order.
  ASSERT_TRUE(config::save_connections({a, b}).has_value());
  auto found = find_connection("dup");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->name, "First");
  // Ids are compared with their case, so "DUP" does not find "dup".
  EXPECT_EQ(find_connection("DUP").error(), "connection not found");
}

TEST(SharedFunctions, MountedJsonKeepsItsMemberOrder) {
  // The quote in the id must come out escaped, while the slashes of the path stay as they are.
  // Comparing the whole text fixes the order id, name, mount_point.
  EXPECT_EQ(mounted_json({"c\"1", "Name", "/home/u/Library/CloudStorage/Vellora-Name"}),
            R"({"id":"c\"1","name":"Name","mount_point":"/home/u/Library/CloudStorage/Vellora-Name"})");
}

}  // namespace
}  // namespace vellora::commands
