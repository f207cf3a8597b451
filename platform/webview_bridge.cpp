/*
 * Builds the script that gives a page its window.__VELLORA__ object and handles, as plain text,
 * what passes between that object and native code. page_script fills the template; the calls the
 * page posts come back as fields for read_message, and key_matches compares their key with the
 * expected one. Answers are wrapped by envelope and unpacked by the script's call(), while events
 * go through emit_script into deliver(). No state is kept here, so the caller must use one key for
 * both page_script and key_matches.
 */
#include "platform/webview_bridge.h"

#include "src/base/json.h"
#include "src/base/percent.h"
#include "src/base/util.h"

namespace vellora::platform::bridge {

namespace {

// The @ marks carry no quotes because page_script puts whole JSON string literals there. A second
// run in one document returns at once: __VELLORA__ can't be redefined, and trying to would throw.
// deliver() walks a copy of the set, so a callback may remove itself meanwhile, and one that
// throws doesn't stop the others.
constexpr std::string_view kPageScript = R"JS((function () {
  "use strict";
  if (window.__VELLORA__) return;
  const KEY = @KEY@;
  const LABEL = @LABEL@;
  const handler = window.webkit && window.webkit.messageHandlers &&
                  window.webkit.messageHandlers[@HANDLER@];
  const listeners = new Map();
  function call(kind, name, args) {
    if (!handler) return Promise.reject("the native bridge is not available");
    let text = "", bytes = false;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) bytes = true;
    else text = JSON.stringify(args === undefined ? {} : args);
    return handler.postMessage({ kind: kind, name: String(name), key: KEY, label: LABEL,
                                 args: text, bytes: bytes })
      .then(function (reply) {
        const answer = JSON.parse(reply);
        if (answer.ok) return answer.value;
        throw answer.error;
      });
  }
  function deliver(event, payloadText) {
    const payload = JSON.parse(payloadText);
    const list = listeners.get(event);
    if (!list) return;
    for (const cb of Array.from(list)) {
      try { cb({ event: event, payload: payload }); } catch (e) { console.error(e); }
    }
  }
  function listen(event, cb) {
    return call("service", "event|listen", { event: event }).then(function () {
      let list = listeners.get(event);
      if (!list) { list = new Set(); listeners.set(event, list); }
      list.add(cb);
      return function () { list.delete(cb); };
    });
  }
  const api = Object.freeze({
    label: LABEL,
    invoke: function (cmd, args) { return call("command", cmd, args); },
    service: function (name, args) { return call("service", name, args); },
    listen: listen,
    appVersion: function () { return call("service", "app|version", {}); },
    setTitle: function (title) {
      return call("service", "window|set_title", { label: LABEL, title: String(title) });
    },
    openDialog: function (options) { return call("service", "dialog|open", options || {}); },
    __deliver: deliver,
  });
  Object.defineProperty(window, "__VELLORA__", { value: api, writable: false,
                                                 configurable: false, enumerable: false });
  window.prompt = function () { return null; };
  window.confirm = function () { return false; };
})();
)JS";

// The search goes on behind the inserted text, so a replacement that contains the pattern can't
// loop. An empty pattern would match without end.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

}  // namespace

std::string new_invoke_key() {
  std::uint8_t bytes[16];
  util::fill_random(bytes, sizeof bytes);
  return util::hex_lower(bytes, sizeof bytes);
}

// Gathers the differences of all bytes instead of stopping at the first, so the time taken doesn't
// show how much of the key was right. An empty expected key is refused, or two empty texts would
// match.
bool key_matches(std::string_view presented, std::string_view expected) {
  if (presented.size() != expected.size() || expected.empty()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    diff |= static_cast<unsigned char>(presented[i] ^ expected[i]);
  return diff == 0;
}

std::string json_string(std::string_view text) {
  std::string out = json::quote(text);
  // U+2028 and U+2029 end a line in older script engines.
  replace_all(out, "\xE2\x80\xA8", "\\u2028");
  replace_all(out, "\xE2\x80\xA9", "\\u2029");
  return out;
}

std::string page_script(std::string_view invoke_key, std::string_view window_label) {
  std::string script(kPageScript);
  replace_all(script, "@KEY@", json_string(invoke_key));
  replace_all(script, "@LABEL@", json_string(window_label));
  replace_all(script, "@HANDLER@", json_string(kHandlerName));
  return script;
}

// The payload must be valid JSON, as deliver() parses it. It is quoted once more here: {"a":1}
// goes in as "{\"a\":1}".
std::string emit_script(std::string_view event, std::string_view payload_json) {
  // The payload goes in as a string the page parses, so no payload can be
  // taken for code.
  return "window.__VELLORA__ && window.__VELLORA__.__deliver(" + json_string(event) + ", " +
         json_string(payload_json) + ");";
}

std::optional<std::string> asset_path_of(std::string_view uri) {
  const std::string prefix = std::string(kOrigin);
  if (uri.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest = uri.substr(prefix.size());
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#')
    return std::nullopt;  // another host that merely begins like ours
  // Cut before decoding, so that an encoded %3F or %23 stays part of the path.
  if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  std::string path = percent::decode_lenient(rest);
  if (path.empty() || path == "/") return std::string("/index.html");
  return path;
}

// about:blank may be shown but has no asset path, so on_page_message still refuses calls from it.
bool navigation_allowed(std::string_view uri) {
  return asset_path_of(uri).has_value() || uri == "about:blank";
}

// Checks only the kind; comparing the key is left to the caller.
std::optional<PageMessage> read_message(std::string_view kind, std::string_view name,
                                        std::string_view key, std::string_view label,
                                        std::string_view args, bool bytes) {
  PageMessage m;
  if (kind == "command")
    m.kind = PageMessage::Kind::Command;
  else if (kind == "service")
    m.kind = PageMessage::Kind::Service;
  else
    return std::nullopt;
  m.name = name;
  m.key = key;
  m.label = label;
  // Left unset for a bytes call, which keeps it apart from a call with empty text.
  if (!bytes) m.args_json = std::string(args);
  return m;
}

// json is pasted in unquoted, so plain text must go through json_string first. Empty text becomes
// null: a success with "" gives {"ok":true,"value":null}.
std::string envelope(bool ok, std::string_view json) {
  std::string out = ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"error\":";
  out += json.empty() ? "null" : json;
  out += "}";
  return out;
}

std::string not_found_error(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

namespace {
std::string position(int x, int y) {
  return "{\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) + "}";
}
}  // namespace

std::string drag_over_payload(int x, int y) { return "{\"position\":" + position(x, y) + "}"; }

// Paths /a and /b at 3, 4 give {"paths":["/a","/b"],"position":{"x":3,"y":4}}; no paths give an
// empty array.
std::string drop_payload(const std::vector<std::string>& paths, int x, int y) {
  std::string list = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) list += (i ? "," : "") + json_string(paths[i]);
  return "{\"paths\":" + list + "],\"position\":" + position(x, y) + "}";
}

}  // namespace vellora::platform::bridge
