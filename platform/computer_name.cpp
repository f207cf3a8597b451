/*
 * Finds a display name for the machine by trying the pretty host name first and the system's host
 * name second. A candidate that is blank or not valid UTF-8 after trimming is passed over, so a
 * bad machine-info entry still leads to the host name.
 */
#include "platform/computer_name.h"

#include <unistd.h>

#include <climits>

#include "src/base/text.h"
#include "src/base/util.h"

namespace vellora::platform {

std::optional<std::string> pretty_hostname_from(std::string_view info) {
  constexpr std::string_view kKey = "PRETTY_HOSTNAME=";
  std::optional<std::string> found;
  while (!info.empty()) {
    const auto nl = info.find('\n');
    std::string_view line = info.substr(0, nl);
    info = nl == std::string_view::npos ? std::string_view{} : info.substr(nl + 1);
    if (!line.starts_with(kKey)) continue;
    std::string_view v = line.substr(kKey.size());
    std::string value;
    // Quoted the way systemd writes it: "..." or '...' with backslash escapes.
    if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
      const char q = v.front();
      // Stops at the matching quote and ignores what follows it. Only double quotes take the
      // backslash as an escape: "Lab \"A\"" gives Lab "A", while single quotes keep it.
      for (std::size_t i = 1; i < v.size() && v[i] != q; ++i) {
        if (v[i] == '\\' && q == '"' && i + 1 < v.size()) ++i;
        value += v[i];
      }
    } else {
      value = std::string(v);
    }
    found = std::move(value);  // the last assignment wins, as in a shell
  }
  return found;
}

std::optional<std::string> computer_name() {
  auto usable = [](std::string_view s) -> std::optional<std::string> {
    const auto t = text::trim(s);
    if (t.empty() || !text::is_valid_utf8(t)) return std::nullopt;
    return std::string(t);
  };
  if (auto info = util::read_file("/etc/machine-info"))
    if (auto pretty = pretty_hostname_from(*info))
      if (auto name = usable(*pretty)) return name;
  // One byte more than gethostname may fill, so a cut-off name still ends in zero.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) == 0) return usable(host);
  return std::nullopt;
}

}  // namespace vellora::platform
