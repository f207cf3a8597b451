/*
 * Builds the menu bar and connects its About item to the About panel. install sets the bar first
 * and then registers on_about, which reacts to kAboutId alone and passes the work to
 * show_about_panel on the main thread. The other items carry a built-in kind and no identifier, so
 * nothing here handles them.
 */
#include "src/app/menu.h"

namespace vellora::menu {

using platform::MenuItem;
using Kind = platform::MenuItem::Kind;

namespace {

MenuItem standard(Kind kind) { return MenuItem{kind, {}, {}, true}; }

}  // namespace

platform::MenuBar menu_bar() {
  platform::MenuBar bar;
  bar.menus.push_back({"Vellora",
                       {
                           MenuItem{Kind::Custom, std::string(kAboutId), "About Vellora", true},
                           standard(Kind::Separator),
                           standard(Kind::Services),
                           standard(Kind::Separator),
                           standard(Kind::Hide),
                           standard(Kind::HideOthers),
                           standard(Kind::ShowAll),
                           standard(Kind::Separator),
                           standard(Kind::Quit),
                       }});
  bar.menus.push_back({"Edit",
                       {
                           standard(Kind::Undo),
                           standard(Kind::Redo),
                           standard(Kind::Separator),
                           standard(Kind::Cut),
                           standard(Kind::Copy),
                           standard(Kind::Paste),
                           standard(Kind::SelectAll),
                       }});
  bar.menus.push_back({"Window",
                       {
                           standard(Kind::Minimize),
                           standard(Kind::Zoom),
                           standard(Kind::Separator),
                           standard(Kind::CloseWindow),
                       }});
  return bar;
}

platform::AboutPanel about_credits() {
  return {"Mount cloud storage as a local drive.", "vellora.net", "https://vellora.net"};
}

platform::DesktopStatus install(platform::App& app) {
  // On failure the handler is not registered, and the caller gets the framework's error unchanged.
  if (auto set = app.set_menu(menu_bar()); !set) return set;
  app.on_menu_event(on_about);
  return {};
}

void on_about(platform::App& app, std::string_view id) {
  if (id != kAboutId) return;
  // The task may run after on_about has returned, so it holds a pointer to the app, which must
  // still exist then. A failure to queue it is ignored.
  platform::App* target = &app;
  (void)app.run_on_main_thread([target] { show_about_panel(*target); });
}

void show_about_panel(platform::App& app) {
  // A call from another thread does nothing and reports nothing.
  if (!app.on_main_thread()) return;
  app.show_about_panel(about_credits());
}

}  // namespace vellora::menu
