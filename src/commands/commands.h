// The native command dispatcher that the page calls, its argument rules with
// their exact error texts, and the commands registered so far.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.h"
#include "src/commands/dragout.h"
#include "src/config/config.h"
#include "src/config/connection.h"
#include "src/base/error.h"
#include "src/mount/mount.h"
#include "src/storage/backend.h"
#include "src/sync/sync.h"

namespace vellora::commands {

// A command's answer: the result's JSON text, or the error's JSON value (a
// sentence as a JSON string, or a record for the account commands).
using Answer = std::expected<std::string, std::string>;

// The arguments of one call. Each getter answers the value or the whole
// argument error "invalid args `{key}` for command `{name}`: {detail}".
class Args {
 public:
  // json: the argument object's text; none when the call carried raw bytes.
  Args(std::string command, std::optional<std::string> json);

  std::expected<std::string, std::string> text(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  std::expected<bool, std::string> boolean(std::string_view key) const;
  std::expected<std::optional<std::uint64_t>, std::string> optional_uint(std::string_view key) const;
  std::expected<std::vector<std::string>, std::string> text_list(std::string_view key) const;
  std::expected<Connection, std::string> connection(std::string_view key) const;
  std::expected<std::vector<dragout::DragItem>, std::string> drag_items(std::string_view key) const;
  // The member's JSON text, for records that have readers of their own.
  std::expected<std::string, std::string> raw(std::string_view key) const;

  const std::string& command() const { return command_; }

 private:
  std::string error(std::string_view key, std::string_view detail) const;
  // A member read whole by read; its error becomes the argument error.
  template <class T>
  std::expected<T, std::string> read_required(
      std::string_view key, const std::function<json::Read<T>(json::Reader&)>& read) const;
  // The same, none when the member is missing or null.
  template <class T>
  std::expected<std::optional<T>, std::string> read_optional(
      std::string_view key, const std::function<json::Read<T>(json::Reader&)>& read) const;
  // The member's text, or the error for a missing key / bytes payload.
  std::expected<std::optional<std::string_view>, std::string> member(std::string_view key,
                                                                     bool optional) const;

  std::string command_;
  bool bytes_ = false;
  std::optional<std::map<std::string, std::string, std::less<>>> members_;
};

// The argument object's members, each with its value's own text.
using json::object_members;

struct Command {
  std::string name;
  bool main_thread = true;
  // Runs the command; the call is passed for the invoking window.
  std::function<Answer(const Args& args, const platform::InvokeCall& call)> body;
};

// Runs a task command's work off the main thread; the default spawns it on
// the shared runtime and runs the body on the blocking pool.
using TaskSpawner = std::function<void(std::function<Answer()> work,
                                       std::function<void(Answer)> done)>;
TaskSpawner runtime_spawner();

// Finds the command by its exact name: main-thread commands are answered
// before this returns; task commands are handed to spawn. False (and the call
// untouched) for a name that is not in the table.
bool dispatch(const std::vector<Command>& table, platform::InvokeCall& call,
              const TaskSpawner& spawn);

// The commands registered in this build.
const std::vector<Command>& registered();

// The handler the application registers: dispatch over registered() with the
// runtime's spawner.
bool invoke_handler(platform::InvokeCall& call);

// Shared command functions.
// The saved connection with that id (first in list order), its OAuth client
// secret filled in; "connection not found" or the store's error text.
std::expected<Connection, std::string> find_connection(std::string_view id);
// A fresh storage client for a saved connection: find_connection, its secret
// (none stored: the empty secret) and a client built for it; the failure text
// of the first step that fails.
std::expected<Backend, std::string> resolve_backend(std::string_view id);
// {"id":..,"name":..,"mount_point":..} in this order.
std::string mounted_json(const mount::MountedConnection& mounted);

// Secret names are made from connection ids ("account" is the sign-in,
// "{id}#client_secret" a client secret), so an id that is empty, "account" or
// holds "#" could reach another secret: the refusal "invalid connection id",
// none for a usable id. Checked before any store is touched.
std::optional<std::string> id_refusal(std::string_view id);

// The user's Downloads folder: the home folder and "Downloads"; none without a
// home folder.
std::optional<std::string> downloads_dir();

// The desktop's operations behind open_path (platform::Workspace).
// "not a valid URL: {text}" or "macOS could not open {text}" on failure.
std::expected<void, std::string> open_url(std::string_view text);
// Opens a local file or folder with its default application; "no app could
// open {path}" on failure.
std::expected<void, std::string> open_file(std::string_view path);
// Shows the item selected in the file manager, else opens its folder; "no
// app could open {folder}" when neither can be done.
std::expected<void, std::string> reveal_in_finder(std::string_view path);
// The file:// URL of a local path (bytes that are not UTF-8 become U+FFFD).
std::string file_url(std::string_view path);

// How often the page has said it shows its question at Quit (the command
// quit_question_shown); the application asks natively when this stays still.
std::uint64_t quit_questions_shown();

// Marks the connection's drive as deleted for the extension host, which
// then keeps what the drive has not sent in the recovery folder, with a
// notice. Failures are logged.
void retire_drive_store(const std::string& id);

// Deleted connections are remembered this long for the other machines.
inline constexpr std::chrono::seconds kTombstoneRetention{7'776'000};
// Sets id's deletion time to now and drops every entry older than the
// retention (an entry whose time does not parse counts as 1970).
void record_tombstone(config::Tombstones& tombstones, const std::string& id,
                      std::chrono::system_clock::time_point now);

// One bucket of a ListAllMyBucketsResult document.
struct BucketInfo {
  std::string name;
  std::optional<std::string> creation_date;
  bool operator==(const BucketInfo&) const = default;
};
// Every "Bucket" element (local names) with a non-empty "Name" child, in
// document order; Error::Parse for a text that is not XML.
Result<std::vector<BucketInfo>> parse_bucket_list(std::string_view document);

// How commands tell the sync service what happened; the default is
// sync::notify. Tests install a recorder; an empty one puts the
// default back. Before the service starts (or once its channel is gone)
// nothing is sent and nothing is reported.
using SyncSender = std::function<bool(sync::SyncCommand)>;
void set_sync_sender(SyncSender sender);
void tell_sync(sync::SyncCommand command);
// tell_sync(ConnectionsChanged).
void connections_changed();

inline constexpr std::string_view kMountAvailabilityNote =
    "Mounted connections appear in Finder's sidebar under Locations.";
// The note while drives cannot be shown (no usable FUSE).
std::string mount_unavailable_note();

}  // namespace vellora::commands
