/*
 * Sets WebKit's CPU painting variable when the environment or a DRI directory without render nodes
 * shows that GL is software; gl_is_software takes both as parameters, so it can be run on made-up
 * ones.
 */
#include "platform/web_painting.h"

#include <cstdlib>
#include <system_error>

namespace vellora::platform {

namespace {

bool has_render_node(const std::filesystem::path& dri) {
  std::error_code ec;
  // The error_code forms keep a missing or unreadable directory from throwing; it counts as one
  // without a render node.
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("renderD")) return true;
  return false;
}

}  // namespace

bool gl_is_software(const std::filesystem::path& dri,
                    const std::function<std::optional<std::string>(const char*)>& env) {
  if (auto forced = env("LIBGL_ALWAYS_SOFTWARE"); forced && !forced->empty() && *forced != "0" &&
                                                  *forced != "false")
    return true;
  return !has_render_node(dri);
}

void choose_web_painting() {
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  if (env(kWebCpuPaintingVariable)) return;
  if (gl_is_software("/dev/dri", env)) ::setenv(kWebCpuPaintingVariable, "1", 0);
}

}  // namespace vellora::platform
