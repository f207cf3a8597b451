// A window of the desktop layer with a small page, for the drag-and-drop
// tests: the page records the three drop events through a command, and a row
// of it starts a drag-out of one item of a WebDAV connection, as the file
// list does (the HTML drag is cancelled and the native drag started).
//
//   vellora_dragdrop_harness URL NAME PATH IS_DIR
// Prints "EVENT {json}" for each event and "DRAG ok" or "DRAG {text}" for
// each drag it starts.
#include <cstdio>
#include <string>

#include "platform/desktop_gtk.h"
#include "src/commands/dragout.h"
#include "src/storage/backend.h"

namespace {

using namespace vellora;

constexpr const char* kPage = R"HTML(<!doctype html>
<html><body style="margin:0">
<div id="row" draggable="true" style="height:100px;background:#0a64f0;color:#fff">row</div>
<div style="height:100px">list</div>
<script>
const v = window.__VELLORA__;
const record = (e) => v.invoke("record", {event: e.event, payload: e.payload});
Promise.all(["vellora://drag-over", "vellora://drag-leave", "vellora://drag-drop"]
  .map((name) => v.listen(name, record)))
  .then(() => v.invoke("record", {event: "ready", payload: null}));
document.getElementById("row").addEventListener("dragstart", (e) => {
  e.preventDefault();
  v.invoke("start_drag", {});
});
</script></body></html>)HTML";

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s URL NAME PATH IS_DIR\n", argv[0]);
    return 2;
  }
  const Backend backend = webdav::make_client(argv[1], "", "");
  const dragout::DragItem item{argv[2], argv[3], std::string(argv[4]) == "1"};

  platform::Builder builder;
  builder.invoke = [&](platform::InvokeCall& call) {
    if (call.name == "record") {
      say("EVENT " + call.args_json.value_or("null"));
    } else if (call.name == "start_drag") {
      platform::Window* window = call.app ? call.app->window("main") : nullptr;
      if (!window) return false;
      auto slot = std::make_shared<dragout::OneShot>();
      dragout::start_session(*call.app, *window, {item}, backend, dragout::OneShot::Sender(slot));
      auto started = slot->receive();
      say(started ? "DRAG ok" : "DRAG " + started.error());
    } else {
      return false;
    }
    call.respond(true, "null");
    return true;
  };
  platform::WebContext context;
  context.product_name = "Drag harness";
  context.version = "1";
  context.identifier = "net.vellora.dragharness";
  context.windows = {{"main", "index.html", "Drag harness", 300, 200, 0, 0}};
  context.serve = [](std::string_view path) -> std::optional<platform::AssetResponse> {
    if (path != "/index.html") return std::nullopt;
    return platform::AssetResponse{"text/html", kPage, ""};
  };
  context.allowed = [](std::string_view, std::string_view) { return true; };

  auto framework = platform::make_gtk_framework(argc, argv);
  auto app = framework->build(std::move(builder), std::move(context));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  (*app)->run([](platform::App&, platform::RunEvent) {});
}
