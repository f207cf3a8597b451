// The program with a built-in context that cannot be made (a version that is
// not a semantic version): start-up must end with status 101 before any
// window exists.
#include "platform/desktop_gtk.h"
#include "src/app/app_context.h"
#include "src/app/lib.h"
#include "ui/assets.h"

int main(int argc, char** argv) {
  using namespace vellora;
  auto framework = platform::make_gtk_framework(argc, argv);
  lib::run(*framework, [] { return app_context::generate_context(ui::embedded_assets(), "1.3"); });
}
