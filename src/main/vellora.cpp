// The Vellora program: the desktop framework, the workspace and the embedded
// page handed to the start-up of the application.
#include "platform/desktop_gtk.h"
#include "src/app/app_context.h"
#include "src/app/lib.h"
#include "ui/assets.h"

int main(int argc, char** argv) {
  using namespace vellora;
  auto framework = platform::make_gtk_framework(argc, argv);
  static auto workspace = platform::make_gio_workspace();
  platform::set_workspace(workspace.get());
  lib::run(*framework, [] { return app_context::generate_context(ui::embedded_assets()); });
}
