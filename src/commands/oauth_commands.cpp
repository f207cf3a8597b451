#include "src/commands/oauth_commands.h"

#include <algorithm>
#include <cctype>

#include "platform/workspace.h"
#include "src/base/json.h"
#include "src/storage/oauth/signin.h"

namespace vellora::commands {
namespace {

// scheme ":" rest, the scheme as RFC 3986 has it, no white space or controls.
bool absolute_url(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == s.size()) return false;
  if (!std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
}

}  // namespace

std::expected<void, std::string> open_url(std::string_view text) {
  if (!absolute_url(text)) return std::unexpected("not a valid URL: " + std::string(text));
  if (auto opened = platform::workspace().open_uri(text); !opened)
    return std::unexpected("macOS could not open " + std::string(text));
  return {};
}

Answer connect_oauth(const Args& args, const platform::InvokeCall&) {
  auto conn = args.connection("conn");
  if (!conn) return std::unexpected(vellora::json::quote(conn.error()));
  auto done = oauth::authorize(std::move(*conn), open_url);
  if (!done) return std::unexpected(vellora::json::quote(done.error()));
  return vellora::json::quote(*done);
}

}  // namespace vellora::commands
