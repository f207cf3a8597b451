// The program as a test installs an update into it: its built-in context names
// the loopback update server and the test's key (VELLORA_TEST_UPDATE_ENDPOINT,
// VELLORA_TEST_UPDATE_KEY), TLS peers are checked against the test's CA
// (VELLORA_TEST_UPDATE_CA), and once the file VELLORA_TEST_UPDATE_TRIGGER
// exists it calls install_update through the dispatcher, as the page would.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/desktop_gtk.h"
#include "platform/workspace.h"
#include "src/app/app_context.h"
#include "src/app/lib.h"
#include "src/commands/commands.h"
#include "src/http/http.h"
#include "ui/assets.h"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vellora;
  auto framework = platform::make_gtk_framework(argc, argv);
  static auto workspace = platform::make_gio_workspace();
  platform::set_workspace(workspace.get());
  if (auto ca = env("VELLORA_TEST_UPDATE_CA"); !ca.empty()) http::set_trusted_ca_file(ca);

  std::thread([trigger = env("VELLORA_TEST_UPDATE_TRIGGER")] {
    if (trigger.empty()) return;
    while (!std::filesystem::exists(trigger))
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    platform::InvokeCall call;
    call.name = "install_update";
    call.args_json = "{}";
    call.window_label = "main";
    call.respond = [](bool ok, std::string json) {
      std::fprintf(stderr, "install_update %s: %s\n", ok ? "answered" : "failed", json.c_str());
    };
    commands::invoke_handler(call);
  }).detach();

  lib::run(*framework, [] {
    auto context = app_context::generate_context(ui::embedded_assets());
    if (context) {
      context->update_endpoints = {env("VELLORA_TEST_UPDATE_ENDPOINT")};
      context->update_public_key = env("VELLORA_TEST_UPDATE_KEY");
    }
    return context;
  });
}
