#include "support/xvfb_peer.h"

#include <algorithm>
#include <cctype>

namespace vellora::test {

std::expected<std::string, std::string> XvfbPeer::start(int width, int height) {
  stop();
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // -displayfd: Xvfb writes the display number it took, alone on a line, to
  // that descriptor (its standard output, here the log).
  auto up = process_.spawn({"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp",
                            "-noreset"},
                           {.log = dir_.path() / "xvfb.log"});
  if (!up) return std::unexpected(up.error());
  auto line = process_.wait_for_line(
      [](std::string_view l) {
        return !l.empty() && std::all_of(l.begin(), l.end(), [](unsigned char c) { return std::isdigit(c); });
      },
      std::chrono::seconds(20));
  if (!line) return std::unexpected(line.error());
  display_ = ":" + *line;
  return display_;
}

}  // namespace vellora::test
