/*
 * Checks when GL counts as software painting. Each row builds its own folder of device nodes and
 * its own set of variables, then hands both to gl_is_software, so the result does not hang on the
 * machine's graphics hardware.
 */
#include "platform/web_painting.h"

#include <gtest/gtest.h>

#include <map>

#include "support/temp_env.h"

namespace vellora::platform {
namespace {

TEST(WebPainting, SoftwareGlWhereNoRenderNodeOrMesaIsToldSo) {
  struct Case {
    const char* name;
    std::vector<std::string> nodes;  // files in the dri folder; none: no folder
    std::map<std::string, std::string> env;
    bool software;
  };
  const std::vector<Case> cases = {
      {"no dri folder", {}, {}, true},
      {"only a card node", {"card0"}, {}, true},
      {"a render node", {"card0", "renderD128"}, {}, false},
      {"render node, software forced", {"renderD128"}, {{"LIBGL_ALWAYS_SOFTWARE", "1"}}, true},
      {"render node, software off", {"renderD128"}, {{"LIBGL_ALWAYS_SOFTWARE", "0"}}, false},
      {"render node, software false", {"renderD128"}, {{"LIBGL_ALWAYS_SOFTWARE", "false"}}, false},
      {"render node, software empty", {"renderD128"}, {{"LIBGL_ALWAYS_SOFTWARE", ""}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    auto dri = tmp.path() / "dri";
    // With no nodes the folder is not made at all, which tests a missing folder and not an empty
    // one.
    if (!c.nodes.empty()) {
      std::filesystem::create_directories(dri);
      for (const auto& n : c.nodes) test::write_file(dri / n, "");
    }
    // Keeps unset (nullopt) apart from set but empty, which the last row needs.
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    EXPECT_EQ(gl_is_software(dri, env), c.software);
  }
}

}  // namespace
}  // namespace vellora::platform
