// The menu bar (application menu, Edit, Window) and the About panel.
#pragma once

#include <string_view>

#include "platform/desktop.h"

namespace vellora::menu {

inline constexpr std::string_view kAboutId = "about";

// The three menus in their order.
platform::MenuBar menu_bar();

// The credits line of the About panel.
platform::AboutPanel about_credits();

// Builds and installs the bar and registers on_about; the framework's error
// when an item or menu cannot be made.
platform::DesktopStatus install(platform::App& app);

// Menu-event handler: "about" opens the About panel on the main thread;
// every other identifier is ignored.
void on_about(platform::App& app, std::string_view id);

// Main thread only: brings the panel with its credits to the front.
void show_about_panel(platform::App& app);

}  // namespace vellora::menu
