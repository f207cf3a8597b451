// A window whose page calls task commands of the real dispatcher through the
// desktop layer's page bridge, hundreds at once in several rounds, then
// writes what the calls answered to standard error as one line
// "answers: {...}" (each answer's text with how many calls got it).
#include <cstdio>
#include <optional>
#include <string>

#include "platform/desktop_gtk.h"
#include "src/commands/commands.h"

namespace {

constexpr const char* kPage = R"HTML(<!doctype html>
<meta charset="utf-8"><title>Bridge load</title>
<script>
(async function () {
  const api = window.__VELLORA__;
  // Task commands that need no peer: one that answers, one that refuses the
  // connection and one that refuses its arguments.
  const calls = [["account_status", {}], ["browse", { id: "nowhere", path: "/" }], ["browse", {}]];
  const seen = {};
  for (let round = 0; round < 6; ++round) {
    const batch = [];
    for (let i = 0; i < 300; ++i) {
      const [cmd, args] = calls[i % calls.length];
      batch.push(api.invoke(cmd, args).then(() => cmd + " answered",
                                            (e) => cmd + " refused: " + JSON.stringify(e)));
    }
    for (const text of await Promise.all(batch)) seen[text] = (seen[text] || 0) + 1;
  }
  await api.invoke("report_answers", { answers: seen });
})();
</script>
)HTML";

}  // namespace

int main(int argc, char** argv) {
  using namespace vellora;
  auto framework = platform::make_gtk_framework(argc, argv);

  platform::Builder builder;
  builder.invoke = [](platform::InvokeCall& call) {
    if (call.name != "report_answers") return commands::invoke_handler(call);
    std::fprintf(stderr, "answers: %s\n", call.args_json.value_or("{}").c_str());
    std::fflush(stderr);
    call.respond(true, "null");
    return true;
  };

  platform::WebContext context;
  context.product_name = "Vellora";
  context.version = "1.0.0";
  context.identifier = "net.vellora.bridge-load";
  context.windows = {{.label = "main", .page = "index.html", .title = "Bridge load",
                      .width = 640, .height = 480}};
  context.serve = [](std::string_view path) -> std::optional<platform::AssetResponse> {
    if (path != "/index.html") return std::nullopt;
    return platform::AssetResponse{"text/html", kPage, ""};
  };
  context.allowed = [](std::string_view, std::string_view) { return true; };

  auto app = framework->build(std::move(builder), std::move(context));
  if (!app) {
    std::fprintf(stderr, "error building app: %s\n", app.error().c_str());
    return 101;
  }
  (*app)->run([](platform::App&, platform::RunEvent) {});
}
