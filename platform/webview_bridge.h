// The page side of the desktop: the script the framework puts into every page
// of its own origin (calls of native commands and of the framework's
// services, event delivery), the app origin's URL rules and the envelope in
// which answers travel back. No toolkit types here, so the rules are testable.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellora::platform::bridge {

// The application's own origin: pages are served from vellora://localhost/.
inline constexpr std::string_view kScheme = "vellora";
inline constexpr std::string_view kOrigin = "vellora://localhost";
// The name of the script message handler the page posts to.
inline constexpr std::string_view kHandlerName = "vellora";

// A fresh per-launch key (32 lower-case hex digits) that every call must carry.
std::string new_invoke_key();
// Constant-time comparison of a presented key with the launch's key.
bool key_matches(std::string_view presented, std::string_view expected);

// The script injected at document start into the top frame: defines
// window.__VELLORA__ with invoke(cmd, args), service(name, args),
// listen(event, cb) and the framework's own helpers.
std::string page_script(std::string_view invoke_key, std::string_view window_label);

// The page events of a drag from outside the window (the file manager):
// drag over {"position":{"x":X,"y":Y}}, drag leave (null) and drop
// {"paths":[...],"position":{"x":X,"y":Y}}, positions in device pixels of the
// web view (widget coordinates times the scale factor).
inline constexpr std::string_view kDragOverEvent = "vellora://drag-over";
inline constexpr std::string_view kDragLeaveEvent = "vellora://drag-leave";
inline constexpr std::string_view kDropEvent = "vellora://drag-drop";
std::string drag_over_payload(int x, int y);
std::string drop_payload(const std::vector<std::string>& paths, int x, int y);

// The script that delivers one event to the page's listeners.
std::string emit_script(std::string_view event, std::string_view payload_json);

// The asset key for a URL of the app origin ("/index.html"); "/" and the bare
// origin give "/index.html". None for any other origin.
std::optional<std::string> asset_path_of(std::string_view uri);
// Whether the web view may navigate to uri (only the app origin).
bool navigation_allowed(std::string_view uri);

// One message the page posted.
struct PageMessage {
  enum class Kind { Command, Service };
  Kind kind = Kind::Command;
  std::string name;
  std::string key;
  std::string label;
  std::optional<std::string> args_json;  // none: a bytes payload
};

// Builds a message from the posted fields; none for a malformed message.
std::optional<PageMessage> read_message(std::string_view kind, std::string_view name,
                                        std::string_view key, std::string_view label,
                                        std::string_view args, bool bytes);

// The text the page receives for an answer: {"ok":true,"value":V} or
// {"ok":false,"error":E}, V and E being JSON texts.
std::string envelope(bool ok, std::string_view json);

// A JSON string literal.
std::string json_string(std::string_view text);

// "Command {name} not found", the rejection of a name no handler takes.
std::string not_found_error(std::string_view name);

}  // namespace vellora::platform::bridge
