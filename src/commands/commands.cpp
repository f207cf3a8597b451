/*
 * Finds the command that a page call names, reads its arguments out of the JSON object and
 * delivers the answer. invoke_handler gives dispatch the table and one spawner; dispatch either
 * runs the body on the calling thread or hands a copy of the call to a blocking-pool task, and
 * both ways end in the call's respond function. Bodies read their arguments through Args, whose
 * getters share one lookup and one error wording. The helpers for finding connections and
 * signalling the sync service are used by the other command families too; the signal's sender is
 * shared state behind a mutex.
 */
#include "src/commands/commands.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <memory>
#include <mutex>

#include "platform/mount_support.h"
#include "src/base/json.h"
#include "src/commands/bodies.h"
#include "src/mount/automount.h"
#include "src/config/config.h"
#include "src/commands/account.h"
#include "src/commands/account_sync.h"
#include "src/commands/login_item.h"
#include "src/commands/oauth_commands.h"
#include "src/base/runtime_asio.h"
#include "src/config/secrets.h"
#include "src/config/settings.h"

namespace vellora::commands {

namespace {

std::string as_json_string(std::string_view text) { return json::quote(text); }

// Reads one member's value text whole; the error without a position, as
// argument errors are worded.
template <class T>
std::expected<T, std::string> read_value(std::string_view text,
                                         const std::function<json::Read<T>(json::Reader&)>& read) {
  // T has to be default constructible: it starts empty, json::store fills it inside the callback,
  // and it is returned only if the whole text was read without an error.
  T out{};
  auto done = json::read_document(text, false, [&](json::Reader& r) { return json::store(read(r), out); });
  if (!done) return std::unexpected(done.error());
  return out;
}

json::Read<std::string> text_value(json::Reader& r) { return r.string(); }

}  // namespace

// ---- arguments ----

Args::Args(std::string command, std::optional<std::string> json_text) : command_(std::move(command)) {
  // No JSON text means a raw bytes payload, which member reports in its own words. If
  // object_members yields nothing for the text, required keys read as missing and optional ones as
  // none.
  if (!json_text)
    bytes_ = true;
  else
    members_ = object_members(*json_text);
}

// For example, unmount_connection called without its id answers: invalid args `id` for command
// `unmount_connection`: command unmount_connection missing required key id.
std::string Args::error(std::string_view key, std::string_view detail) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " +
         std::string(detail);
}

std::expected<std::optional<std::string_view>, std::string> Args::member(std::string_view key,
                                                                         bool optional) const {
  // Checked before the optional case, so a bytes payload is an error even for a key that may be
  // left out.
  if (bytes_)
    return std::unexpected(error(key, "command " + command_ + " expected a value for key " +
                                          std::string(key) +
                                          " but the IPC call used a bytes payload"));
  // The view points into members_, so it is valid only as long as this Args; raw copies it for
  // that reason.
  if (members_) {
    if (auto it = members_->find(key); it != members_->end()) return std::string_view(it->second);
  }
  // A success holding no view means the key is absent. That can happen only with optional set,
  // which lets read_required dereference twice without a further check.
  if (optional) return std::optional<std::string_view>();
  return std::unexpected(
      error(key, "command " + command_ + " missing required key " + std::string(key)));
}

// Both reader templates are defined in this source file, so a new argument type needs a getter
// here rather than a call from another command's file.
template <class T>
std::expected<T, std::string> Args::read_required(
    std::string_view key, const std::function<json::Read<T>(json::Reader&)>& read) const {
  auto m = member(key, false);
  if (!m) return std::unexpected(m.error());
  auto v = read_value<T>(**m, read);
  if (!v) return std::unexpected(error(key, v.error()));
  return v;
}

template <class T>
std::expected<std::optional<T>, std::string> Args::read_optional(
    std::string_view key, const std::function<json::Read<T>(json::Reader&)>& read) const {
  auto m = member(key, true);
  if (!m) return std::unexpected(m.error());
  // A missing key ends here, before anything is parsed. A member that is present but null passes
  // through unless_null, which leaves out empty, so both give none. A value of the wrong type is
  // still an argument error.
  if (!*m) return std::optional<T>();
  auto v = read_value<std::optional<T>>(**m, [&](json::Reader& r) -> json::Read<std::optional<T>> {
    std::optional<T> out;
    auto done = json::unless_null(r, [&] { return json::store(read(r), out); });
    if (!done) return std::unexpected(done.error());
    return out;
  });
  if (!v) return std::unexpected(error(key, v.error()));
  return v;
}

std::expected<std::string, std::string> Args::text(std::string_view key) const {
  return read_required<std::string>(key, text_value);
}

std::expected<std::optional<std::string>, std::string> Args::optional_text(std::string_view key) const {
  return read_optional<std::string>(key, text_value);
}

std::expected<bool, std::string> Args::boolean(std::string_view key) const {
  return read_required<bool>(key, [](json::Reader& r) { return r.boolean(); });
}

std::expected<std::optional<std::uint64_t>, std::string> Args::optional_uint(std::string_view key) const {
  return read_optional<std::uint64_t>(key, [](json::Reader& r) { return r.u64(); });
}

// The callback reads one item. When it reports an item that is not a string and the sequence
// fails, the items gathered so far are dropped and the caller gets the argument error, not a
// partial list.
std::expected<std::vector<std::string>, std::string> Args::text_list(std::string_view key) const {
  return read_required<std::vector<std::string>>(key, [](json::Reader& r) -> json::Read<std::vector<std::string>> {
    std::vector<std::string> out;
    auto read = r.sequence("a sequence", [&]() -> json::Read<void> {
      auto item = r.string();
      if (!item) return std::unexpected(item.error());
      out.push_back(std::move(*item));
      return {};
    });
    if (!read) return std::unexpected(read.error());
    return out;
  });
}

std::expected<Connection, std::string> Args::connection(std::string_view key) const {
  return read_required<Connection>(key, Connection::read);
}

std::expected<std::vector<dragout::DragItem>, std::string> Args::drag_items(std::string_view key) const {
  return read_required<std::vector<dragout::DragItem>>(key, dragout::read_items);
}

// The value is not interpreted here; the caller has to check it, as cmd_set_settings does with
// read_settings.
std::expected<std::string, std::string> Args::raw(std::string_view key) const {
  auto m = member(key, false);
  if (!m) return std::unexpected(m.error());
  return std::string(**m);
}

// ---- dispatch ----

TaskSpawner runtime_spawner() {
  return [](std::function<Answer()> work, std::function<void(Answer)> done) {
    namespace asio = boost::asio;
    // Called on every spawn, before the runtime's io is used, so no caller has to start the
    // runtime first.
    runtime::start();
    asio::co_spawn(
        runtime::io(),
        [work = std::move(work), done = std::move(done)]() mutable -> asio::awaitable<void> {
          // Starts as an error because a default Answer would count as success with empty text,
          // which is not JSON.
          Answer answer = std::unexpected(as_json_string("task ended without an answer"));
          // asio::detached discards an exception that leaves the coroutine. Without these handlers
          // a throwing job would never reach done, and the page would wait for an answer that does
          // not come.
          try {
            answer = co_await runtime::blocking(std::move(work));
          } catch (const std::exception& e) {
            // The job itself failed: its one-line description is the answer.
            answer = std::unexpected(as_json_string(e.what()));
          } catch (...) {
            answer = std::unexpected(as_json_string("task failed"));
          }
          // Outside the try block, so an exception thrown by done itself cannot lead to a second
          // answer.
          done(std::move(answer));
        },
        asio::detached);
  };
}

bool dispatch(const std::vector<Command>& table, platform::InvokeCall& call,
              const TaskSpawner& spawn) {
  const Command* command = nullptr;
  // The first entry with the name wins, so a second entry with the same name would never run.
  for (const auto& c : table)
    if (c.name == call.name) {
      command = &c;
      break;
    }
  if (!command) return false;
  // Holds its own copy of the call's respond function, because a task may answer after dispatch
  // has returned. A call without one still runs its command; the answer is dropped.
  auto respond = [respond = call.respond](Answer answer) {
    if (!respond) return;
    if (answer)
      respond(true, std::move(*answer));
    else
      respond(false, std::move(answer.error()));
  };
  // The body and the response both finish before dispatch returns, so a slow body holds up the
  // calling thread for its whole length.
  if (command->main_thread) {
    respond(command->body(Args(call.name, call.args_json), call));
    return true;
  }
  // The whole call moves into the task.
  auto body = command->body;
  // The caller's call may be gone when the work starts, so the task keeps a copy. std::function
  // needs a copyable callable, and the shared pointer lets its copies use one call. The body is
  // copied too, so the task does not depend on the table. Args is built inside the task, which
  // moves the JSON parsing off the calling thread as well.
  auto moved = std::make_shared<platform::InvokeCall>(call);
  spawn([body, moved] { return body(Args(moved->name, moved->args_json), *moved); },
        std::move(respond));
  return true;
}

// ---- shared command functions ----

std::optional<std::string> id_refusal(std::string_view id) {
  if (!config::usable_connection_id(id)) return "invalid connection id";
  return std::nullopt;
}

namespace {

// A local static is built on first use and is thread-safe, so the sender can be set or asked for
// during static initialization too. sender_slot may be touched only while this mutex is held.
std::mutex& sender_mu() {
  static std::mutex mu;
  return mu;
}
SyncSender& sender_slot() {
  static SyncSender sender;
  return sender;
}

}  // namespace

void set_sync_sender(SyncSender sender) {
  std::lock_guard lock(sender_mu());
  sender_slot() = std::move(sender);
}

void tell_sync(sync::SyncCommand command) {
  // The sender is copied under the lock and called after it is released. A sender that calls
  // tell_sync or set_sync_sender itself would otherwise lock the same non-recursive mutex twice.
  // One replaced meanwhile may still receive this last command.
  SyncSender sender;
  {
    std::lock_guard lock(sender_mu());
    sender = sender_slot();
  }
  if (sender)
    (void)sender(command);
  else
    (void)sync::notify(command);
}

void connections_changed() { tell_sync(sync::SyncCommand::ConnectionsChanged); }

std::expected<Connection, std::string> find_connection(std::string_view id) {
  // The refusal comes before the list is loaded, so an id that could reach another secret never
  // gets as far as the lookup. The client secret is then filled in for the matching connection
  // alone.
  if (auto refused = id_refusal(id)) return std::unexpected(*refused);
  auto list = config::load_connections();
  if (!list) return std::unexpected(list.error());
  for (auto& c : *list)
    if (c.id == id) return config::hydrate_client_secret(std::move(c));
  return std::unexpected("connection not found");
}

std::string mounted_json(const mount::MountedConnection& m) {
  return "{\"id\":" + as_json_string(m.id) + ",\"name\":" + as_json_string(m.name) +
         ",\"mount_point\":" + as_json_string(m.mount_point) + "}";
}

// ---- the commands ----

namespace {

Answer cmd_functional_types(const Args&, const Call&) { return string_array(functional_types()); }

Answer cmd_get_settings(const Args&, const Call&) { return settings::get_settings(); }

Answer cmd_set_settings(const Args& args, const Call&) {
  // raw only fetches the text, so the record is checked in two steps: read_settings for its shape,
  // then set_settings for its limits. Args::error is private, so the prefix for a wrong shape is
  // written out to match it. The page gets the text that set_settings returns, not its own input
  // back.
  auto raw = args.raw("settings");
  if (!raw) return fail(raw.error());
  // A value that is no settings record is an argument error; a limit out of
  // range is the command's own.
  if (auto valid = settings::read_settings(*raw); !valid)
    return fail("invalid args `settings` for command `set_settings`: " + valid.error());
  auto saved = settings::set_settings(*raw);
  if (!saved) return fail(saved.error());
  return *saved;
}

Answer cmd_memory_usage(const Args&, const Call&) { return settings::memory_usage(); }

// mount_available and the note both decide by this function, so a page that asks for both gets
// answers made by the same rule.
bool drives_can_show() { return platform::can_present_drives(platform::mount_support_probe()); }

Answer cmd_mount_available(const Args&, const Call&) { return drives_can_show() ? "true" : "false"; }

Answer cmd_mount_availability_note(const Args&, const Call&) {
  if (!drives_can_show()) return as_json_string(mount_unavailable_note());
  return as_json_string(kMountAvailabilityNote);
}

Answer cmd_list_mounted(const Args&, const Call&) {
  // The items are already JSON objects, so string_array, which quotes its items, cannot be used to
  // join them.
  std::string out = "[";
  bool first = true;
  for (const auto& m : mount::mounted_connections()) {
    out += (first ? "" : ",") + mounted_json(m);
    first = false;
  }
  return out + "]";
}

Answer cmd_take_mount_errors(const Args&, const Call&) {
  return string_array(automount::take_mount_errors());
}

Answer cmd_get_launch_at_login(const Args&, const Call&) {
  return login_item::launch_at_login() ? "true" : "false";
}

Answer cmd_set_launch_at_login(const Args& args, const Call&) {
  auto enabled = args.boolean("enabled");
  if (!enabled) return fail(enabled.error());
  if (auto set = login_item::set_login_item(*enabled); !set) return fail(set.error());
  return "null";
}

// Looks the connection up twice: first for the mount itself, then in the callback handed to
// mount_connection, which answers false once the id is no longer saved. The callback refers to the
// local id, so it must not be kept beyond this call.
Answer cmd_mount_connection(const Args& args, const Call&) {
  auto id = args.text("id");
  if (!id) return fail(id.error());
  // find_connection refuses an id that names another secret.
  auto connection = find_connection(*id);
  if (!connection) return fail(connection.error());
  // Two cases are told apart: a failing store ends the command with its error, while a store that
  // holds no secret for the id lets the mount go on with an empty one.
  auto secret = config::secret_get(*id);
  if (!secret) return fail(secret.error());
  // A deletion may run while this mount waits for its turn.
  auto mounted = mount::mount_connection(*connection, secret->value_or(""),
                                         [&] { return find_connection(*id).has_value(); });
  if (!mounted) return fail(mounted.error().fmt());
  return mounted_json(*mounted);
}

Answer cmd_unmount_connection(const Args& args, const Call&) {
  auto id = args.text("id");
  if (!id) return fail(id.error());
  // The id is checked directly instead of through find_connection, so the saved list is not read
  // and a drive whose connection is no longer saved can still be taken down.
  if (auto refused = id_refusal(*id)) return fail(*refused);
  // Waits for a mount in progress, so an eject during a mount is not undone.
  mount::unmount(*id);
  return "null";
}

}  // namespace

// Built once on the first call and kept until the program ends, so the returned reference stays
// valid. When adding a command, choose false if its body may wait on the network, a lock or the
// keychain: with true it blocks the thread that called dispatch.
const std::vector<Command>& registered() {
  // In the order of the page's features; true: runs on the main thread.
  static const std::vector<Command> table = {
      {"list_connections", true, cmd_list_connections},
      {"save_connection", true, cmd_save_connection},
      {"get_secret", true, cmd_get_secret},
      {"get_field_secret", true, cmd_get_field_secret},
      {"delete_connection", false, cmd_delete_connection},
      {"test_connection", false, cmd_test_connection},
      {"list_buckets", false, cmd_list_buckets},
      {"browse", false, cmd_browse},
      {"read_file", false, cmd_read_file},
      {"read_text", false, cmd_read_text},
      {"write_text", false, cmd_write_text},
      {"mkdir_entry", false, cmd_mkdir_entry},
      {"remove_entry", false, cmd_remove_entry},
      {"download", false, cmd_download},
      {"upload", false, cmd_upload},
      {"upload_paths", false, cmd_upload_paths},
      {"drag_out", false, cmd_drag_out},
      {"open_path", true, cmd_open_path},
      {"mount_available", true, cmd_mount_available},
      {"mount_availability_note", true, cmd_mount_availability_note},
      {"list_mounted", true, cmd_list_mounted},
      {"mount_connection", false, cmd_mount_connection},
      {"unmount_connection", false, cmd_unmount_connection},
      {"connect_oauth", false, connect_oauth},
      {"take_mount_errors", true, cmd_take_mount_errors},
      // The host holds the notices' lock while it flushes an append.
      {"take_notices", false, cmd_take_notices},
      {"pending_uploads", true, cmd_pending_uploads},
      {"reveal_recovered", true, cmd_reveal_recovered},
      {"quit_app", true, cmd_quit_app},
      {"quit_question_shown", true, cmd_quit_question_shown},
      {"get_launch_at_login", true, cmd_get_launch_at_login},
      {"set_launch_at_login", true, cmd_set_launch_at_login},
      {"functional_types", true, cmd_functional_types},
      {"get_settings", true, cmd_get_settings},
      {"set_settings", true, cmd_set_settings},
      {"memory_usage", true, cmd_memory_usage},
      {"check_for_updates", false, cmd_check_for_updates},
      {"install_update", false, cmd_install_update},
      // Reads the secret store, which may wait on the keychain.
      {"account_status", false, cmd_account_status},
      {"account_sync", false, cmd_account_sync},
      // The account service's requests and key derivations block.
      {"account_register", false, cmd_account_register},
      {"account_verify", false, cmd_account_verify},
      {"account_resend", false, cmd_account_resend},
      {"account_login", false, cmd_account_login},
      {"account_logout", false, cmd_account_logout},
      {"account_devices", false, cmd_account_devices},
      {"account_revoke_device", false, cmd_account_revoke_device},
      {"account_change_password", false, cmd_account_change_password},
      {"account_recover", false, cmd_account_recover},
      {"account_reset", false, cmd_account_reset},
      {"account_reset_finish", false, cmd_account_reset_finish},
      {"account_delete", false, cmd_account_delete},
  };
  return table;
}

bool invoke_handler(platform::InvokeCall& call) {
  // One spawner serves every call; it holds no state of its own. The result of dispatch is passed
  // on, so false tells the platform that the name is not one of these commands.
  static const TaskSpawner spawn = runtime_spawner();
  return dispatch(registered(), call, spawn);
}

// The package name comes from the platform layer and is made a std::string first, because a string
// literal and a string_view cannot be joined with +.
std::string mount_unavailable_note() {
  return "Drives cannot be shown in the file manager on this computer: they need FUSE. "
         "Install the " + std::string(platform::kFusePackage) +
         " package and make sure /dev/fuse is usable.";
}

}  // namespace vellora::commands
