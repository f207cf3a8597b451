// The desktop framework on GTK 3 and WebKitGTK 4.1, and the GIO workspace.
// Only the program itself links these (library vellora_desktop).
#pragma once

#include <memory>

#include "platform/desktop.h"
#include "platform/workspace.h"

namespace vellora::platform {

// argc/argv are the process's own; the toolkit may take its options out.
std::unique_ptr<Framework> make_gtk_framework(int argc, char** argv);

// Default handlers through GIO; the file manager's ShowItems over D-Bus to
// reveal a file, else its folder is opened.
std::unique_ptr<Workspace> make_gio_workspace();

}  // namespace vellora::platform
