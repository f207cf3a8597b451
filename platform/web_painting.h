// How the web view paints. WebKit paints through GL by default; on a machine
// with no GPU that GL is Mesa's software rasteriser, and WebKit's own CPU
// painter is faster there (a scroll frame of a big folder about a third
// shorter), so the program asks for it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vellora::platform {

// The variable WebKit reads for CPU painting.
inline constexpr const char* kWebCpuPaintingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// Whether GL here can only be software: `dri` holds no render node, or Mesa
// is told to use software (LIBGL_ALWAYS_SOFTWARE set and not "0"/"false").
bool gl_is_software(const std::filesystem::path& dri,
                    const std::function<std::optional<std::string>(const char*)>& env);

// Asks WebKit to paint on the CPU where GL is software, unless the user set
// the variable. Called before any thread starts: it changes the environment
// the web process inherits.
void choose_web_painting();

}  // namespace vellora::platform
